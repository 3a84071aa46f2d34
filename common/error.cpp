/*
 * Builds the messages of the exception types, which all pass through Error to std::runtime_error.
 */
#include "tavlek/error.h"

#include <cstring>

namespace tavlek {

Error::Error() : std::runtime_error("Tavlek: the operation failed.") {}

Error::Error(const std::string& message) : std::runtime_error(message) {}

ArgumentError::ArgumentError(const std::string& message) : Error(message) {}

NullReferenceError::NullReferenceError(const std::string& message) : Error(message) {}

FileError::FileError(const std::string& what, const std::filesystem::path& path,
                     const std::string& reason)
    : Error(what + " " + path.string() + ": " + reason), m_Path(path) {}

// Delegates with the system's text as the reason: ENOENT for "cannot open" and a.cfg gives "cannot
// open a.cfg: No such file or directory".
FileError::FileError(const std::string& what, const std::filesystem::path& path, int errnoValue)
    : FileError(what, path, std::strerror(errnoValue)) {}

}  // namespace tavlek
