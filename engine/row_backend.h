// The steps of one storage dialect, over which the core (row_store.h) runs
// every transaction: as SQLite's pager sits over its VFS, the core keeps the
// transaction's state, the record numbers, the held row, the order of set
// members and the walk guards, and a backend only says each step in its own
// dialect (sqlite/backend.h, pg/backend.h).
//
// Everything here is in the dictionary's indexes (of record types, sets and
// keys) and in record numbers within a type (record_address.h); the core
// checks both before a backend sees them, and checks every number a backend
// answers. A status is one of tavlek/engine.h: 0, S_NOTFOUND where a read
// finds no row, and never 0 for a step that failed.
//
// Not thread-safe: owned by one RowStore.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dictionary.h"
#include "key_encoding.h"

namespace tavlek::engine {

// What the dictionary makes of one record type's rows: the sets it is a
// member of and the keys over it, each in dictionary order. Both backends
// lay a row out in this order (owner and seq per member set, then a value
// per key).
struct TypeLayout {
    std::vector<int> memberSets;
    std::vector<int> keys;
    bool uniqueKey = false;  // a unique key is over the type
};
std::vector<TypeLayout> LayoutOf(const Dictionary& dictionary);

// A new record's row: owner and seq per member set (owner 0: none).
struct NewRow {
    int type = -1;
    int64_t number = 0;
    const void* data = nullptr;
    const int64_t* owner = nullptr;
    const int64_t* seq = nullptr;
};

// A row that a read found, with its record's bytes when the read brought
// them along (a backend that pays a round trip a read brings them).
struct FoundRow {
    int64_t number = 0;
    bool hasData = false;
    std::string data;
};

// A key entry as a backend stores it: the stored value (key_encoding.h) and
// its record's number, with the record's bytes where the read brought them.
struct KeyRow {
    unsigned char value[kMaxKeyBytes];
    size_t length = 0;
    FoundRow row;
};

// One row as the integrity check reads it: every column as stored.
struct ScannedRow {
    struct Membership {
        bool hasOwner = false, hasSeq = false;
        int64_t owner = 0, seq = 0;
    };
    int64_t number = 0;
    std::string data;
    std::vector<Membership> sets;   // per member set of the type
    std::vector<std::string> keys;  // per key of the type: its stored value, empty when none can be
};
using RowVisitor = std::function<void(const ScannedRow&)>;

class RowBackend {
  public:
    virtual ~RowBackend() = default;

    // Transactions. BeginRead opens a snapshot (it may go out with the next
    // statement). LockWrite makes this the database's single writer within
    // the lock bound (S_TIMEOUT, nothing locked, after it), from a fresh
    // transaction or, with snapshotOpen, from one that has read (S_STALE when
    // another writer committed since); a refusal leaves the transaction as it
    // was. It answers every type's highest record number (0 for none), and
    // with a batch id the record it was stored with (0 for none), looked up
    // in the same step; a table of batch ids that the database lacks is
    // made then.
    // Commit answers 0 only once the transaction is durable; Rollback ends
    // whatever is open and forgets a failure noted, and is harmless where
    // nothing is.
    virtual int32_t BeginRead() = 0;
    virtual int32_t LockWrite(bool snapshotOpen, std::vector<int64_t>* highest,
                              const std::string* batchId, int64_t* batchRecord) = 0;
    // 0, or for a commit whose answer was lost S_CONFIRMED, S_STORAGE or
    // S_UNKNOWN as tavlek/engine.h says.
    virtual int32_t Commit() = 0;
    virtual void Rollback() = 0;
    // After a failed step: whether the storage ended the transaction itself.
    virtual bool TransactionLost() const = 0;
    // The storage's words for the last failure.
    virtual std::string FailureText() const = 0;

    // Writes, under the write lock. WriteRow with answerNow answers
    // S_DUPLICATE at once when a unique key holds the value; without it the
    // row may go out later, its failure showing at a later step. Connect
    // answers S_ISCONNECTED when the member has an owner in the set.
    virtual int32_t WriteRow(const NewRow& row, bool answerNow) = 0;
    virtual int32_t Connect(int set, int64_t member, int64_t owner, int64_t seq) = 0;

    // Stores the batch id with the record and the time it is stored
    // (seconds since 1970 UTC), under the write lock; it may go out with the
    // commit. ForgetBatches forgets every id stored before `before`.
    virtual int32_t KeepBatch(const std::string& id, int64_t record, int64_t storedAt) = 0;
    virtual int32_t ForgetBatches(int64_t before, int64_t* forgotten) = 0;

    // Reads. ReadRow always brings the bytes. NextBatch: the first stored
    // batch id above `after` in byte order, and its record.
    virtual int32_t ReadRow(int type, int64_t number, std::string* data) = 0;
    virtual int32_t NextRow(int type, int64_t after, FoundRow* found) = 0;
    virtual int32_t HighestSeq(int set, int64_t owner, int64_t* seq) = 0;
    virtual int32_t FirstMember(int set, int64_t owner, FoundRow* member) = 0;
    virtual int32_t NextMember(int set, int64_t owner, int64_t after, FoundRow* member) = 0;
    virtual int32_t OwnerOf(int set, int64_t member, int64_t* owner) = 0;
    virtual int32_t NextBatch(const std::string& after, std::string* id, int64_t* record) = 0;

    // Keys: entries in order of (value, number). KeyFind finds the value's
    // first entry; a backend may bring the entry just below the value along
    // (*belowStatus 0 or S_NOTFOUND), else it leaves *belowStatus alone.
    // KeyStep finds the entry after (or before) the position (value, number),
    // number 0 standing below every entry of the value.
    virtual int32_t KeyFind(int key, const unsigned char* value, size_t length, KeyRow* found,
                            KeyRow* below, int32_t* belowStatus) = 0;
    virtual int32_t KeyStep(int key, const unsigned char* value, size_t length, int64_t number,
                            bool forward, KeyRow* found) = 0;
    virtual int32_t KeyEnd(int key, bool last, KeyRow* found) = 0;
    // The KeyFind that is to follow the next LockWrite, which a backend
    // whose lock costs a round trip makes in the lock's step, right after
    // the lock, and answers that KeyFind from until the transaction writes.
    // A backend that pays no round trip for the lock leaves it.
    virtual void AnnounceKeyFind(int /*key*/, const unsigned char* /*value*/, size_t /*length*/) {}

    // The integrity check's reads: every row of the type in number order, and
    // the storage's own check (one line per problem).
    virtual int32_t ScanRows(int type, const RowVisitor& visit) = 0;
    virtual void NativeCheck(std::vector<std::string>* problems) = 0;
};

}  // namespace tavlek::engine
