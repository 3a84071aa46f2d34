/*
 * Keeps the rows of a database on a PostgreSQL server and sends statements in groups, so that one
 * wait at a Sync answers several of them. New records gather in a batch per type and go out ahead
 * of the next read or the commit, so a transaction sees its own writes. Inside a transaction,
 * walks are served from pages of rows read ahead, which every write and every start or end of a
 * transaction throws away. After a failure in a transaction the backend refuses further work until
 * Rollback. A commit whose answer is lost is looked up over a new connection.
 */
#include "pg/backend.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "pg/commit_outcome.h"
#include "pg/format.h"
#include "tavlek/engine.h"
#include "tavlek/error.h"
#include "tavlek/settings.h"

namespace tavlek::engine::pg {

namespace {

// Records gathered beyond this many bytes are sent without waiting.
constexpr size_t kBatchBytes = 8 << 20;

}  // namespace

// *backend is set only once the connection stands and all statements are prepared; on an earlier
// failure the half-built backend is destroyed here and its connection with it.
int32_t PgBackend::Open(const ServerAddress& address, OpenMode mode, const Dictionary& dictionary,
                        int lockTimeoutMs, std::unique_ptr<RowBackend>* backend) {
    std::unique_ptr<Connection> connection;
    int32_t status = ConnectToDatabase(address, mode, dictionary, lockTimeoutMs, &connection);
    if (status != S_OKAY) {
        return status;
    }
    std::unique_ptr<PgBackend> opened(
        new PgBackend(address, std::move(connection), mode, dictionary, lockTimeoutMs));
    status = opened->PrepareStatements();
    if (status != S_OKAY) {
        return status;
    }
    *backend = std::move(opened);
    return S_OKAY;
}

// The vectors for types, sets and keys are sized from the dictionary and indexed by position in
// it, not by the numbers that the dictionary gives.
PgBackend::PgBackend(const ServerAddress& address, std::unique_ptr<Connection> connection,
                     OpenMode mode, const Dictionary& dictionary, int lockTimeoutMs)
    : m_Address(address),
      m_Connection(std::move(connection)),
      m_ReadOnly(mode == OpenMode::kReadOnly),
      m_Dictionary(dictionary),
      m_Layout(LayoutOf(dictionary)),
      m_LockTimeoutMs(lockTimeoutMs),
      m_Tables(dictionary.records.size()),
      m_Sets(dictionary.sets.size()),
      m_Keys(dictionary.keys.size()),
      m_TypePages(dictionary.records.size()),
      m_MemberPages(dictionary.sets.size()),
      m_OwnersPages(dictionary.sets.size()),
      m_KeyPages(dictionary.keys.size()) {
    // Batch t, table t and layout t all belong to record type t; QueueBatches and WriteRow rely on
    // this order.
    for (size_t t = 0; t < dictionary.records.size(); ++t) {
        m_Batches.emplace_back(m_Dictionary, m_Layout[t], dictionary.records[t].size);
    }
}

// Ends a transaction still open, so that its locks do not outlive the backend; unsent records are
// dropped with it.
PgBackend::~PgBackend() {
    Rollback();
}

bool PgBackend::TransactionLost() const {
    return m_Failed || m_Connection->Lost();
}

std::string PgBackend::FailureText() const {
    return "the server did not answer the check";
}

// Decides how far a failure reaches. PostgreSQL refuses every later statement of a failed
// transaction, so inside one m_Failed is set and holds until Rollback. Outside one, only a lost
// connection sets it, and the next statement may still succeed. The answer is S_STORAGE either
// way.
int32_t PgBackend::Failed(Failure failure) {
    if (failure == Failure::kLost || m_Began) {
        m_Failed = true;
    }
    return S_STORAGE;
}

// Sends one insertMany for each type that has gathered records and waits for nothing. A failure of
// these inserts shows only at the next Sync, in whichever call makes it.
void PgBackend::QueueBatches() {
    for (size_t t = 0; t < m_Batches.size(); ++t) {
        RowBatch& batch = m_Batches[t];
        if (batch.Count() == 0) {
            continue;
        }
        Params params;
        batch.Bind(&params);
        m_Connection->Send(m_Tables[t].insertMany, params);
        batch.Clear();
    }
}

void PgBackend::ClearBatches() {
    for (RowBatch& batch : m_Batches) {
        batch.Clear();
    }
}

// Gathered records go first, on the same connection, so the statement sees them. A statement sent
// with true is one whose rows Sync hands back. An answer without rows counts as a failure even
// when Sync reports none.
int32_t PgBackend::Read(const Statement& statement, const Params& params, Rows* rows) {
    if (m_Failed || m_Connection->Lost()) {
        return S_STORAGE;
    }
    QueueBatches();
    m_Connection->Send(statement, params, true);
    const Failure failure = m_Connection->Sync(rows);
    return failure == Failure::kNone && *rows ? S_OKAY : Failed(failure);
}

// Only sends the begin; its outcome arrives with the first Sync that follows. From m_Began on,
// walks may read ahead into pages.
int32_t PgBackend::BeginRead() {
    ClearPages();
    if (m_Connection->Lost()) {
        return S_STORAGE;
    }
    m_Connection->Send(m_Begin);
    m_Began = true;
    return S_OKAY;
}

// Keeps one search at a time: a later announcement replaces an earlier one. Nothing is sent until
// the next LockWrite.
void PgBackend::AnnounceKeyFind(int key, const unsigned char* value, size_t length) {
    m_Announced.key = key;
    m_Announced.value.assign(reinterpret_cast<const char*>(value), length);
}

// Takes the write lock and fetches what a writer needs first, all with one Sync: the highest
// record numbers, the transaction id, the record of a batch id and an announced key search.
// snapshotOpen tells that this transaction has read already. A refused lock leaves such a
// transaction usable and otherwise ends the one begun here.
int32_t PgBackend::LockWrite(bool snapshotOpen, std::vector<int64_t>* highest,
                             const std::string* batchId, int64_t* batchRecord) {
    // An announced search goes with this attempt at the lock only.
    const KeySearch search = std::exchange(m_Announced, KeySearch{});
    ClearPages();
    if (m_Failed || m_Connection->Lost()) {
        return S_STORAGE;
    }
    const bool makeBatchTable = batchId != nullptr && !m_BatchTable;
    // A transaction that has read already keeps its snapshot: a refused
    // attempt goes back to the savepoint, so that it can read on or try again.
    m_Connection->Send(snapshotOpen ? m_Savepoint : m_Begin);
    // Set before the server has answered, so that a Rollback after a failure on the way still ends
    // the transaction.
    m_Began = true;
    m_Connection->Send(m_Lock);
    if (!m_BumpPrepared) {
        // Preparing an UPDATE locks its table, which a writer holds: so it
        // is prepared once the lock is this connection's.
        m_Bump = m_Connection->Prepare("UPDATE writer SET generation = generation + 1");
    }
    m_Connection->Send(m_Bump);
    if (snapshotOpen) {
        m_Connection->Send(m_Release);
    }
    if (makeBatchTable) {
        // Under the write lock; the statements on it are prepared anew,
        // since the table goes if this transaction does not commit.
        m_Connection->SendText(kBatchTableSql);
        PrepareBatchStatements();
    }
    Params batch;
    if (batchId != nullptr) {
        batch.Bytes(batchId->data(), batchId->size());
    }
    m_Connection->Send(batchId != nullptr ? m_HighestAndBatch : m_Highest, batch, true);
    // The search runs after the lock, in the lock's snapshot: what it finds
    // stays true until this transaction writes.
    const bool searching = search.key >= 0;
    Params value;
    if (searching) {
        m_Connection->Send(m_Keys[search.key].find,
                           value.Bytes(search.value.data(), search.value.size()), true);
    }
    // The answers arrive in the order sent: the highest numbers in kept[0], the search, if there
    // was one, in kept[1].
    Rows kept[2];
    const Failure failure = m_Connection->Sync(kept, searching ? 2 : 1);
    const Rows& rows = kept[0];
    const int types = static_cast<int>(highest->size());
    if (failure == Failure::kNone && rows && rows.Count() == 1 && (!searching || kept[1])) {
        m_BumpPrepared = true;
        // The columns are the highest number of each type, then the transaction id, then the
        // batch's record. With 3 types those are columns 0 to 2, column 3 and column 4, so highest
        // must come in with one element per type.
        for (int t = 0; t < types; ++t) {
            (*highest)[t] = rows.Int64(0, t);
        }
        m_TransactionId = rows.Int64(0, types);
        // Only a note that the table was made in this transaction. Commit turns it into
        // m_BatchTable and Rollback drops it, because a rollback undoes the table too.
        m_BatchTableMade = makeBatchTable;
        // NULL means that this batch id has no kept record, which the caller sees as 0.
        if (batchId != nullptr) {
            *batchRecord = rows.IsNull(0, types + 1) ? 0 : rows.Int64(0, types + 1);
        }
        if (searching) {
            // The cast copies only the key and value of the search into m_Ahead; the result fields
            // are filled by KeyFound on the next lines.
            static_cast<KeySearch&>(m_Ahead) = search;
            m_Ahead.status =
                KeyFound(kept[1], &m_Ahead.found, &m_Ahead.below, &m_Ahead.belowStatus);
        }
        return S_OKAY;
    }
    // kNone gets here when the server reported no failure but the expected rows are missing. The
    // state is then unknown, so it is treated as a lost connection.
    if (failure == Failure::kLost || failure == Failure::kNone) {
        return Failed(Failure::kLost);
    }
    // The statements after the lock ran only when it was granted.
    m_BumpPrepared = m_BumpPrepared || failure != Failure::kLockTimeout;
    m_Connection->Send(snapshotOpen ? m_RollbackTo : m_Rollback);
    if (m_Connection->Sync() != Failure::kNone) {
        return Failed(Failure::kLost);
    }
    // After going back to the savepoint the reading transaction is still open; after a full
    // rollback none is.
    m_Began = snapshotOpen;
    return failure == Failure::kLockTimeout     ? S_TIMEOUT
           : failure == Failure::kSerialization ? S_STALE
                                                : S_STORAGE;
}

// Only remembers the batch. Commit inserts it in the same transaction as the records, so the id is
// kept exactly when they are.
int32_t PgBackend::KeepBatch(const std::string& id, int64_t record, int64_t storedAt) {
    m_KeepBatch = true;
    m_BatchId = id;
    m_BatchRecord = record;
    m_BatchStoredAt = storedAt;
    return S_OKAY;
}

// Without a batch table nothing is sent and *forgotten keeps the caller's value.
int32_t PgBackend::ForgetBatches(int64_t before, int64_t* forgotten) {
    if (!m_BatchTable) {
        return S_OKAY;  // a schema without batch ids
    }
    ClearPages();
    Params params;
    Rows rows;
    const int32_t status = Read(m_ForgetBatches, params.Int64(before), &rows);
    if (status == S_OKAY) {
        *forgotten = rows.Changed();
    }
    return status;
}

// Sends the remaining records, the batch id and the commit, then waits once. The order matters:
// whatever followed the commit would fall outside the transaction. When the server answers with a
// failure, the transaction's fields stay set until Rollback clears them.
int32_t PgBackend::Commit() {
    ClearPages();
    if (m_Failed || m_Connection->Lost()) {
        return S_STORAGE;
    }
    QueueBatches();
    if (m_KeepBatch) {
        Params params;
        m_Connection->Send(m_InsertBatch, params.Bytes(m_BatchId.data(), m_BatchId.size())
                                              .Int64(m_BatchRecord)
                                              .Int64(m_BatchStoredAt));
    }
    m_Connection->Send(m_Commit);
    const Failure failure = m_Connection->Sync();
    if (failure == Failure::kNone) {
        m_Began = false;
        m_BatchTable = m_BatchTable || m_BatchTableMade;
        m_BatchTableMade = false;
        m_KeepBatch = false;
        m_TransactionId = 0;
        return S_OKAY;
    }
    // The server answered with a failure, or nothing was write-locked: the
    // commit did not happen. A lost answer is asked about.
    return failure == Failure::kLost && m_TransactionId != 0 ? AskCommitOutcome() : S_STORAGE;
}

// Finds out whether a commit took place when its answer was lost. It connects anew until the
// server gives a final state or the deadline passes: S_CONFIRMED for committed, S_STORAGE for
// aborted, S_UNKNOWN when it cannot be told. The new connection replaces the lost one only when
// there is a definite outcome.
int32_t PgBackend::AskCommitOutcome() {
    using Clock = std::chrono::steady_clock;
    // The transaction id, server start and batch id are copied out first, because the fields are
    // cleared below and the old connection may be replaced.
    const std::string transaction = std::to_string(m_TransactionId);
    const std::string serverStart = m_Connection->ServerStart();
    const std::optional<std::string> batchId =
        m_KeepBatch ? std::optional<std::string>(m_BatchId) : std::nullopt;
    m_Began = false;
    m_KeepBatch = false;
    m_BatchTableMade = false;
    m_TransactionId = 0;
    std::chrono::milliseconds bound;
    try {
        bound = ServerTimeout();
    } catch (const Error&) {
        return S_UNKNOWN;  // the open checked it: not reached
    }
    // Each connect is bounded by the server timeout too, so the whole
    // question takes at most about twice that.
    const Clock::time_point deadline = Clock::now() + bound;
    const auto pause = [&](std::chrono::milliseconds wait) {
        // Never sleeps past the deadline: with 120 ms left, a wait of 200 ms becomes 120. A
        // negative rest returns at once.
        std::this_thread::sleep_for(std::min<Clock::duration>(wait, deadline - Clock::now()));
    };
    for (;;) {
        std::unique_ptr<Connection> connection;
        const OpenMode mode = m_ReadOnly ? OpenMode::kReadOnly : OpenMode::kShared;
        if (ConnectToDatabase(m_Address, mode, m_Dictionary, m_LockTimeoutMs, &connection) ==
            S_OKAY) {
            // Another server, or this one restarted: the number alone may
            // not name the transaction there (pg/commit_outcome.h).
            if (connection->ServerStart() != serverStart) {
                // An empty outcome means that this server could not settle the question; the loop
                // then waits and connects again until the deadline.
                const std::optional<int32_t> outcome = OutcomeOnAnotherServer(
                    connection.get(), transaction, batchId ? &*batchId : nullptr);
                if (outcome) {
                    Adopt(std::move(connection));
                    return *outcome;
                }
            } else {
                // pg_xact_status answers "committed", "aborted", "in progress", or NULL for a
                // transaction too old for the server to know. NULL is read as an empty state below
                // and ends in S_UNKNOWN.
                const Statement ask = connection->Prepare("SELECT pg_xact_status($1::text::xid8)");
                for (;;) {
                    Params params;
                    connection->Send(ask, params.Text(transaction), true);
                    Rows rows;
                    if (connection->Sync(&rows) != Failure::kNone || !rows || rows.Count() != 1) {
                        break;  // lost again: connect anew
                    }
                    const std::string_view state = rows.IsNull(0, 0) ? "" : rows.Bytes(0, 0);
                    if (state == "committed" && !CommitsReachedStandbys(connection.get())) {
                        break;  // lost, or a standby holds the commit: connect anew
                    }
                    if (state == "committed" || state == "aborted") {
                        Adopt(std::move(connection));
                        return state == "committed" ? S_CONFIRMED : S_STORAGE;
                    }
                    // "in progress": the old session still ends its commit. No
                    // answer: the server no longer knows the transaction.
                    if (state != "in progress" || Clock::now() >= deadline) {
                        return S_UNKNOWN;
                    }
                    // The same connection is asked again after a short wait, since the old session
                    // may finish at any moment. Only a lost connection or an unconfirmed standby
                    // leads back to the outer loop.
                    pause(std::chrono::milliseconds(50));
                }
            }
        }
        if (Clock::now() >= deadline) {
            return S_UNKNOWN;
        }
        pause(std::chrono::milliseconds(200));
    }
}

// Prepared statements belong to one session, so all of them are prepared again here. The
// generation update is left to the next LockWrite, which must hold the lock first.
void PgBackend::Adopt(std::unique_ptr<Connection> connection) {
    m_Connection = std::move(connection);
    m_BumpPrepared = false;
    m_Failed = false;
    // Where the statements cannot be prepared, every later statement fails
    // and answers S_STORAGE.
    PrepareStatements();
}

// Brings the backend back to the state outside a transaction, also after a failure. Records not
// yet sent are discarded, and on a lost connection nothing is sent. Clearing m_Failed does not
// hide such a loss, because later calls ask the connection itself.
void PgBackend::Rollback() {
    ClearPages();
    ClearBatches();
    m_KeepBatch = false;
    m_BatchTableMade = false;
    m_TransactionId = 0;
    if (m_Began && !m_Connection->Lost()) {
        m_Connection->Send(m_Rollback);
        m_Connection->Sync();
    }
    m_Began = false;
    m_Failed = false;
}

// Without answerNow, S_OKAY means only that the record is gathered; a failure to insert it shows
// at a later Sync. With answerNow the record is inserted alone and the answer awaited.
int32_t PgBackend::WriteRow(const NewRow& row, bool answerNow) {
    ClearPages();
    RowBatch& batch = m_Batches[row.type];
    if (!answerNow) {
        batch.Add(row);
        // The limit of 8 << 20 is 8388608 bytes. It is checked after adding, so a batch may pass
        // it by one record before it is sent.
        if (batch.Bytes() > kBatchBytes) {
            QueueBatches();
        }
        return S_OKAY;
    }
    // A unique key may refuse the record: the answer is needed now.
    const TypeLayout& layout = m_Layout[row.type];
    Params params;
    params.Int64(row.number).Bytes(row.data, m_Dictionary.records[row.type].size);
    // The parameters follow the columns of insertOne: number, data, two for each set the type is a
    // member of, then one for each key. The set pairs are NULL because a new record is not
    // connected yet. One member set and two keys make 2 + 2 + 2 = 6 parameters.
    for (size_t i = 0; i < layout.memberSets.size(); ++i) {
        params.Null().Null();
    }
    // Each key has its own slot of kMaxKeyBytes (32), so encoding one value leaves the earlier
    // ones intact until the statement is sent.
    std::vector<unsigned char> values(layout.keys.size() * kMaxKeyBytes);
    for (size_t i = 0; i < layout.keys.size(); ++i) {
        unsigned char* value = values.data() + i * kMaxKeyBytes;
        params.Bytes(value, EncodeRecordKey(m_Dictionary.keys[layout.keys[i]], row.data, value));
    }
    Rows rows;
    const int32_t status = Read(m_Tables[row.type].insertOne, params, &rows);
    if (status != S_OKAY) {
        return status;
    }
    // No row comes back when a unique key refused the record. That is an ordinary answer and not a
    // failed statement, so the transaction can go on.
    return rows.Count() == 0 ? S_DUPLICATE : S_OKAY;
}

// The number of changed rows is the answer: the update takes effect on one row or on none, and
// none is reported as S_ISCONNECTED.
int32_t PgBackend::Connect(int set, int64_t member, int64_t owner, int64_t seq) {
    ClearPages();
    Params params;
    Rows rows;
    const int32_t status =
        Read(m_Sets[set].connect, params.Int64(member).Int64(owner).Int64(seq), &rows);
    if (status != S_OKAY) {
        return status;
    }
    return rows.Changed() == 1 ? S_OKAY : S_ISCONNECTED;
}

// Turns an empty result into S_NOTFOUND; the callers read row 0 without checking the count again.
int32_t PgBackend::ReadFirst(const Statement& statement, const Params& params, Rows* rows) {
    const int32_t status = Read(statement, params, rows);
    return status == S_OKAY && rows->Count() == 0 ? S_NOTFOUND : status;
}

// Expects a statement whose first two columns are the record number and the data.
int32_t PgBackend::ReadFound(const Statement& statement, const Params& params, FoundRow* found) {
    Rows rows;
    const int32_t status = ReadFirst(statement, params, &rows);
    if (status == S_OKAY) {
        found->number = rows.Int64(0, 0);
        found->data = rows.Bytes(0, 1);
        found->hasData = true;
    }
    return status;
}

// Steps through the kept batch ids in order, from the one after the given id. Outside a
// transaction it reads one row a call, since rows read ahead could be changed by others in
// between. Inside one it fills a page from after and answers from it until the page no longer
// holds the next id.
int32_t PgBackend::NextBatch(const std::string& after, std::string* id, int64_t* record) {
    if (!m_BatchTable) {
        return S_NOTFOUND;  // a schema without batch ids
    }
    Params params;
    Rows rows;
    if (!m_Began) {
        const int32_t status =
            ReadFirst(m_NextBatch, params.Bytes(after.data(), after.size()), &rows);
        if (status == S_OKAY) {
            *id = rows.Bytes(0, 0);
            *record = rows.Int64(0, 1);
        }
        return status;
    }
    FoundRow found;
    int32_t held = m_BatchPage.After(after, id, &found);
    if (held == RowPage::kNotHeld) {
        const int32_t status =
            Read(m_NextBatchPage,
                 params.Bytes(after.data(), after.size()).Int64(m_BatchPage.Limit()), &rows);
        if (status != S_OKAY) {
            return status;
        }
        m_BatchPage.Fill(after, rows);
        held = m_BatchPage.After(after, id, &found);
    }
    if (held == S_OKAY) {
        *record = found.number;
    }
    return held;
}

int32_t PgBackend::ReadRow(int type, int64_t number, std::string* data) {
    // A record read ahead in a walk (one just walked past, made current
    // again) is in a page.
    if (m_Began) {
        FoundRow found;
        bool held = m_TypePages[type].Find(number, &found) == S_OKAY;
        // Besides the page of the type itself, only sets whose members are of this type can hold
        // the record, so the others are skipped. Nothing is sent when a page has it.
        for (size_t set = 0; !held && set < m_Dictionary.sets.size(); ++set) {
            if (m_Dictionary.RecordIndex(m_Dictionary.sets[set].member) == type) {
                held = m_OwnersPages[set].Find(number, &found) == S_OKAY ||
                       m_MemberPages[set].Find(number, &found) == S_OKAY;
            }
        }
        if (held) {
            *data = std::move(found.data);
            return S_OKAY;
        }
    }
    Params params;
    Rows rows;
    const int32_t status = ReadFirst(m_Tables[type].read, params.Int64(number), &rows);
    if (status == S_OKAY) {
        *data = rows.Bytes(0, 0);
    }
    return status;
}

// Must run before anything that changes rows or the snapshot, or walks would go on with old rows.
// The search made with the lock goes too: key -1 matches no key index.
void PgBackend::ClearPages() {
    for (RowPage& page : m_TypePages) {
        page.Clear();
    }
    for (RowPage& page : m_MemberPages) {
        page.Clear();
    }
    for (OwnersPage& page : m_OwnersPages) {
        page.Clear();
    }
    for (KeyPage& page : m_KeyPages) {
        page.Clear();
    }
    m_BatchPage.Clear();
    m_Ahead.key = -1;
}

// Reads a page that starts behind after and returns its first row. The walk value is stored with
// the page so that rows read for one owner are not taken for another's.
int32_t PgBackend::ReadPage(const Statement& statement, const Params& params, int64_t walk,
                            int64_t after, RowPage* page, FoundRow* found) {
    Rows rows;
    const int32_t status = Read(statement, params, &rows);
    if (status != S_OKAY) {
        return status;
    }
    page->Fill(walk, after, rows);
    return page->First(found);
}

int32_t PgBackend::NextRow(int type, int64_t after, FoundRow* found) {
    Params params;
    if (!m_Began) {
        return ReadFound(m_Tables[type].next, params.Int64(after), found);
    }
    RowPage& page = m_TypePages[type];
    // The walk value is 0 because a type has one walk only; member pages use the owner there.
    const int32_t held = page.NextByNumber(0, after, found);
    return held != RowPage::kNotHeld
               ? held
               : ReadPage(m_Tables[type].nextPage, params.Int64(after), 0, after, &page, found);
}

// The statement gives a row even for an owner without members, so no row at all counts as a
// storage failure and not as S_NOTFOUND.
int32_t PgBackend::HighestSeq(int set, int64_t owner, int64_t* seq) {
    Params params;
    Rows rows;
    const int32_t status = ReadFirst(m_Sets[set].highestSeq, params.Int64(owner), &rows);
    if (status == S_OKAY) {
        *seq = rows.Int64(0, 0);
    }
    return status == S_NOTFOUND ? S_STORAGE : status;
}

// Inside a transaction one read brings the members of this owner and of those that follow, so a
// program going from owner to owner needs few round trips. Outside one, the single first member is
// read.
int32_t PgBackend::FirstMember(int set, int64_t owner, FoundRow* member) {
    Params params;
    params.Int64(owner);
    if (!m_Began) {
        return ReadFound(m_Sets[set].first, params, member);
    }
    OwnersPage& owners = m_OwnersPages[set];
    int32_t held = owners.First(owner, member);
    if (held == RowPage::kNotHeld) {
        Params page;
        Rows rows;
        const int32_t status =
            Read(m_Sets[set].ownersPage, page.Int64(owner).Int64(owners.Limit()), &rows);
        if (status != S_OKAY) {
            return status;
        }
        owners.Fill(owner, rows);
        held = owners.First(owner, member);
    }
    // A damaged table's rows out of owner order: the owner's own page.
    return held != RowPage::kNotHeld
               ? held
               : ReadPage(m_Sets[set].firstPage, params, owner, 0, &m_MemberPages[set], member);
}

int32_t PgBackend::NextMember(int set, int64_t owner, int64_t after, FoundRow* member) {
    Params params;
    params.Int64(owner).Int64(after);
    if (!m_Began) {
        return ReadFound(m_Sets[set].next, params, member);
    }
    // The page that FirstMember filled is asked first, then the set's own member page. Only when
    // neither can tell is a new page read from after.
    if (const int32_t held = m_OwnersPages[set].Next(owner, after, member);
        held != RowPage::kNotHeld) {
        return held;
    }
    RowPage& page = m_MemberPages[set];
    const int32_t held = page.NextInOrder(owner, after, member);
    return held != RowPage::kNotHeld
               ? held
               : ReadPage(m_Sets[set].nextPage, params, owner, after, &page, member);
}

int32_t PgBackend::OwnerOf(int set, int64_t member, int64_t* owner) {
    Params params;
    Rows rows;
    const int32_t status = ReadFirst(m_Sets[set].ownerOf, params.Int64(member), &rows);
    if (status == S_OKAY) {
        *owner = rows.Int64(0, 0);
    }
    return status;
}

// Reads value, number and data from three columns starting at column. A row past the end is
// S_NOTFOUND. The length is checked before the copy because found->value has a fixed size and the
// value comes from the server.
int32_t PgBackend::KeyAt(const Rows& rows, int row, int column, KeyRow* found) {
    if (row >= rows.Count()) {
        return S_NOTFOUND;
    }
    const std::string_view value = rows.Bytes(row, column);
    if (value.size() > kMaxKeyBytes) {
        return S_STORAGE;
    }
    std::memcpy(found->value, value.data(), value.size());
    found->length = value.size();
    found->row.number = rows.Int64(row, column + 1);
    found->row.data = rows.Bytes(row, column + 2);
    found->row.hasData = true;
    return S_OKAY;
}

// Column 0 is false on an entry with the searched value and true on the entry below it. If both
// exist, row 0 is the hit and row 1 the one below; if the value is missing, row 0 is already the
// one below. With no rows both answers are S_NOTFOUND.
int32_t PgBackend::KeyFound(const Rows& rows, KeyRow* found, KeyRow* below, int32_t* belowStatus) {
    // The value's first entry, if any, then the entry below the value.
    const bool exact = rows.Count() > 0 && !rows.Bool(0, 0);
    *belowStatus = KeyAt(rows, exact ? 1 : 0, 1, below);
    if (*belowStatus != S_OKAY && *belowStatus != S_NOTFOUND) {
        return *belowStatus;
    }
    return exact ? KeyAt(rows, 0, 1, found) : S_NOTFOUND;
}

int32_t PgBackend::KeyFind(int key, const unsigned char* value, size_t length, KeyRow* found,
                           KeyRow* below, int32_t* belowStatus) {
    // LockWrite may have made this very search already; key and value must both match. The kept
    // result serves repeated calls until ClearPages drops it, and found is left alone when the
    // search missed.
    if (key == m_Ahead.key &&
        m_Ahead.value == std::string_view(reinterpret_cast<const char*>(value), length)) {
        *below = m_Ahead.below;
        *belowStatus = m_Ahead.belowStatus;
        if (m_Ahead.status == S_OKAY) {
            *found = m_Ahead.found;
        }
        return m_Ahead.status;
    }
    Params params;
    Rows rows;
    const int32_t status = Read(m_Keys[key].find, params.Bytes(value, length), &rows);
    return status == S_OKAY ? KeyFound(rows, found, below, belowStatus) : status;
}

// Picks the statement for a step from a position given by value and record number. On a key with
// duplicates the number tells equal values apart: from value V and number 3, forward can reach V
// and number 7. On a unique key the value is enough and the number is not bound; a number of 0
// going forward also accepts an entry with the value itself.
int32_t PgBackend::KeyStep(int key, const unsigned char* value, size_t length, int64_t number,
                           bool forward, KeyRow* found) {
    const Key& k = m_Keys[key];
    Params params;
    params.Bytes(value, length);
    const Statement* statement;
    if (m_Dictionary.keys[key].unique) {
        statement = !forward ? &k.before : number == 0 ? &k.atOrAfter : &k.after;
    } else {
        statement = forward ? &k.after : &k.before;
        params.Int64(number);
    }
    // Only forward steps on a unique key inside a transaction read ahead, because the page finds
    // its place by value alone.
    if (statement == &k.after && m_Dictionary.keys[key].unique && m_Began) {
        return KeyAfter(key, std::string_view(reinterpret_cast<const char*>(value), length), found);
    }
    Rows rows;
    const int32_t status = Read(*statement, params, &rows);
    return status == S_OKAY ? KeyAt(rows, 0, 0, found) : status;
}

// Serves the step from the key's page and fills the page from value when it does not hold the next
// entry. The row goes straight into found, while the value goes through next so that its length
// can be checked before the copy.
int32_t PgBackend::KeyAfter(int key, std::string_view value, KeyRow* found) {
    KeyPage& page = m_KeyPages[key];
    std::string next;
    int32_t held = page.After(value, &next, &found->row);
    if (held == RowPage::kNotHeld) {
        Params params;
        Rows rows;
        const int32_t status =
            Read(m_Keys[key].afterPage,
                 params.Bytes(value.data(), value.size()).Int64(page.Limit()), &rows);
        if (status != S_OKAY) {
            return status;
        }
        page.Fill(value, rows);
        held = page.After(value, &next, &found->row);
    }
    if (held != S_OKAY) {
        return held;
    }
    if (next.size() > kMaxKeyBytes) {
        return S_STORAGE;
    }
    std::memcpy(found->value, next.data(), next.size());
    found->length = next.size();
    return S_OKAY;
}

// The statements for both ends take no parameters; an index without entries gives S_NOTFOUND
// through KeyAt.
int32_t PgBackend::KeyEnd(int key, bool last, KeyRow* found) {
    Rows rows;
    const int32_t status = Read(last ? m_Keys[key].last : m_Keys[key].first, {}, &rows);
    return status == S_OKAY ? KeyAt(rows, 0, 0, found) : status;
}

}  // namespace tavlek::engine::pg
