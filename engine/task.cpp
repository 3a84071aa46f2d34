/*
 * Carries out a task's calls on its one open database: it checks arguments and state, passes the
 * work to Storage, and keeps the currency in step with the outcome. CheckId comes before Open,
 * which repeats a refused id's status. Calls on the open database go through WithStorage, which
 * turns them away once a transaction is lost; TransactionEnd and TransactionAbort test for that
 * case first, because they must still roll back. After a rollback or a failed commit, currency
 * pointing at records that went with it is cleared.
 */
#include "task.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "failure_note.h"
#include "record_address.h"
#include "tavlek/error.h"
#include "tavlek/settings.h"
#include "tavlek/text.h"

namespace tavlek::engine {

namespace {

// "old/db/x.dat" gives "x.dat"; a name without a slash comes back whole.
std::string BaseName(const std::string& name) {
    size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

}  // namespace

std::string DecodePath(const char* text) {
    return text::Utf16ToUtf8(text::DecodeWindows1252(text));
}

// Runs while a Task is being constructed, so a bad setting becomes -1 instead of an exception, and
// Open answers it with S_BADARG.
int LockTimeoutFromEnvironment() {
    try {
        ServerTimeout();  // read here too, so that a bad value is refused as the lock's is
        return static_cast<int>(LockTimeout().count());
    } catch (const Error&) {
        return -1;
    }
}

Task::Task() : m_LockTimeoutMs(LockTimeoutFromEnvironment()) {}

Task::~Task() {
    Close();
}

int32_t Task::CheckId(const char* userid) {
    if (!IsUsableUserId(userid)) {
        m_UserIdRefusal = S_BADUSERID;
        return S_BADUSERID;
    }
    // Refused until the id is held, so that a failure that raises on the way
    // leaves the task refused too.
    m_UserIdRefusal = S_STORAGE;
    const std::string directory = DecodePath(dbfPath.c_str());
    const std::string id = DecodePath(userid);
    int32_t status = m_UserIdLock.Take(directory, id);
    if (status == S_OKAY) {
        // The lock file holds the id on this machine; a database on a server
        // holds it there too, for the tasks of every machine.
        status = HoldUserIdOnServers(directory, id, &m_ServerUserId);
        if (status != S_OKAY) {
            // Without this, an id refused by a server would stay locked on this machine by a task
            // that may not use it.
            m_UserIdLock.Release();
        }
    }
    m_UserIdRefusal = status;
    // Kept because Open may report the refusal much later, when the noted failure could belong to
    // another call.
    m_UserIdRefusalWords = status == S_OKAY ? "" : NotedFailure();
    return status;
}

int32_t Task::Open(const char* name, const char* mode, const Dictionary& dictionary) {
    // A second Open never replaces the database: S_TRACTIVE inside a transaction, S_BADARG outside
    // one.
    if (m_Storage) {
        return m_Storage->InTransaction() ? S_TRACTIVE : S_BADARG;
    }
    // A task whose user id was refused, for whatever reason, must not work
    // as if it held it.
    if (m_UserIdRefusal != S_OKAY) {
        NoteFailure(m_UserIdRefusalWords);
        return m_UserIdRefusal;
    }
    if (m_LockTimeoutMs < 0) {
        return S_BADARG;
    }
    OpenMode openMode;
    if (std::strcmp(mode, "s") == 0) {
        openMode = OpenMode::kShared;
    } else if (std::strcmp(mode, "r") == 0) {
        openMode = OpenMode::kReadOnly;
    } else {
        return S_BADARG;
    }
    std::unique_ptr<Storage> storage;
    int32_t status = OpenStorage(FilePath(name), openMode, dictionary, m_LockTimeoutMs, &storage);
    if (status != S_OKAY) {
        return status;
    }
    // The currency is sized before the storage is kept: a task never has a
    // database open with currency for another dictionary.
    ForgetAll(storage->GetDictionary());
    m_Storage = std::move(storage);
    return S_OKAY;
}

std::string Task::FilePath(const char* name) const {
    std::string file = DecodePath(name);
    if (!dbfPath.empty()) {
        std::string directory = DecodePath(dbfPath.c_str());
        if (directory.back() != '/') {
            directory += '/';
        }
        // With dbfPath "/data", the name "old/x.dat" becomes "/data/x.dat": the name's own
        // directory is dropped.
        file = directory + BaseName(file);
    }
    return file;
}

int32_t Task::ReadFormat(const char* name, int32_t* found, int32_t* expected) const {
    return ReadStorageFormat(FilePath(name), m_LockTimeoutMs, found, expected);
}

int32_t Task::Close() {
    if (!m_Storage) {
        return S_DBNOTOPEN;
    }
    m_Storage->Abort();
    m_Storage.reset();
    m_TransactionLost = false;
    m_Sets.clear();
    m_Keys.clear();
    m_Current = 0;
    return S_OKAY;
}

void Task::ForgetAll(const Dictionary& dictionary) {
    m_Sets.assign(dictionary.sets.size(), SetCurrency{});
    m_Keys.assign(dictionary.keys.size(), KeyPosition{});
    m_Current = 0;
}

// Needs an open storage whose transaction has already ended, since the lookups must no longer see
// the rolled-back records. A lookup that fails counts as gone too, so doubtful currency is
// dropped.
void Task::ForgetVanished() {
    auto gone = [this](int64_t addr) {
        return addr != 0 && m_Storage->RecordExists(addr) != S_OKAY;
    };
    if (gone(m_Current)) {
        m_Current = 0;
    }
    for (SetCurrency& set : m_Sets) {
        if (gone(set.owner)) {
            // A member means nothing without its owner, so both go; when only the member is gone,
            // the owner stays current.
            set = SetCurrency{};
        } else if (gone(set.member)) {
            set.member = 0;
        }
    }
    for (KeyPosition& key : m_Keys) {
        // A position left by a search for a missing value has addr 0, which never counts as gone,
        // so it survives.
        if (key.valid && gone(key.at.addr)) {
            key = KeyPosition{};
        }
    }
}

int32_t Task::TransactionBegin(int32_t dbn) {
    return WithStorage(dbn, [&](Storage* db) -> int32_t {
        // A transaction works only while the task holds its user id: one that
        // the server lost is taken again first, or refused.
        if (m_ServerUserId && !db->InTransaction()) {
            // Asked only outside a transaction; inside one, Begin gives the answer and the hold is
            // left alone.
            const int32_t held = m_ServerUserId->Keep();
            if (held != S_OKAY) {
                return held;
            }
        }
        return db->Begin();
    });
}

int32_t Task::TransactionEnd() {
    // Tested before WithStorage, which would answer S_STORAGE without rolling back. The flag is
    // set only while a storage is open and cleared by Close, so Discard has a storage to work on.
    if (m_TransactionLost) {
        return Discard(S_STORAGE);
    }
    return WithStorage(0, [&](Storage* db) -> int32_t {
        int32_t status = db->Commit();
        // With S_NOTRANS nothing was rolled back, so the currency still stands.
        if (status != S_OKAY && status != S_CONFIRMED && status != S_NOTRANS) {
            ForgetVanished();
        }
        return status;
    });
}

int32_t Task::TransactionAbort() {
    if (m_TransactionLost) {
        return Discard(S_OKAY);
    }
    return WithStorage(0, [&](Storage* db) -> int32_t {
        return db->InTransaction() ? Discard(S_OKAY) : S_NOTRANS;
    });
}

int32_t Task::Discard(int32_t status) {
    m_Storage->Abort();
    m_TransactionLost = false;
    ForgetVanished();
    return status;
}

void Task::LoseTransaction() noexcept {
    // Once set, the flag stays until Discard or Close clears it; a call that raised outside a
    // transaction loses nothing.
    m_TransactionLost = m_TransactionLost || (m_Storage && m_Storage->InTransaction());
}

int32_t Task::Lock(int32_t count, const LOCK_REQUEST* requests, int32_t dbn) {
    return WithStorage(dbn, [&](Storage* db) -> int32_t {
        if (count < 0 || (count > 0 && requests == nullptr)) {
            return S_BADARG;
        }
        if (!db->InTransaction()) {
            return S_NOTRANS;
        }
        // The whole list is checked before any lock is taken, so a bad entry leaves nothing
        // locked. One 'w' among several 'r' requests locks the database once for writing; a list
        // of 'r' only, or an empty one, takes no lock.
        bool write = false;
        for (int32_t i = 0; i < count; ++i) {
            if (db->GetDictionary().RecordIndex(requests[i].item) < 0) {
                return S_INVALID;
            }
            if (requests[i].type == 'w') {
                write = true;
            } else if (requests[i].type != 'r') {
                return S_BADARG;
            }
        }
        return write ? db->LockWrite() : S_OKAY;
    });
}

int32_t Task::NameBatch(const char* id) {
    return WithStorage(0, [&](Storage* db) -> int32_t {
        if (id == nullptr) {
            return S_BADARG;
        }
        const std::string_view text(id);
        // The limit counts UTF-8 bytes, not characters.
        if (text.empty() || text.size() > TAVLEK_MAX_BATCHID || !text::IsValidUtf8(text)) {
            return S_BADARG;
        }
        return db->NameBatch(std::string(text));
    });
}

int32_t Task::StoredBatch(int32_t dbn) {
    return WithStorage(dbn, [&](Storage* db) -> int32_t {
        int64_t addr = 0;
        const int32_t status = db->StoredBatch(&addr);
        if (status == S_OKAY) {
            // Only a found batch moves the current record; S_NOTFOUND leaves it where it was.
            m_Current = addr;
        }
        return status;
    });
}

int32_t Task::NextBatch(const char* after, char* id, size_t size, int32_t dbn) {
    return WithStorage(dbn, [&](Storage* db) -> int32_t {
        // The buffer must hold the longest id plus its terminator, whatever the length of the one
        // found, so the copy below always fits.
        if (after == nullptr || id == nullptr || size <= TAVLEK_MAX_BATCHID) {
            return S_BADARG;
        }
        std::string found;
        int64_t addr = 0;
        const int32_t status = db->NextBatch(after, &found, &addr);
        if (status != S_OKAY) {
            return status;
        }
        // An embedded NUL would cut the id short for the caller, who could then not pass it back
        // whole as `after`.
        if (found.empty() || found.size() > TAVLEK_MAX_BATCHID ||
            found.find('\0') != std::string::npos) {
            return S_STORAGE;  // not an id the engine stores
        }
        std::memcpy(id, found.c_str(), found.size() + 1);
        m_Current = addr;
        return S_OKAY;
    });
}

int32_t Task::ForgetBatches(int64_t before, int64_t* forgotten, int32_t dbn) {
    return WithStorage(dbn, [&](Storage* db) -> int32_t {
        if (forgotten == nullptr) {
            return S_BADARG;
        }
        if (!db->InTransaction()) {
            return S_NOTRANS;
        }
        *forgotten = 0;
        return db->ForgetBatches(before, forgotten);
    });
}

int32_t Task::Integrity(char* report, size_t size, int32_t dbn) {
    return WithStorage(dbn, [&](Storage* db) -> int32_t {
        std::string text;
        int32_t status = db->Integrity(&text);
        // The report is filled in whatever the status. With size 10 and 25 bytes of text, 9 bytes
        // are copied and the terminator goes at index 9.
        if (report != nullptr && size > 0) {
            size_t length = text.size() < size - 1 ? text.size() : size - 1;
            std::memcpy(report, text.data(), length);
            report[length] = '\0';
        }
        return status;
    });
}

}  // namespace tavlek::engine
