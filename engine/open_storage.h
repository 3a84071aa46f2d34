// The one place that picks the storage for a database path (UTF-8): the
// database is on a server when a server file (pg/server_file.h) stands at
// the path + ".server", else it is the embedded file at the path. Each
// function opens the backend it picks and hands it to the core (row_store.h).
//
// Thread-safe: the functions keep no state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dictionary.h"
#include "storage.h"

namespace tavlek::engine {

// The hold of a user id on the databases of a data directory that live on a
// server (an embedded database's user id is the lock file's); released when
// destroyed.
class UserIdHold {
  public:
    virtual ~UserIdHold() = default;
    // Where a server ended a session that held the id (an administrator, an
    // idle timeout, a restart), takes it again on a new one: 0 while held,
    // S_USERIDHELD when another took it meanwhile, S_NOFILE when the server
    // cannot be reached; the words of a failure say which. Costs no round
    // trip while every session is there.
    virtual int32_t Keep() = 0;
};

// Creates a new database of the dictionary at path; it appears whole or not
// at all. S_DUPLICATE when it exists.
int32_t CreateStorage(const std::string& path, const Dictionary& dictionary);
// Removes the database at path that CreateStorage made, for a maker that
// failed after it: on a server its schema and all in it, else the file with
// its -wal and -shm. S_NOFILE when there is none.
int32_t DestroyStorage(const std::string& path);
// Opens an existing database made with the dictionary. lockTimeoutMs bounds
// every wait for the write lock.
int32_t OpenStorage(const std::string& path, OpenMode mode, const Dictionary& dictionary,
                    int lockTimeoutMs, std::unique_ptr<Storage>* storage);
// The storage format the database at path records (*found) and the one its
// storage reads (*expected); opens nothing for use and changes nothing.
int32_t ReadStorageFormat(const std::string& path, int lockTimeoutMs, int32_t* found,
                          int32_t* expected);

// Takes userid on every server database named in the data directory (UTF-8,
// "" for the current one): 0 (with no hold when it names none),
// S_USERIDHELD, S_NOFILE when a server cannot be reached, S_NOCLIENT when
// libpq cannot be loaded, S_BADARG for a malformed server file.
int32_t HoldUserIdOnServers(const std::string& directory, const std::string& userid,
                            std::unique_ptr<UserIdHold>* hold);

}  // namespace tavlek::engine
