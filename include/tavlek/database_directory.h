// Making a new database directory: the configuration file SS.CFG, the
// dictionary file ss.dbd, the log directory logfiler/ and the directory data/
// with a new database ss that holds one basidata record. The result is what
// Tavlek::OpenDB accepts.
//
// Thread safety: CreateDatabaseDirectory touches only the directory it makes
// and an engine task of its own; calls on different directories may overlap.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "tavlek/engine.h"
#include "tavlek/error.h"

namespace tavlek {

struct DatabaseDirectoryOptions {
    std::int16_t dbVersion = 1;          // versjon of the basidata record
    std::string lockName = "localhost";  // LOCKNAME in SS.CFG (UTF-8)
    bool multiTaf = false;               // MULTITAF=YES when true, else NO
    // Non-empty: USERID in SS.CFG, the user id that OpenDB takes on the
    // database (UTF-8); empty: no such line, and OpenDB takes PelkoServer.
    // Order servers that share one database on a server name one each.
    std::string userId = "";
    // Non-empty: the database lives on a PostgreSQL server. A libpq
    // connection string (e.g. "service=tavlek"), written to data/ss.server;
    // it must hold no password (libpq's service file, password file or
    // environment give credentials).
    std::string server = "";
    std::string schema = "tavlek";  // the server schema that holds the database
    // With server: the schema holds a database already (made for another
    // directory); the new directory uses it instead of making one.
    bool attach = false;
};

// The engine refused a step of making the database; the message names the
// call and its status.
class DatabaseSetupError : public Error {
  public:
    using Error::Error;
};

// Makes dir (and its missing parents) into a database directory. Refuses with
// FileError, changing nothing, when dir exists and is not an empty directory;
// with ArgumentError when dir, lockName or userId cannot be written in the
// database's code page, either holds a line break or '=', userId is longer
// than TAVLEK_MAX_USERID bytes or is "." or "..", dir as given is too long
// for OpenDB's path buffers, or the server's connection string or schema
// cannot be used (the message never quotes the connection string). Raises
// FileError for a failed file operation and DatabaseSetupError for a failed
// engine call or a database on a server where libpq cannot be loaded;
// either way everything it made is removed again, a schema it made on a
// server included. Files get mode 0644 and
// directories 0755, less the umask.
void CreateDatabaseDirectory(const std::filesystem::path& dir,
                             const DatabaseDirectoryOptions& options = {});

// Opens the database ss of the database directory dir on task: d_dbfpathA
// with dir/data, d_checkidA with userId unless it is null (a reader needs no
// user id: readers keep out neither each other nor the writer), then d_openA
// in mode ("s" or "r"). S_OKAY, or the status of the first call that failed
// with *failedCall naming it. Raises ArgumentError when dir cannot be written
// in the database's code page.
std::int32_t OpenDirectoryDatabase(TASK* task, const std::filesystem::path& dir, const char* mode,
                                   const char* userId = nullptr, const char** failedCall = nullptr);

}  // namespace tavlek
