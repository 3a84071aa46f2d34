// The embedded storage: transactions and row access on one SQLite database
// file (its tables: sqlite_format.cpp), with every statement prepared once
// when the file is opened.
//
// The last record created in a write transaction, when its type has no key,
// is held as a bound insert until the next call, so that the set
// connections that follow its creation go into the same row insert.
//
// Not thread-safe: owned by one task, used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sqlite/support.h"
#include "storage.h"

namespace tavlek::engine {

class SqliteStorage final : public Storage {
  public:
    static int32_t Create(const std::string& path, const Dictionary& dictionary);
    static int32_t Open(const std::string& path, OpenMode mode, const Dictionary& dictionary,
                        int lockTimeoutMs, std::unique_ptr<Storage>* storage);

    ~SqliteStorage() override;

    const Dictionary& GetDictionary() const override { return m_Dictionary; }

    bool InTransaction() const override { return m_InTransaction; }
    int32_t Begin() override;
    int32_t LockWrite() override;
    int32_t Commit() override;
    void Abort() override;

    int32_t InsertRecord(int recordIndex, const void* data, int64_t* addr) override;
    // With out null: whether the record exists.
    int32_t ReadRecord(int64_t addr, void* out, size_t size) override;
    int32_t RecordExists(int64_t addr) override;
    int32_t NextRecord(int32_t rectype, int64_t after, int64_t* addr) override;

    int32_t InsertMember(int32_t set, int64_t owner, int64_t member) override;
    int32_t FirstMember(int32_t set, int64_t owner, int64_t* member) override;
    int32_t NextMember(int32_t set, int64_t owner, int64_t after, int64_t* member) override;
    int32_t OwnerOf(int32_t set, int64_t member, int64_t* owner) override;

    int32_t KeyFind(int32_t field, const unsigned char* value, size_t length,
                    KeyEntry* found) override;
    int32_t KeyStep(int32_t field, const KeyEntry& from, bool forward, KeyEntry* found) override;
    int32_t KeyEnd(int32_t field, bool last, KeyEntry* found) override;

    int32_t Integrity(std::string* report) override;

  private:
    // The statements of one record type's table.
    struct Table {
        StatementHandle insert, read, last, next;
        std::vector<int> memberSets;  // indexes of the sets whose members are of the type
        bool keyed = false;           // a key is over the type
    };
    // The statements of one set, on its member type's table.
    struct Set {
        StatementHandle connect, ownerOf, maxSeq, first, next;
        int memberTable = 0;      // record index of the member type
        int ownerTable = 0;       // record index of the owner type
        int insertParameter = 0;  // the owner's parameter in the member table's insert
        // The owner that got the last member in this write transaction, and
        // that member's seq (the owner's highest).
        int64_t lastOwner = 0;
        int64_t lastSeq = 0;
        // The newest owner created in this transaction that got a member.
        int64_t newestNewOwner = 0;
    };
    // The statements of one key, on its record type's table.
    struct Key {
        StatementHandle find, after, atOrAfter, before, first, last;
        int table = 0;
    };

    SqliteStorage(ConnectionHandle connection, OpenMode mode, const Dictionary& dictionary,
                  int lockTimeoutMs);
    int32_t PrepareStatements();
    int32_t EnsureSnapshot();
    // Steps the held insert, if any; a failure costs the transaction.
    int32_t Flush();
    // The status of a failed statement; notes a transaction SQLite rolled back.
    int32_t Failed(int rc);
    // Steps a statement that answers one record number of the type: its
    // address, S_NOTFOUND when it answers none (or NULL), S_STORAGE when the
    // number is out of range (a damaged file).
    int32_t StepAddress(sqlite3_stmt* statement, int recordIndex, int64_t* addr);
    // Steps a statement that answers one entry of the key (its columns, then
    // the record number).
    int32_t StepKey(sqlite3_stmt* statement, const Key& key, const KeyField& field,
                    KeyEntry* found);
    // Binds a stored key value to the key's columns from parameter `first` on.
    void BindKeyValue(sqlite3_stmt* statement, int first, const KeyField& field,
                      const unsigned char* value, size_t length);
    // Begins the read and finds the set or key `number` in the dictionary:
    // its index, or -1 with the reason in *status.
    int Reading(int (Dictionary::*find)(int32_t) const, int32_t number, int32_t* status);
    // The record number of an address of the type.
    int64_t NumberOf(int recordIndex, int64_t addr) const;
    int32_t NextNumber(int recordIndex, int64_t* number);
    bool IsNewInTransaction(int recordIndex, int64_t addr) const;
    int32_t CheckStructure(std::vector<std::string>* problems);
    void EndTransaction();

    ConnectionHandle m_Connection;
    bool m_ReadOnly;
    Dictionary m_Dictionary;
    int m_LockTimeoutMs;

    bool m_InTransaction = false;
    bool m_Began = false;        // SQLite's transaction is open
    bool m_WriteLocked = false;  // and holds the write lock
    bool m_Lost = false;         // a failure cost the transaction
    // Per record type, while write locked: the next record number (0 while
    // unknown) and the first number created in this transaction.
    std::vector<int64_t> m_NextNumber;
    std::vector<int64_t> m_FirstNewNumber;
    // The held insert: its record type (-1 when none), address, bytes, and
    // the sets it was connected in.
    int m_HeldType = -1;
    int64_t m_HeldAddr = 0;
    std::vector<unsigned char> m_HeldData;

    StatementHandle m_BeginRead, m_BeginWrite, m_TakeWriteLock, m_Commit, m_Rollback;
    std::vector<Table> m_Tables;
    std::vector<Set> m_Sets;
    std::vector<Key> m_Keys;
    std::vector<char> m_HeldConnected;  // per set: the held row got its owner there
};

}  // namespace tavlek::engine
