// The tool's commands. Each returns its exit code (see tool_error.h) or
// raises BadInput / CannotOpenDatabase, which main turns into exit 2 / 3.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "server.h"
#include "tavlek/database_directory.h"

namespace tavlek::tool {

struct ImportOptions {
    std::string dir;
    std::string file = "-";  // "-": standard input
    std::string logFile;     // empty: no log file
    std::string batchId;     // empty: the batch file's, if any
    bool verbose = false;
};

struct ForgetIdsOptions {
    std::string dir;
    std::string before;                         // empty: not given
    std::optional<std::int64_t> olderThanDays;  // none: not given
};

struct ServeOptions {
    std::string dir;
    // What the command line sets of the server's options, their defaults the
    // server's own; the database directory, host, port and body timeout come
    // from dir, listen and bodyTimeoutSeconds.
    intake::ServerOptions server;
    std::string listen = server.host + ":" + std::to_string(server.port);  // or [IPV6]:PORT
    std::int64_t bodyTimeoutSeconds = server.bodyTimeout.count();
    std::string logFile;
};

int RunCreate(const std::string& dir, const DatabaseDirectoryOptions& options);
int RunVersion(const std::string& dir);
int RunImport(const ImportOptions& options);
int RunDump(const std::string& dir, bool json, bool raw);
int RunCheck(const std::string& dir);
int RunForgetIds(const ForgetIdsOptions& options);
int RunServe(const ServeOptions& options);

}  // namespace tavlek::tool
