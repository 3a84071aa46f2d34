// A task: one user of the engine. It keeps the settings of the set-up calls,
// the user id it holds, at most one open database, and its currency there:
// the current record, for every set its current owner and current member,
// and for every key its position.
//
// Not thread-safe: a task is used by one thread at a time. Tasks share
// nothing, so many tasks may run at once on as many threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dictionary.h"
#include "open_storage.h"
#include "storage.h"
#include "tavlek/engine.h"
#include "user_id_lock.h"

namespace tavlek::engine {

// A text argument (Windows-1252) in UTF-8, for the file system.
std::string DecodePath(const char* text);

// The write-lock wait of TAVLEK_LOCK_TIMEOUT_MS (tavlek/settings.h), or -1
// for a value out of its range (or a TAVLEK_SERVER_TIMEOUT_MS out of its),
// on which Open refuses with S_BADARG.
int LockTimeoutFromEnvironment();

class Task {
  public:
    Task();
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task();

    // Settings the set-up calls keep (raw Windows-1252 text).
    std::string lockManager, logDirectory, tafDirectory, ctbPath, dbdPath, dbfPath, userId;
    int32_t databasePages = 0;
    int32_t overflowPages = 0;
    uint32_t options = 0;
    LMC_AVAIL_FCN lockCommunication = nullptr;
    // The words of the cause of the last call that failed (d_failtextA).
    std::string failureText;

    int32_t CheckId(const char* userid);
    // Opens the file named by the part of name after its last '/' in the
    // dbfPath directory (or name itself when no directory is set).
    int32_t Open(const char* name, const char* mode, const Dictionary& dictionary);
    int32_t Close();
    // The storage format of the file Open would open for name.
    int32_t ReadFormat(const char* name, int32_t* found, int32_t* expected) const;

    int32_t TransactionBegin(int32_t dbn);
    int32_t TransactionEnd();
    int32_t TransactionAbort();
    int32_t Lock(int32_t count, const LOCK_REQUEST* requests, int32_t dbn);
    int32_t Integrity(char* report, size_t size, int32_t dbn);
    int32_t NameBatch(const char* id);
    int32_t StoredBatch(int32_t dbn);
    int32_t NextBatch(const char* after, char* id, size_t size, int32_t dbn);
    int32_t ForgetBatches(int64_t before, int64_t* forgotten, int32_t dbn);

    int32_t FillNew(int32_t rectype, const void* record, int32_t dbn);
    // The first record of the type, or the one after the current record.
    int32_t RecordStep(int32_t rectype, bool first, int32_t dbn);
    int32_t RecordRead(void* record, int32_t dbn);
    int32_t CurrentType(int32_t* rectype, int32_t dbn);
    int32_t CurrentGet(DB_ADDR* addr, int32_t dbn);
    int32_t CurrentSet(const DB_ADDR* addr, int32_t dbn);

    int32_t SetOwner(int32_t set, int32_t dbn);
    int32_t Connect(int32_t set, int32_t dbn);
    // The first member under the set's current owner, or the one after its
    // current member.
    int32_t MemberStep(int32_t set, bool first, int32_t dbn);
    int32_t FindOwner(int32_t set, int32_t dbn);

    int32_t KeyFind(int32_t field, const void* key, int32_t dbn);
    int32_t KeyStep(int32_t field, bool forward, int32_t dbn);
    int32_t KeyEnd(int32_t field, bool last, int32_t dbn);
    // d_trkeyfindA: the KeyFind that is to follow the write lock.
    int32_t AnnounceKeyFind(int32_t field, const void* key, int32_t dbn);

    // After a call raised: a transaction it ran in is lost, since what the
    // call left of it is unknown. A lost transaction is never committed:
    // every call on the database answers S_STORAGE until TransactionEnd
    // (S_STORAGE), TransactionAbort or Close rolls it back.
    void LoseTransaction() noexcept;

  private:
    struct SetCurrency {
        int64_t owner = 0;
        int64_t member = 0;
    };
    struct KeyPosition {
        bool valid = false;
        KeyEntry at;  // a missing value found by KeyFind has dup -1 and addr 0
    };

    // The file of database name: its part after the last '/' in the
    // dbfPath directory (or name itself when no directory is set).
    std::string FilePath(const char* name) const;
    // Every call on an open database starts here: call(storage) on the open
    // database for dbn, or S_DBNOTOPEN.
    template <typename Call>
    int32_t WithStorage(int32_t dbn, Call call) {
        if (!m_Storage || dbn != 0) {
            return S_DBNOTOPEN;
        }
        if (m_TransactionLost) {
            return S_STORAGE;
        }
        return call(m_Storage.get());
    }
    // The same with the dictionary index of the record type, set or key
    // (S_INVALID when the number is unknown): call(storage, index).
    template <typename Call>
    int32_t WithNumber(int (Dictionary::*find)(int32_t) const, int32_t number, int32_t dbn,
                       Call call) {
        return WithStorage(dbn, [&](Storage* storage) -> int32_t {
            const int index = (storage->GetDictionary().*find)(number);
            return index < 0 ? S_INVALID : call(storage, index);
        });
    }
    template <typename Call>
    int32_t WithRecordType(int32_t rectype, int32_t dbn, Call call) {
        return WithNumber(&Dictionary::RecordIndex, rectype, dbn, call);
    }
    template <typename Call>
    int32_t WithSet(int32_t set, int32_t dbn, Call call) {
        return WithNumber(&Dictionary::SetIndex, set, dbn, call);
    }
    template <typename Call>
    int32_t WithKey(int32_t field, int32_t dbn, Call call) {
        return WithNumber(&Dictionary::KeyIndex, field, dbn, call);
    }
    // 0 when the current record is of the type, else S_NOCR or S_BADTYPE.
    int32_t CurrentOfType(int32_t rectype) const;
    // Clears every currency that points at a record that no longer exists.
    void ForgetVanished();
    // Sizes the currency for the dictionary, all of it cleared.
    void ForgetAll(const Dictionary& dictionary);
    // Rolls back the storage's transaction and answers status.
    int32_t Discard(int32_t status);

    int m_LockTimeoutMs;
    UserIdLock m_UserIdLock;
    int32_t m_UserIdRefusal = S_OKAY;  // the status of the last d_checkidA that failed
    std::string m_UserIdRefusalWords;  // and the words of its cause
    std::unique_ptr<UserIdHold> m_ServerUserId;
    std::unique_ptr<Storage> m_Storage;
    bool m_TransactionLost = false;
    int64_t m_Current = 0;
    std::vector<SetCurrency> m_Sets;
    std::vector<KeyPosition> m_Keys;
};

}  // namespace tavlek::engine

// The C calls' task handle is the task itself.
struct TASK final : tavlek::engine::Task {};
