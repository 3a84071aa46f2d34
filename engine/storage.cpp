/*
 * Forwards creating, opening and format probing to the SQLite backend, so that callers work
 * through the Storage interface without naming the implementation.
 */
#include "storage.h"

#include "sqlite_format.h"
#include "sqlite_storage.h"

namespace tavlek::engine {

int32_t CreateStorage(const std::string& path, const Dictionary& dictionary) {
    return SqliteStorage::Create(path, dictionary);
}

int32_t OpenStorage(const std::string& path, OpenMode mode, const Dictionary& dictionary,
                    int lockTimeoutMs, std::unique_ptr<Storage>* storage) {
    return SqliteStorage::Open(path, mode, dictionary, lockTimeoutMs, storage);
}

int32_t ReadStorageFormat(const std::string& path, int lockTimeoutMs, int32_t* found,
                          int32_t* expected) {
    *expected = kSqliteFormat;
    // Expected is already filled in here, so a failed read still leaves it set.
    return ReadDatabaseFormat(path, lockTimeoutMs, found);
}

}  // namespace tavlek::engine
