// The storage core: the one Storage, over the backend of the database's
// dialect (row_backend.h). It owns what every backend shares: the
// transaction's state, record-number allocation, the held row, the order of
// set members, the walk guards, the last record read, and the integrity
// check's walk (row_integrity.cpp).
//
// The held row: the last record created, until the next call, so that the
// set connections that follow its creation go into its row. A record whose
// type has a unique key is written at once, so that the key can refuse it
// before its creation is answered, unless the running number's search just
// showed its value free under the write lock (the entry below the value
// came along with the search).
//
// Not thread-safe: owned by one task, used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "row_backend.h"
#include "storage.h"
#include "tavlek/engine.h"

namespace tavlek::engine {

class RowStore final : public Storage {
  public:
    RowStore(std::unique_ptr<RowBackend> backend, OpenMode mode, const Dictionary& dictionary);
    ~RowStore() override;

    const Dictionary& GetDictionary() const override { return m_Dictionary; }

    bool InTransaction() const override { return m_InTransaction; }
    int32_t Begin() override;
    int32_t LockWrite() override;
    int32_t Commit() override;
    void Abort() override;

    int32_t InsertRecord(int type, const void* data, int64_t* addr) override;
    int32_t ReadRecord(int64_t addr, void* out, size_t size) override;
    int32_t RecordExists(int64_t addr) override;
    int32_t NextRecord(int type, int64_t after, int64_t* addr) override;

    int32_t InsertMember(int set, int64_t owner, int64_t member) override;
    int32_t FirstMember(int set, int64_t owner, int64_t* member) override;
    int32_t NextMember(int set, int64_t owner, int64_t after, int64_t* member) override;
    int32_t OwnerOf(int set, int64_t member, int64_t* owner) override;

    int32_t KeyFind(int key, const unsigned char* value, size_t length, KeyEntry* found) override;
    int32_t KeyStep(int key, const KeyEntry& from, bool forward, KeyEntry* found) override;
    int32_t KeyEnd(int key, bool last, KeyEntry* found) override;
    int32_t AnnounceKeyFind(int key, const unsigned char* value, size_t length) override;

    int32_t NameBatch(const std::string& id) override;
    int32_t StoredBatch(int64_t* addr) override;
    int32_t NextBatch(const std::string& after, std::string* id, int64_t* addr) override;
    int32_t ForgetBatches(int64_t before, int64_t* forgotten) override;

    int32_t Integrity(std::string* report) override;

  private:
    struct HeldRow {
        int type = -1;  // -1: none
        int64_t number = 0;
        std::string data;
        std::vector<int64_t> owner, seq;  // per member set of the type; owner 0: none
    };
    // The entry below the value of the last KeyFind, where the backend
    // brought it, until the next write or the end of the transaction. No
    // entry lies between the two; when the search ran under the write lock,
    // none can come there before this transaction makes a record.
    struct Below {
        int key = -1;  // -1: none
        unsigned char value[kMaxKeyBytes];
        size_t length = 0;
        int64_t firstDup = -1;  // the tie-breaker of the value's first entry; -1: missing
        int32_t status = S_NOTFOUND;
        KeyRow row;
        bool writeLocked = false;
    };

    // Writes the held row, if any; a failure costs the transaction.
    int32_t Flush();
    // Flushes, then opens the transaction's snapshot when it has none.
    int32_t EnsureSnapshot();
    // The status of a failed step; notes a transaction the storage ended.
    int32_t Failed(int32_t status);
    void EndTransaction();
    void Forget();

    int64_t NumberOf(int type, int64_t addr) const;
    int64_t AddressOf(int type, int64_t number) const;
    // Whether addr names a type of the dictionary and a number in range.
    bool ValidAddress(int64_t addr) const;
    // A found row of the type: its address, the bytes kept when they came
    // along; S_STORAGE for a number out of range (a damaged database).
    int32_t Found(int32_t status, int type, FoundRow* row, int64_t* addr);
    int32_t FoundKey(int32_t status, int key, KeyRow* row, KeyEntry* entry);
    // The highest seq of the owner's members in the set, under the write lock.
    int32_t HighestSeq(int set, int64_t ownerNumber, int64_t* seq);
    bool KeyKnownFree(int type, const void* data) const;

    std::unique_ptr<RowBackend> m_Backend;
    bool m_ReadOnly;
    Dictionary m_Dictionary;
    std::vector<TypeLayout> m_Layout;
    struct SetTypes {
        int owner, member;  // record indexes
    };
    std::vector<SetTypes> m_SetTypes;

    bool m_InTransaction = false;
    bool m_Began = false;        // the backend's transaction is open
    bool m_WriteLocked = false;  // and holds the write lock
    bool m_Lost = false;         // a failure cost the transaction
    // Per record type, while write locked: the highest number when the lock
    // was taken, and the next one to give.
    std::vector<int64_t> m_Highest, m_Next;
    // Per set, while write locked: each owner given a member, and its highest
    // seq; the owner that got the last member is kept apart, since members
    // mostly come in runs under one owner.
    struct SetSeqs {
        int64_t lastOwner = 0, lastSeq = 0;
        std::unordered_map<int64_t, int64_t> others;
    };
    std::vector<SetSeqs> m_Seqs;
    // The transaction's batch id (empty: none), the record the write lock
    // found it stored with (0: not stored), and the first record the
    // transaction created, which the commit stores it with.
    std::string m_BatchId;
    int64_t m_BatchStoredWith = 0;
    int64_t m_FirstCreated = 0;
    HeldRow m_Held;
    Below m_Below;
    // The KeyFind announced for the write lock (key -1: none), handed to
    // the backend with each attempt at the lock until one succeeds.
    struct Announced {
        int key = -1;
        unsigned char value[kMaxKeyBytes];
        size_t length = 0;
    };
    Announced m_Announced;
    // The last record read: records never change once made, so a read of
    // the record a navigation call just found needs no second read.
    int64_t m_CachedAddr = 0;
    std::string m_CachedData;
    // The rows of the last navigation call, kept for their buffers.
    FoundRow m_Found;
    KeyRow m_KeyRow;
};

}  // namespace tavlek::engine
