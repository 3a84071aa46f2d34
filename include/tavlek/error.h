// The library's one error hierarchy. Every error that the library raises or
// passes on derives from tavlek::Error, which carries a UTF-8 message text.
// The C calls of the engine never throw; they return statuses instead.
//
// Thread-safe: the classes are plain values.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace tavlek {

class Error : public std::runtime_error {
  public:
    // The default message, for errors that carry no text of their own.
    Error();
    explicit Error(const std::string& message);
};

// A bad argument; conversions raise it with their fixed messages.
class ArgumentError : public Error {
  public:
    explicit ArgumentError(const std::string& message);
};

// A required value was null (a null text where a conversion needs one).
class NullReferenceError : public Error {
  public:
    explicit NullReferenceError(const std::string& message);
};

// A file or directory operation failed. The message names the path and the
// operating system's reason.
class FileError : public Error {
  public:
    // what: the failed operation ("cannot open"); reason: the OS's text, as from strerror.
    FileError(const std::string& what, const std::filesystem::path& path,
              const std::string& reason);
    // Same, taking the reason from an errno value.
    FileError(const std::string& what, const std::filesystem::path& path, int errnoValue);

    const std::filesystem::path& path() const noexcept { return m_Path; }

  private:
    std::filesystem::path m_Path;
};

}  // namespace tavlek
