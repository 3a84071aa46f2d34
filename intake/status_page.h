// The status page at /: plain HTML with its CSS inline, no script, reloading
// itself every few seconds. Every text from outside (the directory, batch
// ids, remarks, counter labels, log lines) is escaped.
//
// Thread-safe: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "imports.h"

namespace tavlek::intake {

// How many of the last stored imports the page shows.
inline constexpr std::size_t kStatusPageImports = 20;
// How many of the last error lines a host keeps for the page.
inline constexpr std::size_t kStatusPageErrors = 20;

struct StatusPage {
    std::string databaseDirectory;
    bool onServer = false;  // the database is on a PostgreSQL server, else embedded
    std::vector<std::pair<std::string, std::string>> counters;
    // What the database holds, or why it cannot be read.
    std::optional<reading::ImportOverview> overview;
    std::string readProblem;
    std::vector<std::string> recentErrors;  // UTF-8, the oldest first
};

// The page, UTF-8.
std::string RenderStatusPage(const StatusPage& page);

// text with &, <, >, " and ' written as character references.
std::string EscapeHtml(const std::string& text);

}  // namespace tavlek::intake
