// The schema of a database on a server, made by PgStorage::Create in a
// schema of its own (the server file's), derived from the dictionary:
//
//   meta(name text PRIMARY KEY, value text NOT NULL)
//       'format' = "1"; 'dictionary' = the dictionary's name; 'definition' =
//       its canonical definition text, the fingerprint compared at every open.
//   writer(generation bigint NOT NULL)
//       one row. The write lock is LOCK TABLE writer IN EXCLUSIVE MODE (it
//       takes no snapshot, and readers pass it), then the row's generation
//       goes up: under REPEATABLE READ a transaction that read before it
//       locked fails that update when another writer committed since (stale).
//   r<type>(recno bigint PRIMARY KEY, data bytea NOT NULL,
//           o<set> bigint, s<set> bigint   for each set the type is a member of
//           k<key> bytea NOT NULL          for each key of the type)
//       one table per record type; a record's address is its type's first
//       address + recno (record_address.h), recno counted from 1 in order of
//       creation. data is the record whole. o<set> is the owner's recno in the
//       set (NULL when not connected), s<set> the member's place under it (a
//       new member gets the owner's highest + 1, so it goes last):
//       UNIQUE INDEX r<type>_s<set> ON (o<set>, s<set>). k<key> is the key
//       value in the encoding of key_encoding.h (bytea compares as bytes):
//       UNIQUE INDEX r<type>_k<key> ON (k<key>) for a unique key, else
//       INDEX ON (k<key>, recno).
//
// Transactions are REPEATABLE READ, committed with synchronous_commit on.
// Every statement is prepared once per connection with fixed text, and every
// value is bound; table and column names come from the dictionary's numbers.
#include "pg/backend.h"

#include <endian.h>

#include <array>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "record_address.h"
#include "tavlek/engine.h"

