#include "user_id_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "failure_note.h"
#include "tavlek/engine.h"
#include "tavlek/text.h"

namespace tavlek::engine {

bool IsUsableUserId(const char* userid) {
    size_t length = std::strlen(userid);
    if (length == 0 || length > TAVLEK_MAX_USERID) {
        return false;
    }
    if (std::strcmp(userid, ".") == 0 || std::strcmp(userid, "..") == 0) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        auto byte = static_cast<unsigned char>(userid[i]);
        // The unassigned bytes of the code page decode to C1 controls.
        bool control = byte < 0x20 || byte == 0x7F || tavlek::text::IsUnassignedWindows1252(byte);
        if (control || byte == '/') {
            return false;
        }
    }
    return true;
}

int32_t UserIdLock::Take(const std::string& directory, const std::string& userid) {
    std::string path = directory;
    if (!path.empty() && path.back() != '/') {
        path += '/';
    }
    path += userid + ".userid.lock";
    if (m_Fd.valid() && path == m_Path) {
        return S_OKAY;
    }
    // Never through a symlink (which could make a file elsewhere) and never
    // blocking on a FIFO; only a regular file can hold the id.
    FileDescriptor fd(
        ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
    if (!fd.valid()) {
        // A user id whose UTF-8 form is too long for a file name cannot name
        // its lock; a directory that is not there holds no database.
        const int error = errno;
        NoteFailure(path + ": " + (error == ELOOP ? "is a symlink" : std::strerror(error)));
        return error == ENAMETOOLONG                 ? S_BADUSERID
               : error == ENOENT || error == ENOTDIR ? S_NOFILE
                                                     : S_STORAGE;
    }
    struct stat info;
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        NoteFailure(path + ": is not a regular file");
        return S_STORAGE;
    }
    int rc;
    do {
        rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int error = errno;
        const bool held = error == EWOULDBLOCK;
        NoteFailure(path + ": " +
                    (held ? "another live process holds this user id" : std::strerror(error)));
        return held ? S_USERIDHELD : S_STORAGE;
    }
    Release();
    m_Fd = std::move(fd);
    m_Path = std::move(path);
    return S_OKAY;
}

void UserIdLock::Release() {
    m_Fd.Close();
    m_Path.clear();
}

}  // namespace tavlek::engine
