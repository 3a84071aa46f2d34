/*
 * Runs the steps of the storage core on one SQLite connection, by binding values to prepared
 * statements, stepping them and turning SQLite's result codes into statuses. Open builds the SQL
 * from the dictionary once, so later calls pick a statement by record, set or key index. A
 * transaction starts with BeginRead or LockWrite; a writer first waits its turn in the writer
 * queue, then takes SQLite's own lock, and gives both up in Commit or Rollback. The statements on
 * the table of batch ids are the exception to preparing at open: the table may appear later, or
 * vanish with the transaction that made it, and two flags follow that.
 */
#include "sqlite/backend.h"

#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "sqlite/format.h"
#include "tavlek/engine.h"

namespace tavlek::engine {

namespace {

using Clock = WriterQueue::Clock;

// The whole milliseconds from now to deadline, 0 once it has passed.
int MillisecondsLeft(Clock::time_point deadline) {
    // Rounded up, so that a started millisecond still counts: 2.3 ms left gives 3, and 0 comes
    // back only when the deadline is reached.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// "?first, ?first+1, ..." for count parameters.
std::string Parameters(int first, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        // First 1 and count 3 give "?1, ?2, ?3". The numbers are explicit so that the statements
        // can rely on them when binding.
        text += (i == 0 ? "?" : ", ?") + std::to_string(first + static_cast<int>(i));
    }
    return text;
}

}  // namespace

// Sets *backend only on success; when preparing fails, the new backend is destroyed on return and
// its connection goes with it.
int32_t SqliteBackend::Open(const std::string& path, OpenMode mode, const Dictionary& dictionary,
                            int lockTimeoutMs, std::unique_ptr<RowBackend>* backend) {
    ConnectionHandle connection;
    int32_t status = OpenDatabaseFile(path, mode, dictionary, lockTimeoutMs, &connection);
    if (status != S_OKAY) {
        return status;
    }
    // The constructor is private, so std::make_unique could not reach it. The path goes to the
    // writer queue only in shared mode.
    std::unique_ptr<SqliteBackend> opened(new SqliteBackend(
        std::move(connection), dictionary, lockTimeoutMs, mode == OpenMode::kShared ? path : ""));
    status = opened->PrepareStatements();
    if (status != S_OKAY) {
        return status;
    }
    *backend = std::move(opened);
    return S_OKAY;
}

// Sizes the statement vectors by the dictionary, so that its record, set and key indexes serve as
// subscripts. The handles stay empty until PrepareStatements has run.
SqliteBackend::SqliteBackend(ConnectionHandle connection, const Dictionary& dictionary,
                             int lockTimeoutMs, const std::string& queuePath)
    : m_Connection(std::move(connection)),
      m_Dictionary(dictionary),
      m_Layout(LayoutOf(dictionary)),
      m_LockTimeoutMs(lockTimeoutMs),
      m_Queue(queuePath),
      m_Tables(dictionary.records.size()),
      m_Sets(dictionary.sets.size()),
      m_Keys(dictionary.keys.size()) {}

int32_t SqliteBackend::PrepareStatements() {
    sqlite3* db = m_Connection.get();
    int rc = SQLITE_OK;
    // The first failure stays in rc and turns the later calls into no-ops, so one check at the end
    // covers them and reports the step that failed.
    auto prepare = [&](StatementHandle* statement, const std::string& sql) {
        if (rc == SQLITE_OK) {
            rc = Prepare(db, sql, statement);
        }
    };
    prepare(&m_BeginRead, "BEGIN");
    prepare(&m_BeginWrite, "BEGIN IMMEDIATE");
    // Writes nothing, but as a write statement it takes the write lock.
    prepare(&m_TakeWriteLock, "DELETE FROM meta WHERE 0");
    prepare(&m_Commit, "COMMIT");
    prepare(&m_Rollback, "ROLLBACK");

    std::string highest;
    // The column order built here is a contract with WriteRow, which binds by position: number,
    // data, owner and seq for each member set, then the fields of each key.
    for (size_t r = 0; r < m_Dictionary.records.size(); ++r) {
        const RecordType& type = m_Dictionary.records[r];
        const TypeLayout& layout = m_Layout[r];
        const std::string table = TableName(type);
        std::string columns = "number, data";
        for (int s : layout.memberSets) {
            columns +=
                ", " + OwnerColumn(m_Dictionary.sets[s]) + ", " + SeqColumn(m_Dictionary.sets[s]);
        }
        // A type with one member set and one key of two fields has 2 + 2 + 2 = 6 parameters.
        size_t parameters = 2 + 2 * layout.memberSets.size();
        for (int k : layout.keys) {
            columns += ", " + KeyColumns(m_Dictionary.keys[k]);
            parameters += m_Dictionary.keys[k].offsets.size();
        }
        Table& t = m_Tables[r];
        prepare(&t.insert, "INSERT INTO " + table + "(" + columns + ") VALUES (" +
                               Parameters(1, parameters) + ")");
        prepare(&t.read, "SELECT data FROM " + table + " WHERE number = ?1");
        prepare(&t.next,
                "SELECT number FROM " + table + " WHERE number > ?1 ORDER BY number LIMIT 1");
        prepare(&t.scan, "SELECT " + columns + " FROM " + table + " ORDER BY number");
        // One query answers the highest number of every table, one column per record type in
        // dictionary order. An empty table gives 0 instead of NULL.
        highest += (r == 0 ? "SELECT " : ", ") + std::string("coalesce((SELECT max(number) FROM ") +
                   table + "), 0)";
    }
    prepare(&m_Highest, highest);

    for (size_t s = 0; s < m_Dictionary.sets.size(); ++s) {
        const SetType& set = m_Dictionary.sets[s];
        Set& t = m_Sets[s];
        const std::string table =
            TableName(m_Dictionary.records[m_Dictionary.RecordIndex(set.member)]);
        const std::string owner = OwnerColumn(set), seq = SeqColumn(set);
        // The test for NULL keeps an existing owner from being replaced: the update then changes
        // no row, which Connect sees in the count of changes.
        prepare(&t.connect, "UPDATE " + table + " SET " + owner + " = ?2, " + seq +
                                " = ?3 WHERE number = ?1 AND " + owner + " IS NULL");
        prepare(&t.ownerOf, "SELECT " + owner + " FROM " + table + " WHERE number = ?1");
        prepare(&t.highestSeq,
                "SELECT coalesce(max(" + seq + "), 0) FROM " + table + " WHERE " + owner + " = ?1");
        prepare(&t.first, "SELECT number FROM " + table + " WHERE " + owner + " = ?1 ORDER BY " +
                              seq + " LIMIT 1");
        // The place to go on from is the seq of member ?2. If that row does not exist, the
        // subquery is NULL, the comparison is never true, and the answer is the same as at the end
        // of the set.
        prepare(&t.next, "SELECT number FROM " + table + " WHERE " + owner + " = ?1 AND " + seq +
                             " > (SELECT " + seq + " FROM " + table + " WHERE number = ?2)" +
                             " ORDER BY " + seq + " LIMIT 1");
    }

    for (size_t k = 0; k < m_Dictionary.keys.size(); ++k) {
        const KeyField& key = m_Dictionary.keys[k];
        Key& t = m_Keys[k];
        const size_t n = key.offsets.size();
        const std::string select =
            "SELECT " + KeyColumns(key) + ", number FROM " +
            TableName(m_Dictionary.records[m_Dictionary.RecordIndex(key.record)]);
        // A unique key's entries are its values; a key with duplicates
        // orders equal values by record number.
        const std::string entry = key.unique ? KeyColumns(key) : KeyColumns(key) + ", number";
        // For a key with duplicates the record number is the last parameter, n + 1, where KeyStep
        // binds it.
        const std::string value = Parameters(1, key.unique ? n : n + 1);
        const std::string up = entry;
        // Every column turns to DESC, the record number too, so that walking backward is the exact
        // mirror of walking forward.
        const std::string down =
            key.unique ? KeyColumns(key, " DESC") : KeyColumns(key, " DESC") + ", number DESC";
        // Compares the key's columns alone; among equal values the order then picks the entry with
        // the lowest record number.
        prepare(&t.find, select + " WHERE (" + KeyColumns(key) + ") = (" + Parameters(1, n) +
                             ") ORDER BY " + up + " LIMIT 1");
        // Row values compare from left to right: after (3, 7) come (3, 8) and then (4, 0).
        // Comparing the columns one by one would lose (4, 0).
        prepare(&t.after,
                select + " WHERE (" + entry + ") > (" + value + ") ORDER BY " + up + " LIMIT 1");
        prepare(&t.atOrAfter,
                select + " WHERE (" + entry + ") >= (" + value + ") ORDER BY " + up + " LIMIT 1");
        prepare(&t.before,
                select + " WHERE (" + entry + ") < (" + value + ") ORDER BY " + down + " LIMIT 1");
        prepare(&t.first, select + " ORDER BY " + up + " LIMIT 1");
        prepare(&t.last, select + " ORDER BY " + down + " LIMIT 1");
    }
    // The returned bool is ignored on purpose: a file without the table of batch ids opens
    // normally, and a real failure arrives in rc.
    if (rc == SQLITE_OK) {
        PrepareBatchStatements(&rc);
    }
    return rc == SQLITE_OK ? S_OKAY : FailureStatus(rc, db);
}

// Expects *rc to be SQLITE_OK on entry. False with *rc still SQLITE_OK means that the table was
// not found; false with another code means that preparing failed. Callers must tell the two apart.
bool SqliteBackend::PrepareBatchStatements(int* rc) {
    sqlite3* db = m_Connection.get();
    // m_FindBatch stands for all four statements: while it is set, the others are prepared too.
    if (m_FindBatch) {
        return true;
    }
    // Asked again on each call until the table is found, since another connection may have made it
    // after this one opened the file.
    if (sqlite3_table_column_metadata(db, "main", kBatchTableName, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr) != SQLITE_OK) {
        return false;
    }
    *rc = Prepare(db, "SELECT record FROM batch_ids WHERE id = ?1", &m_FindBatch);
    if (*rc == SQLITE_OK) {
        *rc = Prepare(db, "INSERT INTO batch_ids(id, record, stored) VALUES (?1, ?2, ?3)",
                      &m_KeepBatch);
    }
    if (*rc == SQLITE_OK) {
        *rc = Prepare(db, "DELETE FROM batch_ids WHERE stored < ?1", &m_ForgetBatches);
    }
    if (*rc == SQLITE_OK) {
        *rc = Prepare(db, "SELECT id, record FROM batch_ids WHERE id > ?1 ORDER BY id LIMIT 1",
                      &m_NextBatch);
    }
    if (*rc != SQLITE_OK) {
        // Emptied so that the next call starts over instead of taking a partly prepared group as
        // complete.
        m_FindBatch.reset();
        return false;
    }
    // A table made by the open transaction is not yet sure to stay; Commit sets the flag for it.
    m_BatchTable = !m_BatchTableMade;
    return true;
}

// An id that is not stored is no failure: the answer is S_OKAY with *record 0.
int32_t SqliteBackend::FindBatch(const std::string& id, int64_t* record) {
    *record = 0;
    int rc = SQLITE_OK;
    if (!m_BatchTable) {
        // Under the write lock: the table cannot be made by another meanwhile.
        rc = Exec(m_Connection.get(), kBatchTableSql);
        // Must be set before PrepareBatchStatements runs, which reads it to decide whether the
        // table counts as permanent.
        m_BatchTableMade = rc == SQLITE_OK;
        // If the table is not found even after it was made, rc is still SQLITE_OK; it becomes an
        // error here, so that the empty statement below is not used.
        if (rc == SQLITE_OK && !PrepareBatchStatements(&rc) && rc == SQLITE_OK) {
            rc = SQLITE_ERROR;
        }
        if (rc != SQLITE_OK) {
            return Failed(rc);
        }
    }
    ResetOnExit use(m_FindBatch);
    // SQLITE_STATIC makes SQLite keep the pointer without copying, so id must stay unchanged
    // through the step.
    sqlite3_bind_blob(*use, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    const int32_t status = StepNumber(*use, record);
    return status == S_NOTFOUND ? S_OKAY : status;
}

// Does not prepare its statement: the table and the statement must be there already, as they are
// after LockWrite with a batch id.
int32_t SqliteBackend::KeepBatch(const std::string& id, int64_t record, int64_t storedAt) {
    ResetOnExit use(m_KeepBatch);
    sqlite3_bind_blob(*use, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    sqlite3_bind_int64(*use, 2, record);
    sqlite3_bind_int64(*use, 3, storedAt);
    const int rc = sqlite3_step(*use);
    return rc == SQLITE_DONE ? S_OKAY : Failed(rc);
}

// Removes ids stored strictly before the given time; one stored exactly then stays. Without the
// table *forgotten is left untouched, so the caller sets its starting value.
int32_t SqliteBackend::ForgetBatches(int64_t before, int64_t* forgotten) {
    int rc = SQLITE_OK;
    if (!PrepareBatchStatements(&rc)) {
        return rc == SQLITE_OK ? S_OKAY : Failed(rc);  // a file without batch ids
    }
    ResetOnExit use(m_ForgetBatches);
    sqlite3_bind_int64(*use, 1, before);
    rc = sqlite3_step(*use);
    if (rc != SQLITE_DONE) {
        return Failed(rc);
    }
    *forgotten = sqlite3_changes(m_Connection.get());
    return S_OKAY;
}

// Walks the ids in byte order, strictly after the given one, so passing back the id just received
// continues the walk.
int32_t SqliteBackend::NextBatch(const std::string& after, std::string* id, int64_t* record) {
    int rc = SQLITE_OK;
    if (!PrepareBatchStatements(&rc)) {
        return rc == SQLITE_OK ? S_NOTFOUND : Failed(rc);  // a file without batch ids
    }
    ResetOnExit use(m_NextBatch);
    sqlite3_bind_blob(*use, 1, after.data(), static_cast<int>(after.size()), SQLITE_STATIC);
    rc = sqlite3_step(*use);
    if (rc != SQLITE_ROW) {
        return rc == SQLITE_DONE ? S_NOTFOUND : Failed(rc);
    }
    // SQLite would convert a value of another type silently, so the types are checked before the
    // values are read.
    if (sqlite3_column_type(*use, 0) != SQLITE_BLOB ||
        sqlite3_column_type(*use, 1) != SQLITE_INTEGER) {
        return S_STORAGE;  // a damaged table
    }
    const void* bytes = sqlite3_column_blob(*use, 0);
    // Copied, because the column's memory is valid only until the statement is stepped again or
    // reset.
    id->assign(static_cast<const char*>(bytes), static_cast<size_t>(sqlite3_column_bytes(*use, 0)));
    *record = sqlite3_column_int64(*use, 1);
    return S_OKAY;
}

// SQLite is in autocommit mode exactly when no transaction is open. Some errors, such as a full
// disk, can make it roll back by itself. The answer is also true before a transaction begins, so
// it tells of a loss only after one was started.
bool SqliteBackend::TransactionLost() const {
    return sqlite3_get_autocommit(m_Connection.get()) != 0;
}

std::string SqliteBackend::FailureText() const {
    return sqlite3_errmsg(m_Connection.get());
}

// A plain BEGIN is deferred in SQLite: the snapshot is fixed by the first read that follows, not
// by this step.
int32_t SqliteBackend::BeginRead() {
    ResetOnExit use(m_BeginRead);
    int rc = sqlite3_step(*use);
    return rc == SQLITE_DONE ? S_OKAY : Failed(rc);
}

int32_t SqliteBackend::BeginWriter(Clock::time_point deadline) {
    // SQLite's busy handler waits for a writer outside the queue (or for
    // one the queue could not order) until the deadline.
    const int left = MillisecondsLeft(deadline);
    // With a bound of 5000 ms and 1200 ms spent in the queue, SQLite may wait 3800 ms. With
    // nothing left, the timeout of 0 turns its busy handler off and the lock is tried once.
    if (left != m_LockTimeoutMs) {
        sqlite3_busy_timeout(m_Connection.get(), left);
    }
    int rc;
    {
        ResetOnExit use(m_BeginWrite);
        rc = sqlite3_step(*use);
    }
    if (left != m_LockTimeoutMs) {
        // Puts the full bound back, since the timeout belongs to the connection and would shorten
        // the waits of later statements.
        sqlite3_busy_timeout(m_Connection.get(), m_LockTimeoutMs);
    }
    return rc == SQLITE_DONE ? S_OKAY : Failed(rc);
}

int32_t SqliteBackend::UpgradeToWriter(Clock::time_point deadline) {
    // SQLite gives a reader the write lock only when no other writer holds
    // it (else BUSY, without waiting) and only when its snapshot is still the
    // newest (else BUSY_SNAPSHOT, which no wait can mend). The attempt
    // changes nothing, so it is repeated until the lock's bound.
    for (;;) {
        int rc;
        {
            ResetOnExit use(m_TakeWriteLock);
            rc = sqlite3_step(*use);
        }
        if (rc == SQLITE_DONE) {
            return S_OKAY;
        }
        // Must come before the test for BUSY below, whose low byte this code shares; otherwise a
        // stale snapshot would be retried until the deadline. Telling them apart needs the
        // connection's extended result codes.
        if (rc == SQLITE_BUSY_SNAPSHOT) {
            return S_STALE;
        }
        if ((rc & 0xFF) != SQLITE_BUSY) {
            return Failed(rc);
        }
        // The deadline is checked after an attempt, so even a bound of 0 gets one try. With 3 ms
        // left the sleep is 3 ms, followed by a last attempt.
        const int left = MillisecondsLeft(deadline);
        if (left <= 0) {
            return S_TIMEOUT;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(left < 5 ? left : 5));
    }
}

// On success the place in the queue and the write lock are both held until Commit or Rollback.
int32_t SqliteBackend::LockWrite(bool snapshotOpen, std::vector<int64_t>* highest,
                                 const std::string* batchId, int64_t* batchRecord) {
    // One bound for the wait in the queue and the wait for SQLite's lock.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(m_LockTimeoutMs);
    int32_t status = m_Queue.Enter(deadline);
    if (status == S_OKAY) {
        status = snapshotOpen ? UpgradeToWriter(deadline) : BeginWriter(deadline);
    }
    // Leaves the queue even when Enter itself failed. There is no rollback here: after a stale or
    // timed-out upgrade the read transaction is still open, and ending it is up to the caller.
    if (status != S_OKAY) {
        m_Queue.Leave();
        return status;
    }
    // Read after the lock is taken, when no other writer can add rows, so the numbers above these
    // stay free for this transaction.
    ResetOnExit use(m_Highest);
    const int rc = sqlite3_step(*use);
    if (rc != SQLITE_ROW) {
        // The lock is had but not the numbers: nothing of the transaction
        // can go on.
        Rollback();
        return Failed(rc);
    }
    // The caller brings the vector sized to the record types; the columns come in the same order.
    for (size_t t = 0; t < highest->size(); ++t) {
        (*highest)[t] = sqlite3_column_int64(*use, static_cast<int>(t));
    }
    // Looked up under the lock, so that no other writer can store the same id between this search
    // and the commit.
    if (batchId != nullptr) {
        status = FindBatch(*batchId, batchRecord);
        if (status != S_OKAY) {
            Rollback();
            return status;
        }
    }
    return S_OKAY;
}

int32_t SqliteBackend::Commit() {
    ResetOnExit use(m_Commit);
    const int rc = sqlite3_step(*use);
    if (rc != SQLITE_DONE) {
        return Failed(rc);  // the core rolls back, which leaves the queue
    }
    // Left after the commit, when SQLite's lock is free for the next writer in the queue.
    m_Queue.Leave();
    m_BatchTable = m_BatchTable || m_BatchTableMade;
    m_BatchTableMade = false;
    return S_OKAY;
}

// Also works when SQLite has already ended the transaction: the batch state is still put back and
// the queue still left.
void SqliteBackend::Rollback() {
    if (m_BatchTableMade && !m_BatchTable) {
        // The table goes with the transaction that made it.
        m_FindBatch.reset();
        m_KeepBatch.reset();
        m_NextBatch.reset();
        m_ForgetBatches.reset();
    }
    m_BatchTableMade = false;
    // ROLLBACK fails when no transaction is open, so it is skipped in that case.
    if (!sqlite3_get_autocommit(m_Connection.get())) {
        ResetOnExit use(m_Rollback);
        sqlite3_step(*use);
    }
    m_Queue.Leave();
}

// The second parameter is unused, since the step reports a refused key at once in either case.
int32_t SqliteBackend::WriteRow(const NewRow& row, bool) {
    const TypeLayout& layout = m_Layout[row.type];
    ResetOnExit use(m_Tables[row.type].insert);
    sqlite3_stmt* insert = *use;
    // The number left NULL is SQLite's next rowid, the highest + 1, which is
    // the number the core gives under the write lock: found by a step to the
    // table's end instead of a search for the number. Checked below.
    int parameter = 1;
    sqlite3_bind_null(insert, parameter++);
    sqlite3_bind_blob(insert, parameter++, row.data,
                      static_cast<int>(m_Dictionary.records[row.type].size), SQLITE_STATIC);
    for (size_t i = 0; i < layout.memberSets.size(); ++i) {
        // Owner 0 is stored as NULL, not as 0: Connect fills only a NULL owner, and OwnerOf reads
        // NULL as no owner.
        if (row.owner[i] != 0) {
            sqlite3_bind_int64(insert, parameter++, row.owner[i]);
            sqlite3_bind_int64(insert, parameter++, row.seq[i]);
        } else {
            sqlite3_bind_null(insert, parameter++);
            sqlite3_bind_null(insert, parameter++);
        }
    }
    for (int k : layout.keys) {
        for (uint32_t offset : m_Dictionary.keys[k].offsets) {
            sqlite3_bind_int(insert, parameter++, RecordField(row.data, offset));
        }
    }
    const int rc = sqlite3_step(insert);
    if (rc != SQLITE_DONE) {
        // A value refused by a unique key gets its own status, apart from failures of the storage.
        return rc == SQLITE_CONSTRAINT_UNIQUE ? S_DUPLICATE : Failed(rc);
    }
    // If 41 is the table's highest number, SQLite gives 42, and row.number has to be 42 as well.
    if (sqlite3_last_insert_rowid(m_Connection.get()) != row.number) {
        // A damaged table: the row went in under another number, and only
        // the whole transaction can take it back.
        Rollback();
        return S_STORAGE;
    }
    return S_OKAY;
}

int32_t SqliteBackend::Connect(int set, int64_t member, int64_t owner, int64_t seq) {
    const Set& s = m_Sets[set];
    int rc;
    {
        ResetOnExit use(s.connect);
        sqlite3_bind_int64(*use, 1, member);
        sqlite3_bind_int64(*use, 2, owner);
        sqlite3_bind_int64(*use, 3, seq);
        rc = sqlite3_step(*use);
    }
    if (rc != SQLITE_DONE) {
        return Failed(rc);
    }
    if (sqlite3_changes(m_Connection.get()) == 1) {
        return S_OKAY;
    }
    // No row changed for one of two reasons, and OwnerOf tells which: an owner is found when the
    // member is already connected, and S_NOTFOUND comes back when there is no such member.
    int64_t current = 0;
    const int32_t status = OwnerOf(set, member, &current);
    return status == S_OKAY ? S_ISCONNECTED : status;
}

// The caller binds the parameters first. *number is written only on S_OKAY.
int32_t SqliteBackend::StepNumber(sqlite3_stmt* statement, int64_t* number) {
    const int rc = sqlite3_step(statement);
    if (rc != SQLITE_ROW) {
        return rc == SQLITE_DONE ? S_NOTFOUND : Failed(rc);
    }
    // An unconnected member has a row with a NULL owner, so it gets the same answer as a missing
    // row.
    if (sqlite3_column_type(statement, 0) == SQLITE_NULL) {
        return S_NOTFOUND;
    }
    *number = sqlite3_column_int64(statement, 0);
    return S_OKAY;
}

int32_t SqliteBackend::ReadRow(int type, int64_t number, std::string* data) {
    ResetOnExit use(m_Tables[type].read);
    sqlite3_bind_int64(*use, 1, number);
    const int rc = sqlite3_step(*use);
    if (rc != SQLITE_ROW) {
        return rc == SQLITE_DONE ? S_NOTFOUND : Failed(rc);
    }
    const void* bytes = sqlite3_column_blob(*use, 0);
    const int length = sqlite3_column_bytes(*use, 0);
    // SQLite gives a null pointer for a blob of length zero, which assign must not receive; the
    // record's data then becomes empty.
    data->assign(bytes != nullptr ? static_cast<const char*>(bytes) : "",
                 bytes != nullptr ? static_cast<size_t>(length) : 0);
    return S_OKAY;
}

// Fills in the number alone, as FirstMember and NextMember do; the data takes a call of ReadRow.
int32_t SqliteBackend::NextRow(int type, int64_t after, FoundRow* found) {
    ResetOnExit use(m_Tables[type].next);
    sqlite3_bind_int64(*use, 1, after);
    return StepNumber(*use, &found->number);
}

// The query is an aggregate and answers one row even for an owner without members, with 0, so a
// missing row is a failure and not S_NOTFOUND.
int32_t SqliteBackend::HighestSeq(int set, int64_t owner, int64_t* seq) {
    ResetOnExit use(m_Sets[set].highestSeq);
    sqlite3_bind_int64(*use, 1, owner);
    const int rc = sqlite3_step(*use);
    if (rc != SQLITE_ROW) {
        return Failed(rc);
    }
    *seq = sqlite3_column_int64(*use, 0);
    return S_OKAY;
}

int32_t SqliteBackend::FirstMember(int set, int64_t owner, FoundRow* member) {
    ResetOnExit use(m_Sets[set].first);
    sqlite3_bind_int64(*use, 1, owner);
    return StepNumber(*use, &member->number);
}

int32_t SqliteBackend::NextMember(int set, int64_t owner, int64_t after, FoundRow* member) {
    ResetOnExit use(m_Sets[set].next);
    sqlite3_bind_int64(*use, 1, owner);
    sqlite3_bind_int64(*use, 2, after);
    return StepNumber(*use, &member->number);
}

int32_t SqliteBackend::OwnerOf(int set, int64_t member, int64_t* owner) {
    ResetOnExit use(m_Sets[set].ownerOf);
    sqlite3_bind_int64(*use, 1, member);
    return StepNumber(*use, owner);
}

// Field i takes bytes 2i and 2i + 1. With three fields and a length of 2, the first is decoded and
// the others become -32768, so a forward step starts at the lowest entry with that first field. An
// odd last byte is ignored.
void SqliteBackend::BindKeyValue(sqlite3_stmt* statement, const KeyField& field,
                                 const unsigned char* value, size_t length) {
    for (size_t i = 0; i < field.offsets.size(); ++i) {
        // A shorter value binds its missing fields as the lowest.
        const int16_t part = 2 * i + 1 < length ? DecodeKeyField(value + 2 * i) : INT16_MIN;
        sqlite3_bind_int(statement, static_cast<int>(i) + 1, part);
    }
}

int32_t SqliteBackend::StepKey(sqlite3_stmt* statement, const KeyField& field, KeyRow* found) {
    const int rc = sqlite3_step(statement);
    if (rc != SQLITE_ROW) {
        return rc == SQLITE_DONE ? S_NOTFOUND : Failed(rc);
    }
    const int n = static_cast<int>(field.offsets.size());
    for (int i = 0; i < n; ++i) {
        const int64_t part = sqlite3_column_int64(statement, i);
        // Checked before the cast, which would wrap: 40000 would turn into -25536 and pass for
        // another key value.
        if (part < INT16_MIN || part > INT16_MAX) {
            return S_STORAGE;  // a damaged file
        }
        EncodeKeyField(static_cast<int16_t>(part), found->value + 2 * i);
    }
    // The full length of the key, even when the value searched for was shorter.
    found->length = 2 * static_cast<size_t>(n);
    found->row.number = sqlite3_column_int64(statement, n);
    return S_OKAY;
}

// Leaves the two unnamed parameters for the entry below untouched; this backend does not bring it.
int32_t SqliteBackend::KeyFind(int key, const unsigned char* value, size_t length, KeyRow* found,
                               KeyRow*, int32_t*) {
    const KeyField& field = m_Dictionary.keys[key];
    ResetOnExit use(m_Keys[key].find);
    BindKeyValue(*use, field, value, length);
    return StepKey(*use, field, found);
}

int32_t SqliteBackend::KeyStep(int key, const unsigned char* value, size_t length, int64_t number,
                               bool forward, KeyRow* found) {
    const KeyField& field = m_Dictionary.keys[key];
    const Key& k = m_Keys[key];
    // Number 0 stands before the value's first entry. With duplicates 3 and 9 of one value, a
    // forward step from 0 finds 3, from 3 finds 9, and from 9 goes on to the next value. A unique
    // key does not compare numbers, so there 0 needs the statement that includes the value itself.
    const StatementHandle& statement =
        !forward ? k.before : (number == 0 && field.unique ? k.atOrAfter : k.after);
    ResetOnExit use(statement);
    BindKeyValue(*use, field, value, length);
    // The statements of a unique key have no parameter for the number.
    if (!field.unique) {
        sqlite3_bind_int64(*use, static_cast<int>(field.offsets.size()) + 1, number);
    }
    return StepKey(*use, field, found);
}

// Needs no values bound; a table without records answers S_NOTFOUND.
int32_t SqliteBackend::KeyEnd(int key, bool last, KeyRow* found) {
    ResetOnExit use(last ? m_Keys[key].last : m_Keys[key].first);
    return StepKey(*use, m_Dictionary.keys[key], found);
}

}  // namespace tavlek::engine
