#include "pg/backend.h"

#include <cstring>

#include "pg/format.h"
#include "tavlek/engine.h"

namespace tavlek::engine::pg {

namespace {

// Records gathered beyond this many bytes are sent without waiting.
constexpr size_t kBatchBytes = 8 << 20;

std::string Join(const std::vector<std::string>& items, const char* separator) {
    std::string joined;
    for (size_t i = 0; i < items.size(); ++i) {
        joined += (i ? separator : "") + items[i];
    }
    return joined;
}

// A column of a record type's table and its type.
struct Column {
    std::string name;
    const char* type;
};

// The columns of a record type's table in the order the batches hold them.
std::vector<Column> ColumnsOf(const Dictionary& dictionary, const TypeLayout& layout) {
    std::vector<Column> columns = {{"recno", "bigint"}, {"data", "bytea"}};
    for (int s : layout.memberSets) {
        columns.push_back({OwnerColumn(dictionary.sets[s].number), "bigint"});
        columns.push_back({SeqColumn(dictionary.sets[s].number), "bigint"});
    }
    for (int k : layout.keys) {
        columns.push_back({KeyColumn(dictionary.keys[k].number), "bytea"});
    }
    return columns;
}

}  // namespace

int32_t PgBackend::Open(const ServerAddress& address, OpenMode mode, const Dictionary& dictionary,
                        int lockTimeoutMs, std::unique_ptr<RowBackend>* backend) {
    std::unique_ptr<Connection> connection;
    int32_t status = ConnectToDatabase(address, mode, dictionary, lockTimeoutMs, &connection);
    if (status != S_OKAY) {
        return status;
    }
    std::unique_ptr<PgBackend> opened(
        new PgBackend(std::move(connection), mode, dictionary, lockTimeoutMs));
    status = opened->PrepareStatements();
    if (status != S_OKAY) {
        return status;
    }
    *backend = std::move(opened);
    return S_OKAY;
}

PgBackend::PgBackend(std::unique_ptr<Connection> connection, OpenMode mode,
                     const Dictionary& dictionary, int lockTimeoutMs)
    : m_Connection(std::move(connection)),
      m_ReadOnly(mode == OpenMode::kReadOnly),
      m_Dictionary(dictionary),
      m_Layout(LayoutOf(dictionary)),
      m_LockTimeoutMs(lockTimeoutMs),
      m_Tables(dictionary.records.size()),
      m_Sets(dictionary.sets.size()),
      m_Keys(dictionary.keys.size()) {
    for (size_t t = 0; t < dictionary.records.size(); ++t) {
        m_Batches.emplace_back(m_Dictionary, m_Layout[t], dictionary.records[t].size);
    }
}

PgBackend::~PgBackend() {
    Rollback();
}

int32_t PgBackend::PrepareStatements() {
    Connection& c = *m_Connection;
    m_Begin = c.Prepare(m_ReadOnly ? "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"
                                   : "BEGIN ISOLATION LEVEL REPEATABLE READ");
    m_Commit = c.Prepare("COMMIT");
    m_Rollback = c.Prepare("ROLLBACK");
    m_Lock = c.Prepare(m_LockTimeoutMs > 0 ? "LOCK TABLE writer IN EXCLUSIVE MODE"
                                           : "LOCK TABLE writer IN EXCLUSIVE MODE NOWAIT");
    m_Savepoint = c.Prepare("SAVEPOINT write_lock");
    m_RollbackTo = c.Prepare("ROLLBACK TO SAVEPOINT write_lock");
    m_Release = c.Prepare("RELEASE SAVEPOINT write_lock");
    std::vector<std::string> highest;
    for (size_t t = 0; t < m_Dictionary.records.size(); ++t) {
        const std::string table = TableName(m_Dictionary.records[t].number);
        highest.push_back("(SELECT coalesce(max(recno), 0) FROM " + table + ")");
        std::vector<std::string> names, arrays, values;
        const std::vector<Column> columns = ColumnsOf(m_Dictionary, m_Layout[t]);
        for (size_t i = 0; i < columns.size(); ++i) {
            const std::string p = "$" + std::to_string(i + 1) + "::" + columns[i].type;
            names.push_back(columns[i].name);
            arrays.push_back(p + "[]");
            values.push_back(p);
        }
        const std::string into = "INSERT INTO " + table + "(" + Join(names, ", ") + ") ";
        Table& s = m_Tables[t];
        s.insertMany = c.Prepare(into + "SELECT * FROM unnest(" + Join(arrays, ", ") + ")");
        s.insertOne = c.Prepare(into + "VALUES (" + Join(values, ", ") +
                                ") ON CONFLICT DO NOTHING RETURNING recno");
        s.read = c.Prepare("SELECT data FROM " + table + " WHERE recno = $1");
        s.next = c.Prepare("SELECT recno, data FROM " + table +
                           " WHERE recno > $1 ORDER BY recno LIMIT 1");
        s.scan = c.Prepare("SELECT " + Join(names, ", ") + " FROM " + table +
                           " WHERE recno > $1 ORDER BY recno LIMIT 1000");
    }
    m_Highest = c.Prepare("SELECT " + Join(highest, ", "));
    for (size_t i = 0; i < m_Dictionary.sets.size(); ++i) {
        const SetType& set = m_Dictionary.sets[i];
        const std::string table = TableName(set.member);
        const std::string o = OwnerColumn(set.number), s = SeqColumn(set.number);
        Set& st = m_Sets[i];
        st.first = c.Prepare("SELECT recno, data FROM " + table + " WHERE " + o +
                             " = $1 ORDER BY " + s + " LIMIT 1");
        st.next = c.Prepare("SELECT recno, data FROM " + table + " WHERE " + o + " = $1 AND " + s +
                            " > (SELECT " + s + " FROM " + table + " WHERE recno = $2) ORDER BY " +
                            s + " LIMIT 1");
        st.ownerOf = c.Prepare("SELECT " + o + " FROM " + table + " WHERE recno = $1 AND " + o +
                               " IS NOT NULL");
        st.highestSeq =
            c.Prepare("SELECT coalesce(max(" + s + "), 0) FROM " + table + " WHERE " + o + " = $1");
        st.connect = c.Prepare("UPDATE " + table + " SET " + o + " = $2, " + s +
                               " = $3 WHERE recno = $1 AND " + o + " IS NULL");
    }
    for (size_t i = 0; i < m_Dictionary.keys.size(); ++i) {
        const KeyField& key = m_Dictionary.keys[i];
        const std::string k = KeyColumn(key.number), table = TableName(key.record);
        const std::string from = "SELECT " + k + ", recno, data FROM " + table;
        const std::string up = " ORDER BY " + k + (key.unique ? "" : ", recno") + " LIMIT 1";
        const std::string down =
            " ORDER BY " + k + " DESC" + (key.unique ? "" : ", recno DESC") + " LIMIT 1";
        Key& st = m_Keys[i];
        // The entry just below the value comes along: d_keyprevA mostly
        // follows d_keyfindA (the running number's search), and needs no
        // round trip of its own then.
        st.find = c.Prepare("(SELECT false, " + k + ", recno, data FROM " + table + " WHERE " + k +
                            " = $1" + up + ") UNION ALL (SELECT true, " + k +
                            ", recno, data FROM " + table + " WHERE " + k + " < $1" + down + ")");
        st.first = c.Prepare(from + up);
        st.last = c.Prepare(from + down);
        if (key.unique) {
            st.after = c.Prepare(from + " WHERE " + k + " > $1" + up);
            st.atOrAfter = c.Prepare(from + " WHERE " + k + " >= $1" + up);
            st.before = c.Prepare(from + " WHERE " + k + " < $1" + down);
        } else {
            st.after = c.Prepare(from + " WHERE (" + k + ", recno) > ($1, $2)" + up);
            st.before = c.Prepare(from + " WHERE (" + k + ", recno) < ($1, $2)" + down);
        }
    }
    const Failure failure = c.Sync();
    if (failure == Failure::kNone) {
        return S_OKAY;
    }
    // The schema's tables are not those of the dictionary.
    return failure == Failure::kOther ? S_DICTMISMATCH : S_STORAGE;
}

bool PgBackend::TransactionLost() const {
    return m_Failed || m_Connection->Lost();
}

std::string PgBackend::FailureText() const {
    return "the server did not answer the check";
}

int32_t PgBackend::Failed(Failure failure) {
    if (failure == Failure::kLost || m_Began) {
        m_Failed = true;
    }
    return S_STORAGE;
}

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

int32_t PgBackend::Read(const Statement& statement, const Params& params, Rows* rows) {
    if (m_Failed || m_Connection->Lost()) {
        return S_STORAGE;
    }
    QueueBatches();
    m_Connection->Send(statement, params, true);
    const Failure failure = m_Connection->Sync(rows);
    return failure == Failure::kNone && *rows ? S_OKAY : Failed(failure);
}

int32_t PgBackend::BeginRead() {
    if (m_Connection->Lost()) {
        return S_STORAGE;
    }
    m_Connection->Send(m_Begin);
    m_Began = true;
    return S_OKAY;
}

int32_t PgBackend::LockWrite(bool snapshotOpen, std::vector<int64_t>* highest) {
    if (m_Failed || m_Connection->Lost()) {
        return S_STORAGE;
    }
    // A transaction that has read already keeps its snapshot: a refused
    // attempt goes back to the savepoint, so that it can read on or try again.
    m_Connection->Send(snapshotOpen ? m_Savepoint : m_Begin);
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
    m_Connection->Send(m_Highest, {}, true);
    Rows rows;
    const Failure failure = m_Connection->Sync(&rows);
    if (failure == Failure::kNone && rows && rows.Count() == 1) {
        m_BumpPrepared = true;
        for (size_t t = 0; t < highest->size(); ++t) {
            (*highest)[t] = rows.Int64(0, static_cast<int>(t));
        }
        return S_OKAY;
    }
    if (failure == Failure::kLost || failure == Failure::kNone) {
        return Failed(Failure::kLost);
    }
    // The statements after the lock ran only when it was granted.
    m_BumpPrepared = m_BumpPrepared || failure != Failure::kLockTimeout;
    m_Connection->Send(snapshotOpen ? m_RollbackTo : m_Rollback);
    if (m_Connection->Sync() != Failure::kNone) {
        return Failed(Failure::kLost);
    }
    m_Began = snapshotOpen;
    return failure == Failure::kLockTimeout     ? S_TIMEOUT
           : failure == Failure::kSerialization ? S_STALE
                                                : S_STORAGE;
}

int32_t PgBackend::Commit() {
    if (m_Failed || m_Connection->Lost()) {
        return S_STORAGE;
    }
    QueueBatches();
    m_Connection->Send(m_Commit);
    if (m_Connection->Sync() != Failure::kNone) {
        return S_STORAGE;
    }
    m_Began = false;
    return S_OKAY;
}

void PgBackend::Rollback() {
    ClearBatches();
    if (m_Began && !m_Connection->Lost()) {
        m_Connection->Send(m_Rollback);
        m_Connection->Sync();
    }
    m_Began = false;
    m_Failed = false;
}

int32_t PgBackend::WriteRow(const NewRow& row, bool answerNow) {
    RowBatch& batch = m_Batches[row.type];
    if (!answerNow) {
        batch.Add(row);
        if (batch.Bytes() > kBatchBytes) {
            QueueBatches();
        }
        return S_OKAY;
    }
    // A unique key may refuse the record: the answer is needed now.
    const TypeLayout& layout = m_Layout[row.type];
    Params params;
    params.Int64(row.number).Bytes(row.data, m_Dictionary.records[row.type].size);
    for (size_t i = 0; i < layout.memberSets.size(); ++i) {
        params.Null().Null();
    }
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
    return rows.Count() == 0 ? S_DUPLICATE : S_OKAY;
}

int32_t PgBackend::Connect(int set, int64_t member, int64_t owner, int64_t seq) {
    Params params;
    Rows rows;
    const int32_t status =
        Read(m_Sets[set].connect, params.Int64(member).Int64(owner).Int64(seq), &rows);
    if (status != S_OKAY) {
        return status;
    }
    return rows.Changed() == 1 ? S_OKAY : S_ISCONNECTED;
}

int32_t PgBackend::RowAt(const Rows& rows, int row, FoundRow* found) {
    if (row >= rows.Count()) {
        return S_NOTFOUND;
    }
    found->number = rows.Int64(row, 0);
    found->data = rows.Bytes(row, 1);
    found->hasData = true;
    return S_OKAY;
}

int32_t PgBackend::ReadRow(int type, int64_t number, std::string* data) {
    Params params;
    Rows rows;
    const int32_t status = Read(m_Tables[type].read, params.Int64(number), &rows);
    if (status != S_OKAY) {
        return status;
    }
    if (rows.Count() == 0) {
        return S_NOTFOUND;
    }
    *data = rows.Bytes(0, 0);
    return S_OKAY;
}

int32_t PgBackend::NextRow(int type, int64_t after, FoundRow* found) {
    Params params;
    Rows rows;
    const int32_t status = Read(m_Tables[type].next, params.Int64(after), &rows);
    return status == S_OKAY ? RowAt(rows, 0, found) : status;
}

int32_t PgBackend::HighestSeq(int set, int64_t owner, int64_t* seq) {
    Params params;
    Rows rows;
    const int32_t status = Read(m_Sets[set].highestSeq, params.Int64(owner), &rows);
    if (status == S_OKAY) {
        *seq = rows.Count() == 1 ? rows.Int64(0, 0) : 0;
    }
    return status;
}

int32_t PgBackend::FirstMember(int set, int64_t owner, FoundRow* member) {
    Params params;
    Rows rows;
    const int32_t status = Read(m_Sets[set].first, params.Int64(owner), &rows);
    return status == S_OKAY ? RowAt(rows, 0, member) : status;
}

int32_t PgBackend::NextMember(int set, int64_t owner, int64_t after, FoundRow* member) {
    Params params;
    Rows rows;
    const int32_t status = Read(m_Sets[set].next, params.Int64(owner).Int64(after), &rows);
    return status == S_OKAY ? RowAt(rows, 0, member) : status;
}

int32_t PgBackend::OwnerOf(int set, int64_t member, int64_t* owner) {
    Params params;
    Rows rows;
    const int32_t status = Read(m_Sets[set].ownerOf, params.Int64(member), &rows);
    if (status != S_OKAY) {
        return status;
    }
    if (rows.Count() == 0) {
        return S_NOTFOUND;
    }
    *owner = rows.Int64(0, 0);
    return S_OKAY;
}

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

int32_t PgBackend::KeyFind(int key, const unsigned char* value, size_t length, KeyRow* found,
                           KeyRow* below, int32_t* belowStatus) {
    Params params;
    Rows rows;
    int32_t status = Read(m_Keys[key].find, params.Bytes(value, length), &rows);
    if (status != S_OKAY) {
        return status;
    }
    // The value's first entry, if any, then the entry below the value.
    const bool exact = rows.Count() > 0 && !rows.Bool(0, 0);
    *belowStatus = KeyAt(rows, exact ? 1 : 0, 1, below);
    if (*belowStatus != S_OKAY && *belowStatus != S_NOTFOUND) {
        return *belowStatus;
    }
    return exact ? KeyAt(rows, 0, 1, found) : S_NOTFOUND;
}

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
    Rows rows;
    const int32_t status = Read(*statement, params, &rows);
    return status == S_OKAY ? KeyAt(rows, 0, 0, found) : status;
}

int32_t PgBackend::KeyEnd(int key, bool last, KeyRow* found) {
    Rows rows;
    const int32_t status = Read(last ? m_Keys[key].last : m_Keys[key].first, {}, &rows);
    return status == S_OKAY ? KeyAt(rows, 0, 0, found) : status;
}

}  // namespace tavlek::engine::pg
