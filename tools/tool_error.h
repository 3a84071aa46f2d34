// The tool's exit codes and the errors that end a command with one of them.
// They derive from the library's one error base; their message is
// what the tool prints on standard error.
#pragma once

#include <cstdlib>
#include <string>

#include "json_position.h"
#include "reading_error.h"
#include "tavlek/engine.h"
#include "tavlek/error.h"

namespace tavlek::tool {

enum ExitCode : int {
    kExitOk = 0,
    kExitSaveFailed = 1,     // the library refused or failed the save
    kExitProblemsFound = 1,  // check found problems
    kExitNoOutput = 1,       // standard output could not be written
    kExitBadInput = 2,       // a usage error or bad input: nothing opened, nothing written
    kExitCannotOpen = 3,     // the database cannot be opened or read (reading::DatabaseError),
                             // or another process holds it or the log file for too long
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

using reading::CannotOpenDatabase;
using reading::StatusReason;

// Another process held the --log file for longer than the wait allows: exit 3.
class LogFileHeld : public ToolError {
  public:
    explicit LogFileHeld(const std::string& reason) : ToolError(reason, kExitCannotOpen) {}
};

// Standard output could not be written: exit 1.
class CannotWriteOutput : public ToolError {
  public:
    explicit CannotWriteOutput(const std::string& reason)
        : ToolError("cannot write to standard output: " + reason, kExitNoOutput) {}
};

}  // namespace tavlek::tool
