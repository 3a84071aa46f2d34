/*
 * Routes each operation on a database path to one of two backends by first trying to read a server
 * file beside the path. A file that reads well leads to the server, S_NOTFOUND leads to the
 * embedded file, and any other status is returned as it is, so that a broken server file never
 * falls back to an embedded database. Opening wraps the chosen backend in a RowStore, so callers
 * see one Storage type. Holding a user id works on a whole directory instead and gathers all its
 * server addresses before taking anything.
 */
#include "open_storage.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "pg/backend.h"
#include "pg/format.h"
#include "pg/server_file.h"
#include "pg/user_id_hold.h"
#include "row_store.h"
#include "sqlite/backend.h"
#include "sqlite/format.h"
#include "sqlite/writer_queue.h"
#include "tavlek/directory_layout.h"
#include "tavlek/engine.h"

namespace tavlek::engine {

namespace {

struct DirectoryCloser {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

// The server address of the database at path: S_OKAY, or S_NOTFOUND when
// the database is the embedded file, or the server file's failure.
int32_t ServerOf(const std::string& path, pg::ServerAddress* address) {
    return pg::ReadServerFile(pg::ServerFilePath(path), address);
}

// The names of the server files in the directory ("" for the current one), sorted.
std::vector<std::string> ServerFileNames(const std::string& prefix) {
    std::vector<std::string> names;
    const std::unique_ptr<DIR, DirectoryCloser> directory(
        ::opendir(prefix.empty() ? "." : prefix.c_str()));
    if (!directory) {
        return names;  // no databases there, on a server or not
    }
    constexpr std::string_view suffix = directory::kServerFileSuffix;
    while (const dirent* entry = ::readdir(directory.get())) {
        const std::string_view name = entry->d_name;
        // The strict comparison leaves out a file named by the suffix alone, which would have an
        // empty database name.
        if (name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix) {
            names.emplace_back(name);
        }
    }
    // readdir gives names in no particular order; sorting makes every call go through the servers
    // in the same order.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

int32_t CreateStorage(const std::string& path, const Dictionary& dictionary) {
    pg::ServerAddress address;
    const int32_t status = ServerOf(path, &address);
    if (status == S_OKAY) {
        return pg::CreateSchema(address, dictionary);
    }
    return status == S_NOTFOUND ? CreateDatabaseFile(path, dictionary) : status;
}

int32_t DestroyStorage(const std::string& path) {
    pg::ServerAddress address;
    const int32_t status = ServerOf(path, &address);
    if (status == S_OKAY) {
        return pg::DropSchema(address);
    }
    if (status != S_NOTFOUND) {
        return status;
    }
    bool removed = false;
    for (const char* suffix : {"", "-wal", "-shm"}) {
        // unlink stands before the ||, so each of the three files is tried even after one was
        // removed. One success is enough for S_OKAY; only when none could be removed is the answer
        // S_NOFILE.
        removed = ::unlink((path + suffix).c_str()) == 0 || removed;
    }
    ::unlink((path + kQueueFileSuffix).c_str());  // the database's alone, made for its writers
    return removed ? S_OKAY : S_NOFILE;
}

int32_t OpenStorage(const std::string& path, OpenMode mode, const Dictionary& dictionary,
                    int lockTimeoutMs, std::unique_ptr<Storage>* storage) {
    pg::ServerAddress address;
    int32_t status = ServerOf(path, &address);
    std::unique_ptr<RowBackend> backend;
    if (status == S_OKAY) {
        status = pg::PgBackend::Open(address, mode, dictionary, lockTimeoutMs, &backend);
    } else if (status == S_NOTFOUND) {
        status = SqliteBackend::Open(path, mode, dictionary, lockTimeoutMs, &backend);
    }
    // *storage is assigned only on success, so a failed open leaves the caller's pointer
    // untouched.
    if (status == S_OKAY) {
        *storage = std::make_unique<RowStore>(std::move(backend), mode, dictionary);
    }
    return status;
}

// *expected is set as soon as the kind of storage is known, before the read, so it is filled in
// even when reading the recorded format fails. It stays unset when the server file itself cannot
// be read.
int32_t ReadStorageFormat(const std::string& path, int lockTimeoutMs, int32_t* found,
                          int32_t* expected) {
    pg::ServerAddress address;
    const int32_t status = ServerOf(path, &address);
    if (status == S_OKAY) {
        *expected = pg::kServerFormat;
        return pg::ReadSchemaFormat(address, found);
    }
    if (status != S_NOTFOUND) {
        return status;
    }
    *expected = kSqliteFormat;
    return ReadDatabaseFormat(path, lockTimeoutMs, found);
}

int32_t HoldUserIdOnServers(const std::string& directory, const std::string& userid,
                            std::unique_ptr<UserIdHold>* hold) {
    // Makes a prefix that a file name can be appended to: "data" becomes "data/", "data/" stays,
    // and "" stays empty for the current directory.
    const std::string prefix = directory.empty()         ? ""
                               : directory.back() == '/' ? directory
                                                         : directory + "/";
    std::vector<pg::ServerAddress> addresses;
    for (const std::string& name : ServerFileNames(prefix)) {
        pg::ServerAddress address;
        const int32_t status = pg::ReadServerFile(prefix + name, &address);
        // S_NOTFOUND here means that the file went away between the listing and this read; it is
        // skipped like a database that was never there. Any other failure ends the call before an
        // id is taken.
        if (status != S_OKAY && status != S_NOTFOUND) {
            return status;
        }
        if (status == S_OKAY) {
            addresses.push_back(std::move(address));
        }
    }
    // An older hold in *hold is released before the new one is taken. With no server addresses the
    // pointer stays empty and the answer is S_OKAY.
    hold->reset();
    return addresses.empty() ? S_OKAY : pg::PgUserIdHold::Take(addresses, userid, hold);
}

}  // namespace tavlek::engine
