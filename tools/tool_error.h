// The tool's exit codes and the errors that end a command with one of them.
// They derive from the library's one error base; their message is
// what the tool prints on standard error.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "json_position.h"
#include "tavlek/engine.h"
#include "tavlek/error.h"

namespace tavlek::tool {

enum ExitCode : int {
    kExitOk = 0,
    kExitSaveFailed = 1,     // the library refused or failed the save
    kExitProblemsFound = 1,  // check found problems
    kExitNoOutput = 1,       // standard output could not be written
    kExitBadInput = 2,       // a usage error or bad input: nothing opened, nothing written
    kExitCannotOpen = 3,     // the database cannot be opened or read, or another process
                             // holds it or the log file for too long
    kExitInterrupted = 130,  // SIGINT or SIGTERM during an import (128 + SIGINT, as a shell
                             // shows a process that the signal ended)
};

// An error that ends a command with its exit code.
class ToolError : public Error {
  public:
    ToolError(const std::string& message, ExitCode exitCode)
        : Error(message), m_ExitCode(exitCode) {}

    ExitCode exitCode() const noexcept { return m_ExitCode; }

  private:
    ExitCode m_ExitCode;
};

// Bad input or a usage error: exit 2.
class BadInput : public ToolError {
  public:
    explicit BadInput(const std::string& message) : ToolError(message, kExitBadInput) {}
};

// A setting of the environment that the library refused. Its message is
// "NAME=VALUE: rule" with the value whole; the tool quotes the value as
// every message quotes one.
inline BadInput BadSetting(const char* name, const Error& error) {
    const char* value = std::getenv(name);
    std::string message = error.what();
    const std::string given = std::string(name) + "=" + (value != nullptr ? value : "");
    if (value != nullptr && message.compare(0, given.size() + 2, given + ": ") == 0) {
        message = std::string(name) + "=" + batchfile::Quote(value) + message.substr(given.size());
    }
    return BadInput(message);
}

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

// The database cannot be opened: exit 3.
class CannotOpenDatabase : public ToolError {
  public:
    CannotOpenDatabase(const std::string& dir, const std::string& reason)
        : ToolError("cannot open database " + dir + ": " + reason, kExitCannotOpen) {}
};

// Another process held the --log file for longer than the wait allows: exit 3.
class LogFileHeld : public ToolError {
  public:
    explicit LogFileHeld(const std::string& reason) : ToolError(reason, kExitCannotOpen) {}
};

// A read of an open database failed (a damaged file): exit 3, or a problem
// line of check.
class CannotReadDatabase : public ToolError {
  public:
    CannotReadDatabase(const std::string& dir, std::int32_t status, const std::string& words)
        : ToolError("cannot read database " + dir + ": " + StatusReason(status, words),
                    kExitCannotOpen),
          m_Status(status) {}

    std::int32_t status() const noexcept { return m_Status; }

  private:
    std::int32_t m_Status;
};

// Standard output could not be written: exit 1.
class CannotWriteOutput : public ToolError {
  public:
    explicit CannotWriteOutput(const std::string& reason)
        : ToolError("cannot write to standard output: " + reason, kExitNoOutput) {}
};

}  // namespace tavlek::tool
