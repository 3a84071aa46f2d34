// The backend of a database on a PostgreSQL server (the database directory
// names it in a server file, pg/server_file.h; its schema: pg/format.cpp).
//
// Writes that cannot be refused (a record whose key cannot refuse it, a
// membership given in the record's own row) are gathered per record type
// (pg/row_batch.h) and sent in one statement per type with the next
// statement that waits for the server; a failure among them shows at that
// statement, at the latest at Commit, which then answers non-zero with
// nothing of the transaction stored. Reads bring the record's bytes along,
// so that reading a record just found needs no second round trip.
//
// A commit whose answer is lost (the connection broke, or the server went
// silent past its timeout) is asked about: the transaction's id comes with
// the write lock, and a new connection, tried until the server timeout has
// passed, asks the server whether it committed (pg_xact_status). The new
// connection then serves the storage from there on.
//
// Not thread-safe: owned by one RowStore.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pg/connection.h"
#include "pg/row_batch.h"
#include "pg/row_page.h"
#include "pg/server_file.h"
#include "row_backend.h"
#include "storage.h"

namespace tavlek::engine::pg {

class PgBackend final : public RowBackend {
  public:
    // Connects to the address's schema for the core; the statuses of
    // ConnectToDatabase, and S_DICTMISMATCH when the schema's tables are
    // not those of the dictionary.
    static int32_t Open(const ServerAddress& address, OpenMode mode, const Dictionary& dictionary,
                        int lockTimeoutMs, std::unique_ptr<RowBackend>* backend);

    ~PgBackend() override;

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
    void AnnounceKeyFind(int key, const unsigned char* value, size_t length) override;

    int32_t ScanRows(int type, const RowVisitor& visit) override;
    void NativeCheck(std::vector<std::string>* problems) override;

  private:
    // next and first answer one row; nextPage and firstPage a page of
    // rows, read ahead inside a snapshot (pg/row_page.h).
    struct Table {
        Statement insertMany, insertOne, read, next, nextPage, scan;
    };
    // ownersPage: the members under an owner and those after it (OwnersPage).
    struct Set {
        Statement first, firstPage, next, nextPage, ownersPage, ownerOf, highestSeq, connect;
    };
    // A unique key steps by value (after, atOrAfter, before; afterPage a
    // page of entries, KeyPage); a key with duplicates by (value, recno)
    // (after, before).
    struct Key {
        Statement find, first, last, after, atOrAfter, before, afterPage;
    };

    PgBackend(const ServerAddress& address, std::unique_ptr<Connection> connection, OpenMode mode,
              const Dictionary& dictionary, int lockTimeoutMs);
    int32_t PrepareStatements();
    // Queues the statements on the table of batch ids.
    void PrepareBatchStatements();
    // The outcome of the commit whose answer was lost (Commit's statuses).
    int32_t AskCommitOutcome();
    // Serves the storage from connection on, its statements prepared.
    void Adopt(std::unique_ptr<Connection> connection);
    // Queues the INSERTs of every batch.
    void QueueBatches();
    void ClearBatches();
    // Queues what is pending, then the statement; syncs, keeping its rows.
    int32_t Read(const Statement& statement, const Params& params, Rows* rows);
    // The status of a failure; notes a lost transaction.
    int32_t Failed(Failure failure);
    // Forgets the rows read ahead: the transaction writes or ends.
    void ClearPages();
    // Reads a page into page for walk from after, and answers its first row.
    int32_t ReadPage(const Statement& statement, const Params& params, int64_t walk, int64_t after,
                     RowPage* page, FoundRow* found);
    // Read, S_NOTFOUND when the statement answers no row.
    int32_t ReadFirst(const Statement& statement, const Params& params, Rows* rows);
    // ReadFirst of a statement that answers (recno, data).
    int32_t ReadFound(const Statement& statement, const Params& params, FoundRow* found);
    static int32_t KeyAt(const Rows& rows, int row, int column, KeyRow* found);
    // KeyFind's answer from the rows of a key's find statement.
    static int32_t KeyFound(const Rows& rows, KeyRow* found, KeyRow* below, int32_t* belowStatus);
    // The entry of a unique key after value, from its page (KeyPage).
    int32_t KeyAfter(int key, std::string_view value, KeyRow* found);

    ServerAddress m_Address;
    std::unique_ptr<Connection> m_Connection;
    bool m_ReadOnly;
    Dictionary m_Dictionary;
    std::vector<TypeLayout> m_Layout;
    int m_LockTimeoutMs;

    bool m_Began = false;   // the server's transaction is open (or its BEGIN queued)
    bool m_Failed = false;  // a statement failed in it, which ends it on the server
    bool m_BumpPrepared = false;
    int64_t m_TransactionId = 0;  // of the write-locked transaction, 0 before the lock
    // The table of batch ids: whether it is known to be there, and the id
    // that the commit stores, with its record.
    bool m_BatchTable = false;
    bool m_BatchTableMade = false;  // by the open transaction
    bool m_KeepBatch = false;
    std::string m_BatchId;
    int64_t m_BatchRecord = 0;
    int64_t m_BatchStoredAt = 0;

    Statement m_Begin, m_Commit, m_Rollback, m_Lock, m_Savepoint, m_RollbackTo, m_Release, m_Bump,
        m_Highest, m_HighestAndBatch, m_InsertBatch, m_NextBatch, m_NextBatchPage, m_ForgetBatches;
    std::string m_HighestSql;  // m_Highest's text
    std::vector<Table> m_Tables;
    std::vector<Set> m_Sets;
    std::vector<Key> m_Keys;
    std::vector<RowBatch> m_Batches;
    std::vector<RowPage> m_TypePages;       // per record type: its records in number order
    std::vector<RowPage> m_MemberPages;     // per set: one owner's members in set order
    std::vector<OwnersPage> m_OwnersPages;  // per set: members of the owners from one on
    std::vector<KeyPage> m_KeyPages;        // per key: the entries after a value
    KeyPage m_BatchPage;                    // the batch ids after an id, with their records
    // A key search: the KeyFind announced for the next write lock, and the
    // one the lock's round trip made, with its answer, read ahead as the
    // pages are, until the transaction writes or ends (key -1: none).
    struct KeySearch {
        int key = -1;
        std::string value;
    };
    struct KeyAnswer : KeySearch {
        int32_t status = 0;
        KeyRow found, below;
        int32_t belowStatus = 0;
    };
    KeySearch m_Announced;
    KeyAnswer m_Ahead;
};

}  // namespace tavlek::engine::pg
