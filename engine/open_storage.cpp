#include "storage.h"

#include <dirent.h>
#include "sqlite/format.h"

#include <algorithm>
#include <vector>

#include "pg/backend.h"
#include "pg/server_file.h"
#include "sqlite/backend.h"
#include "tavlek/engine.h"

namespace tavlek::engine {

int32_t CreateStorage(const std::string& path, const Dictionary& dictionary) {
    pg::ServerAddress address;
    int32_t status = pg::ReadServerFile(pg::ServerFilePath(path), &address);
    if (status == S_OKAY) {
        return PgStorage::Create(address, dictionary);
    }
    return status == S_NOFILE ? SqliteStorage::Create(path, dictionary) : status;
}

int32_t OpenStorage(const std::string& path, OpenMode mode, const Dictionary& dictionary,
                    int lockTimeoutMs, std::unique_ptr<Storage>* storage) {
    pg::ServerAddress address;
    int32_t status = pg::ReadServerFile(pg::ServerFilePath(path), &address);
    if (status == S_OKAY) {
        return PgStorage::Open(address, mode, dictionary, lockTimeoutMs, storage);
    }
    return status == S_NOFILE ? SqliteStorage::Open(path, mode, dictionary, lockTimeoutMs, storage)
                              : status;
}

int32_t HoldUserIdOnServers(const std::string& directory, const std::string& userid,
                            std::unique_ptr<UserIdHold>* hold) {
    const std::string prefix = directory.empty()         ? ""
                               : directory.back() == '/' ? directory
                                                         : directory + "/";
    DIR* dir = ::opendir(prefix.empty() ? "." : prefix.c_str());
    if (dir == nullptr) {
        return S_OKAY;  // no databases there, on a server or not
    }
    constexpr std::string_view kSuffix = ".server";
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name.size() > kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix) {
            names.emplace_back(name);
        }
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    std::vector<pg::ServerAddress> addresses;
    for (const std::string& name : names) {
        pg::ServerAddress address;
        int32_t status = pg::ReadServerFile(prefix + name, &address);
        if (status != S_OKAY && status != S_NOFILE) {
            return status;
        }
        if (status == S_OKAY) {
            addresses.push_back(std::move(address));
        }
    }
    hold->reset();
    return addresses.empty() ? S_OKAY : PgUserIdHold::Take(addresses, userid, hold);
}

int32_t ReadStorageFormat(const std::string& path, int lockTimeoutMs, int32_t* found,
                          int32_t* expected) {
    pg::ServerAddress address;
    int32_t status = pg::ReadServerFile(pg::ServerFilePath(path), &address);
    if (status == S_OKAY) {
        return PgStorage::ReadFormat(address, found, expected);
    }
    if (status != S_NOFILE) {
        return status;
    }
    *expected = kSqliteFormat;
    return ReadDatabaseFormat(path, lockTimeoutMs, found);
}

}  // namespace tavlek::engine
