// The file I/O of FileWriter: an owned descriptor of a file opened for
// appending and held with an exclusive flock, written without a buffer.
//
// Thread-safe for concurrent Append calls (each is write(2) on an O_APPEND
// descriptor); destruction must not overlap them.
#pragma once

#include <filesystem>
#include <string_view>

#include "file_descriptor.h"

namespace Logging {

class AppendFile {
  public:
    // Opens path write-only for appending, creating it with mode 0644 (less
    // the umask), and takes a non-blocking exclusive flock on it. Raises
    // tavlek::FileError naming path and the reason, "not a regular file" for
    // a FIFO or a device among them, without waiting for a FIFO's reader; no
    // descriptor is left open then.
    explicit AppendFile(const std::filesystem::path& path);
    // Destroying it closes the descriptor, which releases the lock.

    // Writes all of bytes at the end of the file: one write(2), continued
    // after an interruption or a short write. Raises tavlek::FileError with
    // the reason of the failing write; the bytes written before it stay.
    void Append(std::string_view bytes) const;

  private:
    std::filesystem::path m_Path;
    tavlek::FileDescriptor m_Descriptor;
};

// Creates directory and every missing directory above it, each with mode
// 0755 (less the umask). An existing directory is left as it is. Raises
// tavlek::FileError naming the directory that could not be made.
void CreateDirectories(const std::filesystem::path& directory);

}  // namespace Logging