namespace tavlek::engine {

using pg::Pq;

namespace {

constexpr const char* kFormat = "1";
constexpr int64_t kMaxRecno = (int64_t{1} << kRecordNumberBits) - 1;
// Records gathered beyond this many bytes are sent without waiting.
constexpr size_t kBatchBytes = 8 << 20;
constexpr auto kUserIdGrace = std::chrono::milliseconds(500);

std::string Number(int32_t number) {
    return std::to_string(number);
}
std::string Table(int32_t rectype) {
    return "r" + Number(rectype);
}
std::string OwnerColumn(int32_t set) {
    return "o" + Number(set);
}
std::string SeqColumn(int32_t set) {
    return "s" + Number(set);
}
std::string KeyColumn(int32_t key) {
    return "k" + Number(key);
}

int64_t Int64At(const PGresult* result, int row, int column) {
    uint64_t be;
    std::memcpy(&be, Pq().getvalue(result, row, column), 8);
    return static_cast<int64_t>(be64toh(be));
}

pg::Param Text(const std::string& text) {
    return pg::Param{text.data(), static_cast<int>(text.size()), 0};
}

// A bound binary bigint; keeps its bytes alive for the statement.
struct Int64Param {
    explicit Int64Param(int64_t value) : bytes(pg::BigEndian64(value)) {}
    pg::Param param() const { return pg::Param{bytes.data(), 8, 1}; }
    std::string bytes;
};

pg::Param Bytes(const void* data, size_t length) {
    return pg::Param{static_cast<const char*>(data), static_cast<int>(length), 1};
}

std::string Join(const std::vector<std::string>& items, const char* separator) {
    std::string joined;
    for (size_t i = 0; i < items.size(); ++i) {
        joined += (i ? separator : "") + items[i];
    }
    return joined;
}

// The columns of a record type's table after recno and data, in the order
// the batches hold them.
std::vector<std::string> ExtraColumns(const Dictionary& dictionary, int32_t rectype) {
    std::vector<std::string> columns;
    for (const SetType& set : dictionary.sets) {
        if (set.member == rectype) {
            columns.push_back(OwnerColumn(set.number));
            columns.push_back(SeqColumn(set.number));
        }
    }
    for (const KeyField& key : dictionary.keys) {
        if (key.record == rectype) {
            columns.push_back(KeyColumn(key.number));
        }
    }
    return columns;
}

std::vector<std::string> SchemaDefinition(const Dictionary& dictionary) {
    std::vector<std::string> ddl = {
        "CREATE TABLE meta(name text PRIMARY KEY, value text NOT NULL)",
        "CREATE TABLE writer(generation bigint NOT NULL)",
        "INSERT INTO writer(generation) VALUES (0)",
    };
    for (const RecordType& type : dictionary.records) {
        const std::string table = Table(type.number);
        std::string columns = "recno bigint PRIMARY KEY, data bytea NOT NULL";
        for (const SetType& set : dictionary.sets) {
            if (set.member == type.number) {
                columns += ", " + OwnerColumn(set.number) + " bigint, " + SeqColumn(set.number) +
                           " bigint";
                ddl.push_back("CREATE UNIQUE INDEX " + table + "_" + SeqColumn(set.number) +
                              " ON " + table + "(" + OwnerColumn(set.number) + ", " +
                              SeqColumn(set.number) + ")");
            }
        }
        for (const KeyField& key : dictionary.keys) {
            if (key.record == type.number) {
                columns += ", " + KeyColumn(key.number) + " bytea NOT NULL";
                ddl.push_back(std::string(key.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") +
                              table + "_" + KeyColumn(key.number) + " ON " + table + "(" +
                              KeyColumn(key.number) + (key.unique ? ")" : ", recno)"));
            }
        }
        ddl.insert(ddl.begin() + 3, "CREATE TABLE " + table + "(" + columns + ")");
    }
    return ddl;
}

// Connects and points the session at the schema: the search path, the lock
// wait, durable commits, and read-only transactions for a reader.
std::unique_ptr<pg::Connection> Connect(const pg::ServerAddress& address, int lockTimeoutMs,
                                        bool readOnly) {
    std::unique_ptr<pg::Connection> connection = pg::Connection::Open(address.connection);
    if (!connection) {
        return nullptr;
    }
    connection->Prepare("config", "SELECT set_config($1, $2, false)");
    const std::string timeout = std::to_string(lockTimeoutMs);
    const std::pair<std::string, std::string> settings[] = {
        {"search_path", address.schema},
        {"lock_timeout", timeout},
        {"synchronous_commit", "on"},
        {"default_transaction_read_only", readOnly ? "on" : "off"},
        // A session whose process died while a statement waits (for the
        // write lock) ends within this, freeing what it held.
        {"client_connection_check_interval", "250"},
    };
    for (const auto& [name, value] : settings) {
        connection->Send("config", {Text(name), Text(value)});
    }
    if (connection->Sync() != pg::Failure::kNone) {
        return nullptr;
    }
    return connection;
}

// Whether the schema exists: 1, 0, or -1 when the server did not answer.
int SchemaExists(pg::Connection& connection, const std::string& schema) {
    connection.Prepare("schema_exists", "SELECT count(*) FROM pg_namespace WHERE nspname = $1");
    connection.Send("schema_exists", {Text(schema)}, true);
    pg::Result result;
    if (connection.Sync(&result) != pg::Failure::kNone || !result ||
        Pq().ntuples(result.get()) != 1) {
        return -1;
    }
    return Int64At(result.get(), 0, 0) > 0 ? 1 : 0;
}

// What the meta table holds.
struct Meta {
    std::string format, name, definition;
};

// Reads the meta table of the schema the connection points at: S_OKAY, or
// S_DICTMISMATCH when it has none (not one of our schemas).
int32_t ReadMeta(pg::Connection& connection, Meta* meta) {
    connection.Prepare("meta", "SELECT name, value FROM meta");
    connection.Send("meta", {}, true);
    pg::Result result;
    pg::Failure failure = connection.Sync(&result);
    if (failure != pg::Failure::kNone || !result) {
        return failure == pg::Failure::kOther ? S_DICTMISMATCH : S_STORAGE;
    }
    for (int row = 0; row < Pq().ntuples(result.get()); ++row) {
        std::string key(Pq().getvalue(result.get(), row, 0), Pq().getlength(result.get(), row, 0));
        std::string value(Pq().getvalue(result.get(), row, 1),
                          Pq().getlength(result.get(), row, 1));
        if (key == "format") {
            meta->format = value;
        } else if (key == "dictionary") {
            meta->name = value;
        } else if (key == "definition") {
            meta->definition = value;
        }
    }
    return meta->format.empty() ? S_DICTMISMATCH : S_OKAY;
}

// Connects to the address and reads the meta table of its schema: S_NOFILE
// when the server cannot be reached or the schema does not exist.
int32_t ConnectToSchema(const pg::ServerAddress& address, int lockTimeoutMs, bool readOnly,
                        std::unique_ptr<pg::Connection>* connection, Meta* meta) {
    *connection = Connect(address, lockTimeoutMs, readOnly);
    if (!*connection) {
        return S_NOFILE;
    }
    const int exists = SchemaExists(**connection, address.schema);
    if (exists != 1) {
        return exists < 0 ? S_STORAGE : S_NOFILE;
    }
    return ReadMeta(**connection, meta);
}

}  // namespace

int32_t PgStorage::ReadFormat(const pg::ServerAddress& address, int32_t* found, int32_t* expected) {
    *expected = std::stoi(kFormat);
    if (!pg::AddressProblem(address).empty()) {
        return S_BADARG;
    }
    std::unique_ptr<pg::Connection> connection;
    Meta meta;
    const int32_t status = ConnectToSchema(address, 0, true, &connection, &meta);
    if (status != S_OKAY) {
        return status;
    }
    char* end = nullptr;
    long format = std::strtol(meta.format.c_str(), &end, 10);
    if (*end != '\0' || format <= 0 || format > INT32_MAX) {
        return S_DICTMISMATCH;
    }
    *found = static_cast<int32_t>(format);
    return S_OKAY;
}

int32_t PgStorage::Create(const pg::ServerAddress& address, const Dictionary& dictionary) {
    if (!dictionary.Problem().empty() || !pg::AddressProblem(address).empty()) {
        return S_BADARG;
    }
    std::unique_ptr<pg::Connection> connection = Connect(address, 0, false);
    if (!connection) {
        return S_NOFILE;
    }
    int exists = SchemaExists(*connection, address.schema);
    if (exists != 0) {
        return exists < 0 ? S_STORAGE : S_DUPLICATE;
    }
    char* quoted =
        Pq().escapeIdentifier(connection->get(), address.schema.c_str(), address.schema.size());
    if (quoted == nullptr) {
        return S_STORAGE;
    }
    const std::string create_schema = std::string("CREATE SCHEMA ") + quoted;
    Pq().freemem(quoted);
    connection->SendText("BEGIN");
    connection->SendText(create_schema);
    for (const std::string& statement : SchemaDefinition(dictionary)) {
        connection->SendText(statement);
    }
    connection->Prepare("meta_insert", "INSERT INTO meta(name, value) VALUES ($1, $2)");
    const std::string definition = dictionary.Definition();
    const std::pair<std::string, std::string> meta[] = {
        {"format", kFormat}, {"dictionary", dictionary.name}, {"definition", definition}};
    for (const auto& [name, value] : meta) {
        connection->Send("meta_insert", {Text(name), Text(value)});
    }
    connection->SendText("COMMIT");
    pg::Failure failure = connection->Sync();
    if (failure == pg::Failure::kNone) {
        return S_OKAY;
    }
    if (!connection->Lost()) {
        connection->SendText("ROLLBACK");
        connection->Sync();
    }
    // A creator that raced this one made the schema first.
    return failure == pg::Failure::kExists ? S_DUPLICATE : S_STORAGE;
}

int32_t PgStorage::Open(const pg::ServerAddress& address, OpenMode mode,
                        const Dictionary& dictionary, int lockTimeoutMs,
                        std::unique_ptr<Storage>* storage) {
    if (!dictionary.Problem().empty() || !pg::AddressProblem(address).empty()) {
        return S_BADARG;
    }
    // The schema is checked as ours before anything may change it.
    std::unique_ptr<pg::Connection> connection;
    Meta meta;
    int32_t status =
        ConnectToSchema(address, lockTimeoutMs, mode == OpenMode::kReadOnly, &connection, &meta);
    if (status != S_OKAY) {
        return status;
    }
    if (meta.format != kFormat) {
        return S_FORMAT;
    }
    if (meta.name != dictionary.name || meta.definition != dictionary.Definition()) {
        return S_DICTMISMATCH;
    }
    std::unique_ptr<PgStorage> opened(
        new PgStorage(std::move(connection), mode, dictionary, lockTimeoutMs));
    status = opened->Prepare();
    if (status != S_OKAY) {
        return status;
    }
    *storage = std::move(opened);
    return S_OKAY;
}

PgStorage::PgStorage(std::unique_ptr<pg::Connection> connection, OpenMode mode,
                     const Dictionary& dictionary, int lockTimeoutMs)
    : m_Connection(std::move(connection)),
      m_ReadOnly(mode == OpenMode::kReadOnly),
      m_Dictionary(dictionary),
      m_LockTimeoutMs(lockTimeoutMs),
      m_Types(dictionary.records.size()),
      m_MemberSeqs(dictionary.sets.size()) {
    for (size_t t = 0; t < m_Dictionary.records.size(); ++t) {
        TypeInfo& info = m_Types[t];
        const int32_t number = m_Dictionary.records[t].number;
        info.table = Table(number);
        for (size_t s = 0; s < m_Dictionary.sets.size(); ++s) {
            if (m_Dictionary.sets[s].member == number) {
                info.member_sets.push_back(static_cast<int>(s));
                info.batch.owner.emplace_back(pg::kInt8Oid);
                info.batch.seq.emplace_back(pg::kInt8Oid);
            }
        }
        for (size_t k = 0; k < m_Dictionary.keys.size(); ++k) {
            if (m_Dictionary.keys[k].record == number) {
                info.keys.push_back(static_cast<int>(k));
                info.batch.key.emplace_back(pg::kByteaOid);
                info.has_unique_key = info.has_unique_key || m_Dictionary.keys[k].unique;
            }
        }
    }
}

PgStorage::~PgStorage() {
    Abort();
}

int32_t PgStorage::Prepare() {
    pg::Connection& c = *m_Connection;
    c.Prepare("begin", m_ReadOnly ? "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"
                                  : "BEGIN ISOLATION LEVEL REPEATABLE READ");
    c.Prepare("commit", "COMMIT");
    c.Prepare("rollback", "ROLLBACK");
    c.Prepare("lock", m_LockTimeoutMs > 0 ? "LOCK TABLE writer IN EXCLUSIVE MODE"
                                          : "LOCK TABLE writer IN EXCLUSIVE MODE NOWAIT");
    c.Prepare("savepoint", "SAVEPOINT write_lock");
    c.Prepare("rollback_to", "ROLLBACK TO SAVEPOINT write_lock");
    c.Prepare("release", "RELEASE SAVEPOINT write_lock");
    std::vector<std::string> maxima;
    for (const RecordType& type : m_Dictionary.records) {
        const std::string table = Table(type.number);
        const std::string n = Number(type.number);
        maxima.push_back("(SELECT coalesce(max(recno), 0) FROM " + table + ")");
        std::vector<std::string> extra = ExtraColumns(m_Dictionary, type.number);
        std::vector<std::string> columns = {"recno", "data"};
        columns.insert(columns.end(), extra.begin(), extra.end());
        std::vector<std::string> arrays, values;
        for (size_t i = 0; i < columns.size(); ++i) {
            const bool bytes = columns[i] == "data" || columns[i][0] == 'k';
            const std::string p = "$" + std::to_string(i + 1);
            arrays.push_back(p + (bytes ? "::bytea[]" : "::bigint[]"));
            values.push_back(p + (bytes ? "::bytea" : "::bigint"));
        }
        const std::string into = "INSERT INTO " + table + "(" + Join(columns, ", ") + ") ";
        c.Prepare("ins" + n, into + "SELECT * FROM unnest(" + Join(arrays, ", ") + ")");
        c.Prepare("insk" + n, into + "VALUES (" + Join(values, ", ") +
                                  ") ON CONFLICT DO NOTHING RETURNING recno");
        c.Prepare("read" + n, "SELECT data FROM " + table + " WHERE recno = $1");
        c.Prepare("next" + n,
                  "SELECT recno, data FROM " + table + " WHERE recno > $1 ORDER BY recno LIMIT 1");
        c.Prepare("badsize" + n, "SELECT recno, length(data) FROM " + table +
                                     " WHERE length(data) <> $1 ORDER BY recno LIMIT 20");
    }
    c.Prepare("maxima", "SELECT " + Join(maxima, ", "));
    for (const SetType& set : m_Dictionary.sets) {
        const std::string n = Number(set.number);
        const std::string table = Table(set.member);
        const std::string o = OwnerColumn(set.number), s = SeqColumn(set.number);
        c.Prepare("first" + n, "SELECT recno, data FROM " + table + " WHERE " + o +
                                   " = $1 ORDER BY " + s + " LIMIT 1");
        c.Prepare("nextm" + n, "SELECT recno, data FROM " + table + " WHERE " + o + " = $1 AND " +
                                   s + " > (SELECT " + s + " FROM " + table +
                                   " WHERE recno = $2) ORDER BY " + s + " LIMIT 1");
        c.Prepare("owner" + n,
                  "SELECT " + o + " FROM " + table + " WHERE recno = $1 AND " + o + " IS NOT NULL");
        c.Prepare("lastseq" + n,
                  "SELECT coalesce(max(" + s + "), 0) FROM " + table + " WHERE " + o + " = $1");
        c.Prepare("connect" + n, "UPDATE " + table + " SET " + o + " = $2, " + s +
                                     " = $3 WHERE recno = $1 AND " + o + " IS NULL");
        c.Prepare("orphans" + n, "SELECT m.recno FROM " + table + " m WHERE (m." + o +
                                     " IS NULL) <> (m." + s + " IS NULL) OR (m." + o +
                                     " IS NOT NULL AND NOT EXISTS (SELECT 1 FROM " +
                                     Table(set.owner) + " w WHERE w.recno = m." + o +
                                     ")) ORDER BY m.recno LIMIT 20");
    }
    for (const KeyField& key : m_Dictionary.keys) {
        const std::string n = Number(key.number);
        const std::string k = KeyColumn(key.number);
        const std::string from = "SELECT " + k + ", recno, data FROM " + Table(key.record);
        const std::string up = " ORDER BY " + k + (key.unique ? "" : ", recno") + " LIMIT 1";
        const std::string down =
            " ORDER BY " + k + " DESC" + (key.unique ? "" : ", recno DESC") + " LIMIT 1";
        // The entry just below the value comes along: d_keyprevA mostly
        // follows d_keyfindA (the running number's search), and needs no
        // round trip of its own then.
        c.Prepare("kfind" + n, "(SELECT 0::bigint, " + k + ", recno, data FROM " +
                                   Table(key.record) + " WHERE " + k + " = $1" + up +
                                   ") UNION ALL (SELECT 1::bigint, " + k + ", recno, data FROM " +
                                   Table(key.record) + " WHERE " + k + " < $1" + down + ")");
        c.Prepare("kfirst" + n, from + up);
        c.Prepare("klast" + n, from + down);
        if (key.unique) {
            c.Prepare("kgt" + n, from + " WHERE " + k + " > $1" + up);
            c.Prepare("kge" + n, from + " WHERE " + k + " >= $1" + up);
            c.Prepare("klt" + n, from + " WHERE " + k + " < $1" + down);
            c.Prepare("kle" + n, from + " WHERE " + k + " <= $1" + down);
        } else {
            c.Prepare("kafter" + n, from + " WHERE (" + k + ", recno) > ($1, $2)" + up);
            c.Prepare("kbefore" + n, from + " WHERE (" + k + ", recno) < ($1, $2)" + down);
        }
        c.Prepare("kscan" + n,
                  "SELECT recno, data, " + k + " FROM " + Table(key.record) + " ORDER BY recno");
    }
    pg::Failure failure = c.Sync();
    if (failure == pg::Failure::kNone) {
        return S_OKAY;
    }
    // The schema's tables are not those of the dictionary.
    return failure == pg::Failure::kOther ? S_DICTMISMATCH : S_STORAGE;
}

int32_t PgStorage::Failed(pg::Failure failure) {
    if (failure == pg::Failure::kLost || m_Began) {
        m_Lost = true;
    }
    return S_STORAGE;
}

void PgStorage::QueueBegin() {
    if (m_InTransaction && !m_Began) {
        m_Connection->Send("begin", {});
        m_Began = true;
    }
}

void PgStorage::AddToBatch(Unsent& record) {
    TypeInfo& info = m_Types[record.type];
    Batch& batch = info.batch;
    batch.recno.AddInt64(record.recno);
    batch.data.Add(record.data.data(), static_cast<uint32_t>(record.data.size()));
    for (size_t i = 0; i < info.member_sets.size(); ++i) {
        if (record.owner[i] != 0) {
            batch.owner[i].AddInt64(record.owner[i]);
            batch.seq[i].AddInt64(record.seq[i]);
        } else {
            batch.owner[i].AddNull();
            batch.seq[i].AddNull();
        }
    }
    unsigned char value[kMaxKeyBytes];
    for (size_t i = 0; i < info.keys.size(); ++i) {
        size_t length = EncodeRecordKey(m_Dictionary.keys[info.keys[i]], record.data.data(), value);
        batch.key[i].Add(value, static_cast<uint32_t>(length));
    }
    record.type = -1;
}

void PgStorage::QueueUnsent() {
    if (m_Unsent.type >= 0) {
        AddToBatch(m_Unsent);
    }
    for (size_t t = 0; t < m_Types.size(); ++t) {
        Batch& batch = m_Types[t].batch;
        if (batch.recno.Size() == 0) {
            continue;
        }
        std::vector<pg::Param> params = {batch.recno.AsParam(), batch.data.AsParam()};
        for (size_t i = 0; i < batch.owner.size(); ++i) {
            params.push_back(batch.owner[i].AsParam());
            params.push_back(batch.seq[i].AsParam());
        }
        for (pg::BinaryArray& key : batch.key) {
            params.push_back(key.AsParam());
        }
        m_Connection->Send("ins" + Number(m_Dictionary.records[t].number), params);
        batch.recno.Clear();
        batch.data.Clear();
        for (size_t i = 0; i < batch.owner.size(); ++i) {
            batch.owner[i].Clear();
            batch.seq[i].Clear();
        }
        for (pg::BinaryArray& key : batch.key) {
            key.Clear();
        }
    }
}

void PgStorage::ClearUnsent() {
    m_Unsent.type = -1;
    for (TypeInfo& info : m_Types) {
        info.batch.recno.Clear();
        info.batch.data.Clear();
        for (size_t i = 0; i < info.batch.owner.size(); ++i) {
            info.batch.owner[i].Clear();
            info.batch.seq[i].Clear();
        }
        for (pg::BinaryArray& key : info.batch.key) {
            key.Clear();
        }
    }
}

int32_t PgStorage::Read(const std::string& statement, const std::vector<pg::Param>& params,
                        pg::Result* result) {
    if (m_Lost || m_Connection->Lost()) {
        return S_STORAGE;
    }
    QueueBegin();
    QueueUnsent();
    m_Connection->Send(statement, params, true);
    pg::Failure failure = m_Connection->Sync(result);
    if (failure != pg::Failure::kNone || !*result) {
        return Failed(failure);
    }
    return S_OKAY;
}

int32_t PgStorage::Begin() {
    if (m_InTransaction) {
        return S_TRACTIVE;
    }
    m_InTransaction = true;
    m_Below = Below{};
    return S_OKAY;
}

int32_t PgStorage::LockWrite() {
    if (!m_InTransaction) {
        return S_NOTRANS;
    }
    if (m_ReadOnly) {
        return S_READONLY;
    }
    if (m_Lost || m_Connection->Lost()) {
        return S_STORAGE;
    }
    if (m_WriteLocked) {
        return S_OKAY;
    }
    // A transaction that has read already keeps its snapshot: a refused
    // attempt goes back to the savepoint, so that it can read on or try again.
    const bool fresh = !m_Began;
    m_Connection->Send(fresh ? "begin" : "savepoint", {});
    m_Began = true;
    m_Connection->Send("lock", {});
    if (!m_BumpPrepared) {
        // Preparing an UPDATE locks its table, which a writer holds: so it
        // is prepared once the lock is this connection's.
        m_Connection->Prepare("bump", "UPDATE writer SET generation = generation + 1");
    }
    m_Connection->Send("bump", {});
    if (!fresh) {
        m_Connection->Send("release", {});
    }
    m_Connection->Send("maxima", {}, true);
    pg::Result maxima;
    pg::Failure failure = m_Connection->Sync(&maxima);
    if (failure == pg::Failure::kNone && maxima && Pq().ntuples(maxima.get()) == 1) {
        m_WriteLocked = true;
        m_BumpPrepared = true;
        for (size_t t = 0; t < m_Types.size(); ++t) {
            m_Types[t].next_recno = Int64At(maxima.get(), 0, static_cast<int>(t)) + 1;
            m_Types[t].first_new_recno = m_Types[t].next_recno;
        }
        return S_OKAY;
    }
    if (failure == pg::Failure::kLost || failure == pg::Failure::kNone) {
        return Failed(pg::Failure::kLost);
    }
    // The statements after the lock ran only when it was granted.
    m_BumpPrepared = m_BumpPrepared || failure != pg::Failure::kLockTimeout;
    m_Connection->Send(fresh ? "rollback" : "rollback_to", {});
    if (m_Connection->Sync() != pg::Failure::kNone) {
        return Failed(pg::Failure::kLost);
    }
    m_Began = !fresh;
    return failure == pg::Failure::kLockTimeout     ? S_TIMEOUT
           : failure == pg::Failure::kSerialization ? S_STALE
                                                    : S_STORAGE;
}

int32_t PgStorage::Commit() {
    if (!m_InTransaction) {
        return S_NOTRANS;
    }
    int32_t status = S_OKAY;
    if (m_Lost || m_Connection->Lost()) {
        status = S_STORAGE;
    } else if (m_Began) {
        QueueUnsent();
        m_Connection->Send("commit", {});
        if (m_Connection->Sync() != pg::Failure::kNone) {
            status = S_STORAGE;
        }
    }
    if (status != S_OKAY) {
        Abort();
        return status;
    }
    EndTransaction();
    return S_OKAY;
}

void PgStorage::Abort() {
    ClearUnsent();
    if (m_Began && !m_Connection->Lost()) {
        m_Connection->Send("rollback", {});
        m_Connection->Sync();
    }
    // Records this transaction made are gone.
    m_CachedAddr = 0;
    EndTransaction();
}

void PgStorage::EndTransaction() {
    m_Below = Below{};
    m_InTransaction = false;
    m_Began = false;
    m_WriteLocked = false;
    m_Lost = false;
    ClearUnsent();
    for (TypeInfo& info : m_Types) {
        info.next_recno = 0;
        info.first_new_recno = 0;
    }
    for (auto& seqs : m_MemberSeqs) {
        seqs.clear();
    }
}

bool PgStorage::KeyKnownFree(int recordIndex, const void* data) const {
    const TypeInfo& info = m_Types[recordIndex];
    if (!m_Below.writeLocked || !m_WriteLocked || info.keys.size() != 1) {
        return false;
    }
    const KeyField& key = m_Dictionary.keys[info.keys[0]];
    if (!key.unique || key.number != m_Below.field) {
        return false;
    }
    // Encoded values order as their bytes, as the key column does.
    unsigned char value[kMaxKeyBytes];
    const size_t length = EncodeRecordKey(key, data, value);
    if (length != m_Below.length || std::memcmp(value, m_Below.value, length) >= 0) {
        return false;
    }
    if (m_Below.status == S_NOTFOUND) {
        return true;  // no entry below the value searched for
    }
    return m_Below.status == S_OKAY && m_Below.entry.length == length &&
           std::memcmp(m_Below.entry.value, value, length) < 0;
}

int32_t PgStorage::InsertRecord(int recordIndex, const void* data, int64_t* addr) {
    // The running number's search shows its new key free: the import
    // record then goes with the batch, and the save waits once less.
    const bool keyFree = KeyKnownFree(recordIndex, data);
    m_Below = Below{};
    int32_t status = LockWrite();
    if (status != S_OKAY) {
        return status;
    }
    TypeInfo& info = m_Types[recordIndex];
    const RecordType& type = m_Dictionary.records[recordIndex];
    if (info.next_recno > kMaxRecno) {
        return S_STORAGE;
    }
    const int64_t recno = info.next_recno;
    if (info.has_unique_key && !keyFree) {
        // A unique key may refuse the record: the answer is needed now.
        QueueUnsent();
        Int64Param recno_param(recno);
        std::vector<pg::Param> params = {recno_param.param(), Bytes(data, type.size)};
        for (size_t i = 0; i < info.member_sets.size(); ++i) {
            params.push_back(pg::Param{nullptr, 0, 1});
            params.push_back(pg::Param{nullptr, 0, 1});
        }
        std::vector<std::array<unsigned char, kMaxKeyBytes>> values(info.keys.size());
        for (size_t i = 0; i < info.keys.size(); ++i) {
            size_t length =
                EncodeRecordKey(m_Dictionary.keys[info.keys[i]], data, values[i].data());
            params.push_back(Bytes(values[i].data(), length));
        }
        m_Connection->Send("insk" + Number(type.number), params, true);
        pg::Result result;
        pg::Failure failure = m_Connection->Sync(&result);
        if (failure != pg::Failure::kNone || !result) {
            return Failed(failure);
        }
        if (Pq().ntuples(result.get()) == 0) {
            return S_DUPLICATE;
        }
    } else {
        if (m_Unsent.type >= 0) {
            const int previous = m_Unsent.type;
            AddToBatch(m_Unsent);
            if (m_Types[previous].batch.data.Bytes() > kBatchBytes) {
                QueueUnsent();
            }
        }
        m_Unsent.type = recordIndex;
        m_Unsent.recno = recno;
        m_Unsent.data.assign(static_cast<const char*>(data), type.size);
        m_Unsent.owner.assign(info.member_sets.size(), 0);
        m_Unsent.seq.assign(info.member_sets.size(), 0);
    }
    ++info.next_recno;
    *addr = FirstAddressOf(type.number) + recno;
    return S_OKAY;
}

void PgStorage::Remember(int64_t addr, const PGresult* result, int row, int column) {
    m_CachedAddr = addr;
    m_CachedData.assign(Pq().getvalue(result, row, column), Pq().getlength(result, row, column));
}

int32_t PgStorage::Fetch(int64_t addr) {
    if (addr == m_CachedAddr && m_CachedAddr != 0) {
        return S_OKAY;
    }
    const int32_t rectype = TypeOfAddress(addr);
    Int64Param recno(addr - FirstAddressOf(rectype));
    pg::Result result;
    int32_t status = Read("read" + Number(rectype), {recno.param()}, &result);
    if (status != S_OKAY) {
        return status;
    }
    if (Pq().ntuples(result.get()) == 0) {
        return S_NOTFOUND;
    }
    Remember(addr, result.get(), 0, 0);
    return S_OKAY;
}

int32_t PgStorage::ReadRecord(int64_t addr, void* out, size_t size) {
    int32_t status = Fetch(addr);
    if (status != S_OKAY) {
        return status;
    }
    if (m_CachedData.size() != size) {
        return S_STORAGE;
    }
    std::memcpy(out, m_CachedData.data(), size);
    return S_OKAY;
}

int32_t PgStorage::RecordExists(int64_t addr) {
    return m_Dictionary.RecordIndex(TypeOfAddress(addr)) < 0 ? S_NOTFOUND : Fetch(addr);
}

int32_t PgStorage::AddressRow(const PGresult* result, int32_t rectype, int64_t* addr) {
    if (Pq().ntuples(result) == 0) {
        return S_NOTFOUND;
    }
    *addr = FirstAddressOf(rectype) + Int64At(result, 0, 0);
    Remember(*addr, result, 0, 1);
    return S_OKAY;
}

int32_t PgStorage::NextRecord(int32_t rectype, int64_t after, int64_t* addr) {
    Int64Param recno(after - FirstAddressOf(rectype));
    pg::Result result;
    int32_t status = Read("next" + Number(rectype), {recno.param()}, &result);
    if (status != S_OKAY) {
        return status;
    }
    status = AddressRow(result.get(), rectype, addr);
    return status == S_OKAY && *addr <= after ? S_STORAGE : status;
}

int32_t PgStorage::SeqOf(int set_index, int64_t owner, int64_t* seq) {
    auto& seqs = m_MemberSeqs[set_index];
    auto found = seqs.find(owner);
    if (found != seqs.end()) {
        *seq = found->second;
        return S_OKAY;
    }
    const SetType& set = m_Dictionary.sets[set_index];
    const TypeInfo& owner_type = m_Types[m_Dictionary.RecordIndex(set.owner)];
    if (owner >= owner_type.first_new_recno) {
        *seq = 0;  // made in this transaction: no members yet
    } else {
        Int64Param owner_param(owner);
        pg::Result result;
        int32_t status = Read("lastseq" + Number(set.number), {owner_param.param()}, &result);
        if (status != S_OKAY) {
            return status;
        }
        *seq = Pq().ntuples(result.get()) == 1 ? Int64At(result.get(), 0, 0) : 0;
    }
    seqs.emplace(owner, *seq);
    return S_OKAY;
}

int32_t PgStorage::InsertMember(int32_t set, int64_t owner, int64_t member) {
    int32_t status = LockWrite();
    if (status != S_OKAY) {
        return status;
    }
    const int set_index = m_Dictionary.SetIndex(set);
    if (set_index < 0) {
        return S_INVALID;
    }
    const SetType& type = m_Dictionary.sets[set_index];
    const int member_index = m_Dictionary.RecordIndex(type.member);
    const TypeInfo& member_type = m_Types[member_index];
    const int64_t owner_recno = owner - FirstAddressOf(type.owner);
    const int64_t member_recno = member - FirstAddressOf(type.member);
    size_t position = 0;
    while (member_type.member_sets[position] != set_index) {
        ++position;
    }
    // Looking the owner's last member up sends the unsent record first.
    int64_t seq = 0;
    status = SeqOf(set_index, owner_recno, &seq);
    if (status != S_OKAY) {
        return status;
    }
    const bool unsent = m_Unsent.type == member_index && m_Unsent.recno == member_recno;
    if (unsent && m_Unsent.owner[position] != 0) {
        return S_ISCONNECTED;
    }
    if (unsent) {
        m_Unsent.owner[position] = owner_recno;
        m_Unsent.seq[position] = seq + 1;
    } else {
        Int64Param m(member_recno), o(owner_recno), s(seq + 1);
        pg::Result result;
        status = Read("connect" + Number(set), {m.param(), o.param(), s.param()}, &result);
        if (status != S_OKAY) {
            return status;
        }
        if (std::strcmp(Pq().cmdTuples(result.get()), "1") != 0) {
            return S_ISCONNECTED;
        }
    }
    m_MemberSeqs[set_index][owner_recno] = seq + 1;
    return S_OKAY;
}

int32_t PgStorage::FirstMember(int32_t set, int64_t owner, int64_t* member) {
    const SetType& type = m_Dictionary.sets[m_Dictionary.SetIndex(set)];
    Int64Param o(owner - FirstAddressOf(type.owner));
    pg::Result result;
    int32_t status = Read("first" + Number(set), {o.param()}, &result);
    return status == S_OKAY ? AddressRow(result.get(), type.member, member) : status;
}

int32_t PgStorage::NextMember(int32_t set, int64_t owner, int64_t after, int64_t* member) {
    const SetType& type = m_Dictionary.sets[m_Dictionary.SetIndex(set)];
    Int64Param o(owner - FirstAddressOf(type.owner)), a(after - FirstAddressOf(type.member));
    pg::Result result;
    int32_t status = Read("nextm" + Number(set), {o.param(), a.param()}, &result);
    if (status == S_OKAY) {
        status = AddressRow(result.get(), type.member, member);
    }
    return status == S_OKAY && *member == after ? S_STORAGE : status;
}

int32_t PgStorage::OwnerOf(int32_t set, int64_t member, int64_t* owner) {
    const SetType& type = m_Dictionary.sets[m_Dictionary.SetIndex(set)];
    Int64Param m(member - FirstAddressOf(type.member));
    pg::Result result;
    int32_t status = Read("owner" + Number(set), {m.param()}, &result);
    if (status != S_OKAY) {
        return status;
    }
    if (Pq().ntuples(result.get()) == 0) {
        return S_NOTFOUND;
    }
    *owner = FirstAddressOf(type.owner) + Int64At(result.get(), 0, 0);
    return S_OKAY;
}

int32_t PgStorage::KeyRow(const PGresult* result, int row, int column, int key_index,
                          KeyEntry* found, std::string* data) {
    if (row >= Pq().ntuples(result)) {
        return S_NOTFOUND;
    }
    const KeyField& key = m_Dictionary.keys[key_index];
    size_t length = static_cast<size_t>(Pq().getlength(result, row, column));
    if (length > kMaxKeyBytes) {
        return S_STORAGE;
    }
    std::memcpy(found->value, Pq().getvalue(result, row, column), length);
    found->length = length;
    found->addr = FirstAddressOf(key.record) + Int64At(result, row, column + 1);
    found->dup = key.unique ? 0 : found->addr;
    data->assign(Pq().getvalue(result, row, column + 2), Pq().getlength(result, row, column + 2));
    return S_OKAY;
}

int32_t PgStorage::KeyRow(const PGresult* result, int key_index, KeyEntry* found) {
    int32_t status = KeyRow(result, 0, 0, key_index, found, &m_CachedData);
    m_CachedAddr = status == S_OKAY ? found->addr : 0;
    return status;
}

int32_t PgStorage::KeyFind(int32_t field, const unsigned char* value, size_t length,
                           KeyEntry* found) {
    pg::Result result;
    int32_t status = Read("kfind" + Number(field), {Bytes(value, length)}, &result);
    if (status != S_OKAY) {
        return status;
    }
    const int key_index = m_Dictionary.KeyIndex(field);
    const PGresult* rows = result.get();
    const int count = Pq().ntuples(rows);
    const bool exact = count > 0 && Int64At(rows, 0, 0) == 0;
    const int below_row = exact ? 1 : 0;
    m_Below = Below{};
    m_Below.field = field;
    std::memcpy(m_Below.value, value, length);
    m_Below.length = length;
    m_Below.writeLocked = m_WriteLocked;
    m_Below.status = below_row < count
                         ? KeyRow(rows, below_row, 1, key_index, &m_Below.entry, &m_Below.data)
                         : S_NOTFOUND;
    if (m_Below.status != S_OKAY && m_Below.status != S_NOTFOUND) {
        return m_Below.status;
    }
    if (!exact) {
        m_Below.from_dup = -1;
        return S_NOTFOUND;
    }
    status = KeyRow(rows, 0, 1, key_index, found, &m_CachedData);
    m_CachedAddr = status == S_OKAY ? found->addr : 0;
    m_Below.from_dup = found->dup;
    return status;
}

int32_t PgStorage::KeyStep(int32_t field, const KeyEntry& from, bool forward, KeyEntry* found) {
    const int key_index = m_Dictionary.KeyIndex(field);
    const KeyField& key = m_Dictionary.keys[key_index];
    const std::string n = Number(field);
    // From the value KeyFind looked for, or from its first entry, the step
    // down is the entry that came along with it.
    if (!forward && m_Below.field == field && from.length == m_Below.length &&
        std::memcmp(from.value, m_Below.value, from.length) == 0 && from.dup <= m_Below.from_dup) {
        if (m_Below.status == S_OKAY) {
            *found = m_Below.entry;
            m_CachedAddr = found->addr;
            m_CachedData = m_Below.data;
        }
        return m_Below.status;
    }
    pg::Result result;
    int32_t status;
    if (key.unique) {
        // Entries order by (value, 0); from.dup is -1 at a missing value.
        const char* statement =
            forward ? (from.dup < 0 ? "kge" : "kgt") : (from.dup > 0 ? "kle" : "klt");
        status = Read(statement + n, {Bytes(from.value, from.length)}, &result);
    } else {
        Int64Param recno(from.dup - FirstAddressOf(key.record));
        status = Read((forward ? "kafter" : "kbefore") + n,
                      {Bytes(from.value, from.length), recno.param()}, &result);
    }
    if (status == S_OKAY) {
        status = KeyRow(result.get(), key_index, found);
    }
    if (status == S_OKAY && found->dup == from.dup && found->length == from.length &&
        std::memcmp(found->value, from.value, from.length) == 0) {
        return S_STORAGE;
    }
    return status;
}

int32_t PgStorage::KeyEnd(int32_t field, bool last, KeyEntry* found) {
    pg::Result result;
    int32_t status = Read((last ? "klast" : "kfirst") + Number(field), {}, &result);
    return status == S_OKAY ? KeyRow(result.get(), m_Dictionary.KeyIndex(field), found) : status;
}

int32_t PgStorage::Integrity(std::string* report) {
    // Outside a transaction the check makes its own, for one consistent state.
    const bool own = !m_InTransaction;
    if (own) {
        m_InTransaction = true;
    }
    std::vector<std::string> problems;
    int32_t status = S_OKAY;
    for (const RecordType& type : m_Dictionary.records) {
        const std::string size = std::to_string(type.size);
        pg::Result result;
        status = Read("badsize" + Number(type.number), {Text(size)}, &result);
        for (int row = 0; status == S_OKAY && row < Pq().ntuples(result.get()); ++row) {
            uint32_t be;
            std::memcpy(&be, Pq().getvalue(result.get(), row, 1), 4);
            problems.push_back(
                "record " +
                std::to_string(FirstAddressOf(type.number) + Int64At(result.get(), row, 0)) +
                " of type " + Number(type.number) + " has " + std::to_string(be32toh(be)) +
                " bytes, not " + size);
        }
    }
    for (const SetType& set : m_Dictionary.sets) {
        pg::Result result;
        if (status == S_OKAY) {
            status = Read("orphans" + Number(set.number), {}, &result);
        }
        for (int row = 0; status == S_OKAY && row < Pq().ntuples(result.get()); ++row) {
            problems.push_back(
                "member " +
                std::to_string(FirstAddressOf(set.member) + Int64At(result.get(), row, 0)) +
                " of set " + Number(set.number) + " has no owner record");
        }
    }
    for (const KeyField& key : m_Dictionary.keys) {
        pg::Result result;
        if (status == S_OKAY) {
            status = Read("kscan" + Number(key.number), {}, &result);
        }
        const size_t size = m_Dictionary.records[m_Dictionary.RecordIndex(key.record)].size;
        unsigned char value[kMaxKeyBytes];
        for (int row = 0; status == S_OKAY && row < Pq().ntuples(result.get()); ++row) {
            const int64_t addr = FirstAddressOf(key.record) + Int64At(result.get(), row, 0);
            if (static_cast<size_t>(Pq().getlength(result.get(), row, 1)) != size) {
                continue;  // reported above
            }
            size_t length = EncodeRecordKey(key, Pq().getvalue(result.get(), row, 1), value);
            if (static_cast<size_t>(Pq().getlength(result.get(), row, 2)) != length ||
                std::memcmp(Pq().getvalue(result.get(), row, 2), value, length) != 0) {
                problems.push_back("key " + Number(key.number) + " entry of record " +
                                   std::to_string(addr) + " does not match the record");
            }
        }
    }
    if (status != S_OKAY) {
        problems.push_back("storage: the server did not answer the check");
    }
    if (own) {
        Commit();
    }
    for (const std::string& problem : problems) {
        *report += problem + "\n";
    }
    return problems.empty() ? S_OKAY : S_STORAGE;
}

int32_t PgUserIdHold::Take(const std::vector<pg::ServerAddress>& addresses,
                           const std::string& userid, std::unique_ptr<UserIdHold>* hold) {
    std::unique_ptr<PgUserIdHold> taken(new PgUserIdHold);
    for (const pg::ServerAddress& address : addresses) {
        std::unique_ptr<pg::Connection> connection = pg::Connection::Open(address.connection);
        if (!connection) {
            return S_NOFILE;
        }
        // One 64-bit lock key per schema and user id: two ids meet only when
        // their 64-bit hashes collide.
        const std::string name = "tavlek user id " + address.schema + "/" + userid;
        connection->Prepare("take", "SELECT pg_try_advisory_lock(hashtextextended($1, 0))");
        // The server ends the session of a process that died as soon as it
        // notices the closed connection, a moment after the death: a held id
        // is asked for again within a short bound before it counts as held.
        const auto deadline = std::chrono::steady_clock::now() + kUserIdGrace;
        for (;;) {
            connection->Send("take", {Text(name)}, true);
            pg::Result result;
            if (connection->Sync(&result) != pg::Failure::kNone || !result ||
                Pq().ntuples(result.get()) != 1) {
                return S_STORAGE;
            }
            if (Pq().getvalue(result.get(), 0, 0)[0] != 0) {
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return S_USERIDHELD;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        taken->m_Connections.push_back(std::move(connection));
    }
    *hold = std::move(taken);
    return S_OKAY;
}

}  // namespace tavlek::engine
