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
// Not thread-safe: owned by one task, used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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
    // recordIndex is the type's index in the dictionary.
    virtual int32_t InsertRecord(int recordIndex, const void* data, int64_t* addr) = 0;
    virtual int32_t ReadRecord(int64_t addr, void* out, size_t size) = 0;
    virtual int32_t RecordExists(int64_t addr) = 0;
    // The first record of the type with an address above `after`.
    virtual int32_t NextRecord(int32_t rectype, int64_t after, int64_t* addr) = 0;

    // Sets. InsertMember gives S_ISCONNECTED when member already has an owner
    // in the set.
    virtual int32_t InsertMember(int32_t set, int64_t owner, int64_t member) = 0;
    virtual int32_t FirstMember(int32_t set, int64_t owner, int64_t* member) = 0;
    virtual int32_t NextMember(int32_t set, int64_t owner, int64_t after, int64_t* member) = 0;
    virtual int32_t OwnerOf(int32_t set, int64_t member, int64_t* owner) = 0;

    // Keys. KeyFind: the first entry of the value. KeyStep: the entry after
    // (or before) `from`, which need not exist. KeyEnd: the lowest or highest.
    virtual int32_t KeyFind(int32_t field, const unsigned char* value, size_t length,
                            KeyEntry* found) = 0;
    virtual int32_t KeyStep(int32_t field, const KeyEntry& from, bool forward, KeyEntry* found) = 0;
    virtual int32_t KeyEnd(int32_t field, bool last, KeyEntry* found) = 0;

    // The storage's own integrity check and the engine's structure, read in
    // one consistent state; appends one line per problem to report. 0 when
    // sound, else S_STORAGE.
    virtual int32_t Integrity(std::string* report) = 0;
};

// The hold of a user id on the databases of a data directory that live on a
// server (an embedded database's user id is the lock file's); released when
// destroyed.
class UserIdHold {
  public:
    virtual ~UserIdHold() = default;
};

// The one place that picks the storage for a database path (UTF-8): the
// database is on a server when a server file (pg_server_file.h) stands at
// the path + ".server", else it is the embedded file at the path.
//
// Creates a new database of the dictionary at path; it appears whole or not
// at all. S_DUPLICATE when it exists.
int32_t CreateStorage(const std::string& path, const Dictionary& dictionary);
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
