// The tool's exit codes and the errors that end a command with one of them.
// Both errors derive from the library's one error base; their message is
// what the tool prints on standard error.
#pragma once

#include <string>

#include "tavlek/error.h"

namespace tavlek::tool {

enum ExitCode : int {
    kExitOk = 0,
    kExitSaveFailed = 1,     // the library refused or failed the save
    kExitProblemsFound = 1,  // check found problems
    kExitBadInput = 2,       // a usage error or bad input: nothing opened, nothing written
    kExitCannotOpen = 3,     // the database cannot be opened
};

// Bad input or a usage error: exit 2.
class BadInput : public Error {
  public:
    explicit BadInput(const std::string& message) : Error(message) {}
};

// The database cannot be opened: exit 3.
class CannotOpenDatabase : public Error {
  public:
    CannotOpenDatabase(const std::string& dir, const std::string& reason)
        : Error("cannot open database " + dir + ": " + reason) {}
};

}  // namespace tavlek::tool
