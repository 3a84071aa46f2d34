/*
 * Asks fstat about the open descriptor, not the path, so the answer holds for the file already
 * opened even if the path is replaced meanwhile.
 */
#include "regular_file.h"

#include <sys/stat.h>

#include <cerrno>

#include "tavlek/error.h"

namespace tavlek {

void RequireRegularFile(const FileDescriptor& file, const std::string& what,
                        const std::filesystem::path& path) {
    struct stat status;
    if (::fstat(file.get(), &status) != 0) {
        throw FileError(what, path, errno);
    }
    if (!S_ISREG(status.st_mode)) {
        throw FileError(what, path, "not a regular file");
    }
}

}  // namespace tavlek
