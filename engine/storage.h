// The storage of one open database: rows of records, set memberships and key
// entries, and the transaction that runs on them. Task keeps every currency
// (current record, set owners and members, key positions) and calls this
// interface for the rows; an implementation keeps no currency of its own.
//
// What every implementation guarantees:
// - Every call answers a status of tavlek/engine.h: 0, S_NOTFOUND when there
//   is no such row or no further one, and never S_OKAY for a step that failed.
//   An open refuses a database of another storage format with S_FORMAT and
//   of another dictionary with S_DICTMISMATCH, before it reads anything else.
// - Members of a set under one owner come back in the order they were
//   connected (a new member goes last); key entries in key order, the stored
//   form of key_encoding.h compared as bytes (so signed fields order as
//   numbers), then by the tie-breaker; records of a type in the order they
//   were created.
// - A record's address carries its type (record_address.h) and stays the
//   record's for its life.
// - The write lock makes the transaction the database's single writer. It is
//   taken before anything of the transaction is read (LockWrite, or the first
//   write), and the wait for it is bounded by the open's lock timeout, ending
//   in S_TIMEOUT with nothing locked. A transaction that read before asking
//   for the lock gets S_STALE when another writer changed the data since.
// - Reads see only committed transactions, one consistent state per
//   transaction.
// - Commit makes the transaction durable before it answers 0. Any commit that
//   did not (full disk, I/O error, busy or locked) answers non-zero and leaves
//   the database as it was before the transaction. After Commit or Abort no
//   transaction is open, whatever either answered.
// - A write that fails leaves nothing of itself. A write refused with
//   S_DUPLICATE or S_ISCONNECTED leaves the transaction usable; where a
//   failure cost the transaction (the storage rolled it back, or cannot take
//   back part of a write), every later call and Commit answer non-zero.
//
// Record types, sets and keys are given by their index in the dictionary;
// the caller (the task) has checked the index, and every address it gives
// is of the type the call names or reads. The storage checks what it reads.
//
// Not thread-safe: owned by one task, used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "dictionary.h"
#include "key_encoding.h"

namespace tavlek::engine {

enum class OpenMode { kShared, kReadOnly };

// A key entry: its stored value, its tie-breaker (0 in a unique key, else the
// record's address) and the address of its record.
struct KeyEntry {
    unsigned char value[kMaxKeyBytes];
    size_t length = 0;
    int64_t dup = 0;
    int64_t addr = 0;
};

class Storage {
  public:
    Storage() = default;
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;
    virtual ~Storage() = default;  // an implementation rolls back an open transaction

    virtual const Dictionary& GetDictionary() const = 0;

    // Transactions. Begin takes nothing; the first read takes a snapshot, the
    // write lock (LockWrite, or the first write) makes this the one writer.
    virtual bool InTransaction() const = 0;
    virtual int32_t Begin() = 0;
    virtual int32_t LockWrite() = 0;
    virtual int32_t Commit() = 0;
    virtual void Abort() = 0;

    // Records. Inserting needs the write lock; it stores the record's key
    // entries too, and on S_DUPLICATE or a failure nothing of it stays.
    // ReadRecord and RecordExists take an address of any type (S_NOTFOUND
    // for a type the dictionary lacks).
    virtual int32_t InsertRecord(int type, const void* data, int64_t* addr) = 0;
    virtual int32_t ReadRecord(int64_t addr, void* out, size_t size) = 0;
    virtual int32_t RecordExists(int64_t addr) = 0;
    // The first record of the type with an address above `after`.
    virtual int32_t NextRecord(int type, int64_t after, int64_t* addr) = 0;

    // Sets. InsertMember gives S_ISCONNECTED when member already has an owner
    // in the set.
    virtual int32_t InsertMember(int set, int64_t owner, int64_t member) = 0;
    virtual int32_t FirstMember(int set, int64_t owner, int64_t* member) = 0;
    virtual int32_t NextMember(int set, int64_t owner, int64_t after, int64_t* member) = 0;
    virtual int32_t OwnerOf(int set, int64_t member, int64_t* owner) = 0;

    // Keys. KeyFind: the first entry of the value. KeyStep: the entry after
    // (or before) `from`, which need not exist. KeyEnd: the lowest or highest.
    virtual int32_t KeyFind(int key, const unsigned char* value, size_t length,
                            KeyEntry* found) = 0;
    virtual int32_t KeyStep(int key, const KeyEntry& from, bool forward, KeyEntry* found) = 0;
    virtual int32_t KeyEnd(int key, bool last, KeyEntry* found) = 0;
    // In a transaction before its write lock (S_NOTRANS, S_READONLY,
    // S_TRACTIVE else): the KeyFind that is to follow the lock, which a
    // storage whose lock costs a round trip makes with the lock. KeyFind
    // answers the same either way.
    virtual int32_t AnnounceKeyFind(int key, const unsigned char* value, size_t length) = 0;

    // Batch ids (tavlek/engine.h). NameBatch, in a transaction before its
    // write lock, gives the id that LockWrite looks up; StoredBatch answers
    // what it found: 0 and the address of the record the id was stored with,
    // or S_NOTFOUND, when Commit stores it with the transaction's first new
    // record. NextBatch: the first id above `after`, in byte order.
    virtual int32_t NameBatch(const std::string& id) = 0;
    virtual int32_t StoredBatch(int64_t* addr) = 0;
    virtual int32_t NextBatch(const std::string& after, std::string* id, int64_t* addr) = 0;
    // Under the write lock (taken as a write takes it): forgets every id
    // stored before `before` (seconds since 1970 UTC).
    virtual int32_t ForgetBatches(int64_t before, int64_t* forgotten) = 0;

    // The storage's own integrity check and the engine's structure, read in
    // one consistent state; appends one line per problem to report. 0 when
    // sound, else S_STORAGE.
    virtual int32_t Integrity(std::string* report) = 0;
};

}  // namespace tavlek::engine
