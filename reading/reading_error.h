// The errors of opening and reading a database directory's database through
// a task of the reader's own, and the words for an engine status in them.
// Their message is what a person sees: the directory and the reason.
//
// Thread-safe: the classes are plain values.
#pragma once

#include <cstdint>
#include <string>

#include "tavlek/engine.h"
#include "tavlek/error.h"

namespace tavlek::reading {

// "status N" for an engine status, with what it means where the number
// alone would leave the user guessing, then the engine's words for its
// cause (d_failtextA), when it gave some.
inline std::string StatusReason(std::int32_t status, const std::string& words = "") {
    std::string reason = "status " + std::to_string(status);
    if (status == S_NOCLIENT) {
        reason +=
            ": the database is on a server, and the PostgreSQL client "
            "library " TAVLEK_CLIENT_LIBRARY " cannot be loaded";
    }
    if (!words.empty()) {
        reason += ": " + words;
    }
    return reason;
}

// The database of a directory cannot be opened or read.
class DatabaseError : public Error {
  public:
    using Error::Error;
};

// The directory's path cannot be handed to the engine (not UTF-8, too long,
// characters the database code page lacks).
class BadDatabasePath : public DatabaseError {
  public:
    explicit BadDatabasePath(const std::string& message) : DatabaseError(message) {}
};

// The directory is no database directory, or the engine refused to open it.
class CannotOpenDatabase : public DatabaseError {
  public:
    CannotOpenDatabase(const std::string& dir, const std::string& reason)
        : DatabaseError("cannot open database " + dir + ": " + reason) {}
};

// A read of an open database failed (a damaged file, a lost server).
class CannotReadDatabase : public DatabaseError {
  public:
    CannotReadDatabase(const std::string& dir, std::int32_t status, const std::string& words)
        : DatabaseError("cannot read database " + dir + ": " + StatusReason(status, words)),
          m_Status(status) {}

    std::int32_t status() const noexcept { return m_Status; }

  private:
    std::int32_t m_Status;
};

}  // namespace tavlek::reading
