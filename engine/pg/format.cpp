// The schema of a database on a server, in a schema of its own (the server
// file's), derived from the dictionary:
//
//   meta(name text PRIMARY KEY, value text NOT NULL)
//       the meta table of storage_meta.h; its format is "1".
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
//   batch_ids(id bytea PRIMARY KEY, record bigint NOT NULL, stored bigint NOT NULL)
//       the batch ids of tavlek/engine.h: an id's bytes, the address of the
//       record it was stored with, and when (seconds since 1970 UTC). Made with the schema; a
//       schema made before it had the table gets it from its first transaction that names an id.
//
// Transactions are REPEATABLE READ, committed with synchronous_commit on.
// Every statement is prepared once per connection with fixed text, and every
// value is bound; table and column names come from the dictionary's numbers.
#include "pg/format.h"

#include <utility>
#include <vector>

#include "failure_note.h"
#include "row_backend.h"
#include "storage_meta.h"
#include "tavlek/engine.h"

namespace tavlek::engine::pg {

namespace {

// A name of the schema: a letter and a number. Built by appending, which
// GCC 12 at -O3 does not mistake for overlapping copies (-Wrestrict).
std::string Named(char letter, int32_t number) {
    std::string name(1, letter);
    name += std::to_string(number);
    return name;
}

std::vector<std::string> SchemaDefinition(const Dictionary& dictionary) {
    std::vector<std::string> ddl = {
        "CREATE TABLE meta(name text PRIMARY KEY, value text NOT NULL)",
        "CREATE TABLE writer(generation bigint NOT NULL)",
        "INSERT INTO writer(generation) VALUES (0)",
        kBatchTableSql,
    };
    const std::vector<TypeLayout> layout = LayoutOf(dictionary);
    for (size_t t = 0; t < dictionary.records.size(); ++t) {
        const std::string table = TableName(dictionary.records[t].number);
        std::string columns = "recno bigint PRIMARY KEY, data bytea NOT NULL";
        for (int s : layout[t].memberSets) {
            const int32_t set = dictionary.sets[s].number;
            columns += ", " + OwnerColumn(set) + " bigint, " + SeqColumn(set) + " bigint";
            ddl.push_back("CREATE UNIQUE INDEX " + table + "_" + SeqColumn(set) + " ON " + table +
                          "(" + OwnerColumn(set) + ", " + SeqColumn(set) + ")");
        }
        for (int k : layout[t].keys) {
            const KeyField& key = dictionary.keys[k];
            columns += ", " + KeyColumn(key.number) + " bytea NOT NULL";
            ddl.push_back(std::string(key.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") +
                          table + "_" + KeyColumn(key.number) + " ON " + table + "(" +
                          KeyColumn(key.number) + (key.unique ? ")" : ", recno)"));
        }
        ddl.insert(ddl.begin() + 4, "CREATE TABLE " + table + "(" + columns + ")");
    }
    return ddl;
}

// Connects and points the session at the schema: the search path, the lock
// wait, durable commits, and read-only transactions for a reader.
std::unique_ptr<Connection> Connect(const ServerAddress& address, int lockTimeoutMs,
                                    bool readOnly) {
    std::unique_ptr<Connection> connection = Connection::Open(address.connection);
    if (!connection) {
        return nullptr;
    }
    const Statement config = connection->Prepare("SELECT set_config($1, $2, false)");
    const std::string timeout = std::to_string(lockTimeoutMs);
    const std::pair<std::string, std::string> settings[] = {
        {"search_path", address.schema},
        {"lock_timeout", timeout},
        {"synchronous_commit", "on"},
        {"default_transaction_read_only", readOnly ? "on" : "off"},
        // A notice ("already exists, skipping") is no failure: libpq would
        // print it on standard error.
        {"client_min_messages", "warning"},
        // A session whose process died while a statement waits (for the
        // write lock) ends within this, freeing what it held.
        {"client_connection_check_interval", "250"},
    };
    for (const auto& [name, value] : settings) {
        Params params;
        connection->Send(config, params.Text(name).Text(value));
    }
    if (connection->Sync() != Failure::kNone) {
        return nullptr;
    }
    return connection;
}

// The name quoted as an identifier of the connection's server.
bool QuotedName(Connection& connection, const std::string& name, std::string* quoted) {
    char* text = Pq().escapeIdentifier(connection.get(), name.c_str(), name.size());
    if (text == nullptr) {
        return false;
    }
    *quoted = text;
    Pq().freemem(text);
    return true;
}

// Whether the schema exists: 1, 0, or -1 when the server did not answer.
int SchemaExists(Connection& connection, const std::string& schema) {
    const Statement exists =
        connection.Prepare("SELECT count(*) > 0 FROM pg_namespace WHERE nspname = $1");
    Params params;
    connection.Send(exists, params.Text(schema), true);
    Rows rows;
    if (connection.Sync(&rows) != Failure::kNone || !rows || rows.Count() != 1) {
        return -1;
    }
    return rows.Bool(0, 0) ? 1 : 0;
}

// Connects to the address and reads the meta table of its schema: S_NOFILE
// when the server cannot be reached or the schema does not exist,
// S_DICTMISMATCH when the schema has no meta table (not one of ours).
int32_t ConnectToSchema(const ServerAddress& address, int lockTimeoutMs, bool readOnly,
                        std::unique_ptr<Connection>* connection, Rows* meta) {
    *connection = Connect(address, lockTimeoutMs, readOnly);
    if (!*connection) {
        return S_NOFILE;
    }
    const int exists = SchemaExists(**connection, address.schema);
    if (exists != 1) {
        if (exists == 0) {
            NoteFailure("the schema " + address.schema + " does not exist on the server");
        }
        return exists < 0 ? S_STORAGE : S_NOFILE;
    }
    // Without USAGE the schema's tables are not found by name at all: that
    // is a missing privilege, not another dictionary.
    const Statement usage = (*connection)->Prepare("SELECT has_schema_privilege($1, 'USAGE')");
    Params params;
    (*connection)->Send(usage, params.Text(address.schema), true);
    Rows may;
    if ((*connection)->Sync(&may) != Failure::kNone || !may || may.Count() != 1) {
        return S_STORAGE;
    }
    if (!may.Bool(0, 0)) {
        NoteFailure("permission denied for schema " + address.schema +
                    " (the server's user may not use it)");
        return S_NOPRIVILEGE;
    }
    const Statement read = (*connection)->Prepare("SELECT name, value FROM meta");
    (*connection)->Send(read, {}, true);
    const Failure failure = (*connection)->Sync(meta);
    if (failure != Failure::kNone || !*meta) {
        return failure == Failure::kOther       ? S_DICTMISMATCH
               : failure == Failure::kPrivilege ? S_NOPRIVILEGE
                                                : S_STORAGE;
    }
    return S_OKAY;
}

// The meta table's rows as its reader.
MetaReader MetaOf(const Rows& meta) {
    return [&meta](const char* name, std::string* value, bool* present) -> int32_t {
        *present = false;
        for (int row = 0; row < meta.Count(); ++row) {
            if (meta.Bytes(row, 0) == name) {
                *value = meta.Bytes(row, 1);
                *present = true;
            }
        }
        return S_OKAY;
    };
}

}  // namespace

std::string TableName(int32_t rectype) {
    return Named('r', rectype);
}
std::string OwnerColumn(int32_t set) {
    return Named('o', set);
}
std::string SeqColumn(int32_t set) {
    return Named('s', set);
}
std::string KeyColumn(int32_t key) {
    return Named('k', key);
}

int32_t CreateSchema(const ServerAddress& address, const Dictionary& dictionary) {
    if (!dictionary.Problem().empty() || !AddressProblem(address).empty()) {
        return S_BADARG;
    }
    std::unique_ptr<Connection> connection = Connect(address, 0, false);
    if (!connection) {
        return S_NOFILE;
    }
    const int exists = SchemaExists(*connection, address.schema);
    if (exists != 0) {
        if (exists > 0) {
            NoteFailure("the schema " + address.schema +
                        " exists on the server already (attaching uses the database in it)");
        }
        return exists < 0 ? S_STORAGE : S_DUPLICATE;
    }
    std::string schema;
    if (!QuotedName(*connection, address.schema, &schema)) {
        return S_STORAGE;
    }
    connection->SendText("BEGIN");
    connection->SendText("CREATE SCHEMA " + schema);
    for (const std::string& statement : SchemaDefinition(dictionary)) {
        connection->SendText(statement);
    }
    const Statement insert = connection->Prepare("INSERT INTO meta(name, value) VALUES ($1, $2)");
    const auto meta = MetaRows(dictionary, kServerFormat);
    for (const auto& [name, value] : meta) {
        Params params;
        connection->Send(insert, params.Text(name).Text(value));
    }
    connection->SendText("COMMIT");
    const Failure failure = connection->Sync();
    if (failure == Failure::kNone) {
        return S_OKAY;
    }
    if (!connection->Lost()) {
        connection->SendText("ROLLBACK");
        connection->Sync();
    }
    // A creator that raced this one made the schema first.
    return failure == Failure::kExists      ? S_DUPLICATE
           : failure == Failure::kPrivilege ? S_NOPRIVILEGE
                                            : S_STORAGE;
}

int32_t DropSchema(const ServerAddress& address) {
    if (!AddressProblem(address).empty()) {
        return S_BADARG;
    }
    std::unique_ptr<Connection> connection = Connect(address, 0, false);
    if (!connection) {
        return S_NOFILE;
    }
    std::string schema;
    if (!QuotedName(*connection, address.schema, &schema)) {
        return S_STORAGE;
    }
    connection->SendText("DROP SCHEMA " + schema + " CASCADE");
    const Failure failure = connection->Sync();
    return failure == Failure::kNone ? S_OKAY : failure == Failure::kOther ? S_NOFILE : S_STORAGE;
}

int32_t ConnectToDatabase(const ServerAddress& address, OpenMode mode, const Dictionary& dictionary,
                          int lockTimeoutMs, std::unique_ptr<Connection>* connection) {
    if (!dictionary.Problem().empty() || !AddressProblem(address).empty()) {
        return S_BADARG;
    }
    // The schema is checked as ours before anything may change it.
    Rows meta;
    int32_t status =
        ConnectToSchema(address, lockTimeoutMs, mode == OpenMode::kReadOnly, connection, &meta);
    const MetaReader read = MetaOf(meta);
    int32_t format = 0;
    if (status == S_OKAY) {
        status = ReadMetaFormat(read, &format);
    }
    return status == S_OKAY ? CheckMeta(format, kServerFormat, read, dictionary) : status;
}

int32_t ReadSchemaFormat(const ServerAddress& address, int32_t* format) {
    if (!AddressProblem(address).empty()) {
        return S_BADARG;
    }
    std::unique_ptr<Connection> connection;
    Rows meta;
    const int32_t status = ConnectToSchema(address, 0, true, &connection, &meta);
    return status == S_OKAY ? ReadMetaFormat(MetaOf(meta), format) : status;
}

}  // namespace tavlek::engine::pg
