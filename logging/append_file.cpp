#include "append_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include "regular_file.h"
#include "tavlek/error.h"
#include "tavlek/logging.h"

namespace Logging {

AppendFile::AppendFile(const std::filesystem::path& path)
    : m_Path(path),
      // Without O_NONBLOCK, opening a FIFO would wait for a reader for ever;
      // on a regular file it changes nothing.
      m_Descriptor(
          ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644)) {
    if (!m_Descriptor.valid()) {
        // ENXIO: a FIFO without a reader, or a device without its hardware.
        if (errno == ENXIO) {
            throw tavlek::FileError("cannot open log file", path, "not a regular file");
        }
        throw tavlek::FileError("cannot open log file", path, errno);
    }
    tavlek::RequireRegularFile(m_Descriptor, "cannot open log file", path);
    if (::flock(m_Descriptor.get(), LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            throw LogFileHeldError(path);
        }
        throw tavlek::FileError("cannot lock log file", path, error);
    }
}

void AppendFile::Append(std::string_view bytes) const {
    while (!bytes.empty()) {
        const ssize_t written = ::write(m_Descriptor.get(), bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw tavlek::FileError("cannot write to log file", m_Path, errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

void CreateDirectories(const std::filesystem::path& directory) {
    struct stat status;
    if (directory.empty() || ::stat(directory.c_str(), &status) == 0 || errno != ENOENT) {
        // Present, or not reachable for another reason that opening the file will name.
        return;
    }
    const std::filesystem::path parent = directory.parent_path();
    if (parent != directory) {
        CreateDirectories(parent);
    }
    if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
        throw tavlek::FileError("cannot create directory", directory, errno);
    }
}

}  // namespace Logging
