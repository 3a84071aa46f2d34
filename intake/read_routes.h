// The intake server's read routes and its status page, on an httplib server:
//
//   GET /v1/imports?after=I/T/L&limit=N  the imports in key order, a page at a time
//   GET /v1/imports/I/T/L                one import as `tavlek dump --json` gives it
//   GET /                                the status page (HTML)
//
// Every request reads on an engine task of its own, opened read-only for that
// request in one committed state and closed when it is answered: a task is
// not thread-safe, and httplib answers requests on several threads. A
// database that cannot be opened or read is a 503 with the reason.
//
// Thread-safe: the handlers share only the options, which they read.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <httplib.h>

#include "tavlek/logging.h"

namespace tavlek::intake {

struct ReadRouteOptions {
    // The database directory, as given on the command line.
    std::string databaseDirectory;
    // The last errors, shown on the status page; null: none shown. It must
    // outlive the server.
    const Logging::RecentLinesWriter* recentErrors = nullptr;
    // Label and value pairs shown on the status page, asked for at every
    // request of the page, on several threads at once; empty: none shown.
    std::function<std::vector<std::pair<std::string, std::string>>()> counters;
};

// The most imports one page of GET /v1/imports holds, and how many it holds
// when the request does not say.
inline constexpr std::size_t kMaxImportPage = 1000;
inline constexpr std::size_t kDefaultImportPage = 50;

void AddReadRoutes(httplib::Server& server, ReadRouteOptions options);

}  // namespace tavlek::intake
