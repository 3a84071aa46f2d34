// The embedded backend: each step of the core's on one SQLite database file
// (its tables: sqlite/format.cpp), with every statement prepared once when
// the file is opened.
//
// Not thread-safe: owned by one RowStore.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "row_backend.h"
#include "sqlite/support.h"
#include "sqlite/writer_queue.h"
#include "storage.h"

namespace tavlek::engine {

class SqliteBackend final : public RowBackend {
  public:
    // Opens the file at path for the core; the statuses of OpenDatabaseFile.
    static int32_t Open(const std::string& path, OpenMode mode, const Dictionary& dictionary,
                        int lockTimeoutMs, std::unique_ptr<RowBackend>* backend);

    ~SqliteBackend() override = default;

    int32_t BeginRead() override;
    int32_t LockWrite(bool snapshotOpen, std::vector<int64_t>* highest, const std::string* batchId,
                      int64_t* batchRecord) override;
    int32_t Commit() override;
    void Rollback() override;
    bool TransactionLost() const override;
    std::string FailureText() const override;

    int32_t WriteRow(const NewRow& row, bool answerNow) override;
    int32_t Connect(int set, int64_t member, int64_t owner, int64_t seq) override;
    int32_t KeepBatch(const std::string& id, int64_t record, int64_t storedAt) override;
    int32_t ForgetBatches(int64_t before, int64_t* forgotten) override;

    int32_t ReadRow(int type, int64_t number, std::string* data) override;
    int32_t NextRow(int type, int64_t after, FoundRow* found) override;
    int32_t HighestSeq(int set, int64_t owner, int64_t* seq) override;
    int32_t FirstMember(int set, int64_t owner, FoundRow* member) override;
    int32_t NextMember(int set, int64_t owner, int64_t after, FoundRow* member) override;
    int32_t OwnerOf(int set, int64_t member, int64_t* owner) override;
    int32_t NextBatch(const std::string& after, std::string* id, int64_t* record) override;

    int32_t KeyFind(int key, const unsigned char* value, size_t length, KeyRow* found,
                    KeyRow* below, int32_t* belowStatus) override;
    int32_t KeyStep(int key, const unsigned char* value, size_t length, int64_t number,
                    bool forward, KeyRow* found) override;
    int32_t KeyEnd(int key, bool last, KeyRow* found) override;

    int32_t ScanRows(int type, const RowVisitor& visit) override;
    void NativeCheck(std::vector<std::string>* problems) override;

  private:
    // The statements of one record type's table.
    struct Table {
        StatementHandle insert, read, next, scan;
    };
    // The statements of one set, on its member type's table.
    struct Set {
        StatementHandle connect, ownerOf, highestSeq, first, next;
    };
    // The statements of one key, on its record type's table.
    struct Key {
        StatementHandle find, after, atOrAfter, before, first, last;
    };

    // queuePath: the database's path, for the queue of its writers ("" for
    // none: a reader's).
    SqliteBackend(ConnectionHandle connection, const Dictionary& dictionary, int lockTimeoutMs,
                  const std::string& queuePath);
    int32_t PrepareStatements();
    // The status of a failed step, from SQLite's result code.
    int32_t Failed(int rc) const { return FailureStatus(rc, m_Connection.get()); }
    // Steps a statement that answers one record number: S_NOTFOUND when it
    // answers none (or NULL).
    int32_t StepNumber(sqlite3_stmt* statement, int64_t* number);
    // Steps a statement that answers one entry of the key (its columns, then
    // the record number).
    int32_t StepKey(sqlite3_stmt* statement, const KeyField& field, KeyRow* found);
    // Binds a stored key value to the key's columns from parameter 1 on.
    void BindKeyValue(sqlite3_stmt* statement, const KeyField& field, const unsigned char* value,
                      size_t length);
    // Takes the write lock until deadline, in a fresh transaction or in one
    // that has read under its snapshot.
    int32_t BeginWriter(WriterQueue::Clock::time_point deadline);
    int32_t UpgradeToWriter(WriterQueue::Clock::time_point deadline);
    // Prepares the statements on the table of batch ids where the file has
    // it (made is whether this transaction made it); false where it has not.
    bool PrepareBatchStatements(int* rc);
    // The batch id's record (0 when it is not stored), under the write lock,
    // making the table where the file lacks it.
    int32_t FindBatch(const std::string& id, int64_t* record);

    ConnectionHandle m_Connection;
    Dictionary m_Dictionary;
    std::vector<TypeLayout> m_Layout;
    int m_LockTimeoutMs;
    WriterQueue m_Queue;

    StatementHandle m_BeginRead, m_BeginWrite, m_TakeWriteLock, m_Highest, m_Commit, m_Rollback;
    std::vector<Table> m_Tables;
    std::vector<Set> m_Sets;
    std::vector<Key> m_Keys;
    // The table of batch ids: whether it is known to be there, whether the
    // open transaction made it, and its statements, prepared once it is.
    bool m_BatchTable = false;
    bool m_BatchTableMade = false;
    StatementHandle m_FindBatch, m_KeepBatch, m_NextBatch, m_ForgetBatches;
};

}  // namespace tavlek::engine
