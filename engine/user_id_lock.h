// The hold of one user id on one data directory: an exclusive, non-blocking
// flock on the regular lock file "<directory>/<user id>.userid.lock" (mode
// 0644 less the umask; never opened through a symlink), kept open for as long
// as the hold lasts. flock belongs to the
// open file description, so two holders in one process conflict as two
// processes do, and the kernel ends the hold when the holding process dies.
// The file itself stays; only the lock on it matters.
//
// Not thread-safe: owned by one task.
#pragma once

#include <cstdint>
#include <string>

#include "file_descriptor.h"

namespace tavlek::engine {

class UserIdLock {
  public:
    UserIdLock() = default;

    // Takes userid (UTF-8) in directory (UTF-8, "" for the current directory,
    // with or without a trailing '/'), releasing any id held before once the
    // new one is held: 0, S_USERIDHELD, S_BADUSERID, or S_STORAGE when the
    // lock cannot be taken for another reason (the lock file is a symlink, a
    // directory, a FIFO, unreadable, or cannot be made or locked).
    int32_t Take(const std::string& directory, const std::string& userid);
    void Release();

  private:
    FileDescriptor m_Fd;
    std::string m_Path;
};

// True when the Windows-1252 text can name a user id's lock file: 1 to
// TAVLEK_MAX_USERID bytes, no '/', no control character, not "." or "..".
bool IsUsableUserId(const char* userid);

}  // namespace tavlek::engine
