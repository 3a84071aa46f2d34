// The tables of a database file, derived from its dictionary (format 2):
//
//   meta(name TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID
//       the meta table of storage_meta.h; its format is "2".
//
//   record_T(number INTEGER PRIMARY KEY,
//            owner_S INTEGER, seq_S INTEGER,      for each set S whose members are of type T
//            key_K_0 INTEGER NOT NULL, ...,       for each key K of type T, one per field
//            data BLOB NOT NULL)
//       one table per record type T, one row per record: number is the
//       record's number within its type, counted from 1 in order of creation
//       (its DB_ADDR is the type's first address + number, record_address.h);
//       data is the record whole, exactly its type's size.
//       owner_S is the record number of the record's owner in set S (of the
//       set's owner type), NULL while it has none, so a member has at most
//       one owner by construction; seq_S orders the owner's members (a new
//       member gets the owner's highest seq_S + 1, so it goes last).
//       key_K_i is the i-th field of key K, the int16 at its offset in data,
//       as a signed integer, so that the index orders as the key does.
//   set_S INDEX ON record_T(owner_S, seq_S)
//       the members of an owner in order.
//   key_K UNIQUE INDEX ON record_T(key_K_0, ...)              a unique key
//   key_K INDEX ON record_T(key_K_0, ..., number)             a key with duplicates
//       the key's entries in key order; equal values of a key with
//       duplicates in order of creation.
//   batch_ids(id BLOB PRIMARY KEY, record INTEGER NOT NULL,
//             stored INTEGER NOT NULL) WITHOUT ROWID
//       the batch ids of tavlek/engine.h: an id's bytes, the address of the
//       record it was stored with, and when (seconds since 1970 UTC). Made with the file; a file
//       made before it had the table gets it from its first transaction that names an id.
//
// WAL journal, synchronous=FULL: a commit returns once the WAL holds the
// transaction on disk. The WAL is copied into the file (checkpointed) when
// it passes kCheckpointPages pages and when the last connection closes, not
// at every commit.
#include "sqlite/format.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "failure_note.h"
#include "file_descriptor.h"
#include "storage_meta.h"
#include "tavlek/engine.h"

namespace tavlek::engine {

namespace {

// About 4 MiB of 4 KiB pages (SQLite's own default); a save of 1000 orders
// fills about 900. A WAL of 16 MiB spared the large saves some checkpoints
// but made every small save a fifth slower.
constexpr int kCheckpointPages = 1000;

std::string Number(int64_t n) {
    return std::to_string(n);
}

std::string SchemaSql(const Dictionary& dictionary) {
    std::string sql =
        "CREATE TABLE meta(name TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;";
    sql += kBatchTableSql;
    sql += ';';
    for (const RecordType& type : dictionary.records) {
        sql += "CREATE TABLE " + TableName(type) + "(number INTEGER PRIMARY KEY";
        for (const SetType& set : dictionary.sets) {
            if (set.member == type.number) {
                sql += ", " + OwnerColumn(set) + " INTEGER, " + SeqColumn(set) + " INTEGER";
            }
        }
        for (const KeyField& key : dictionary.keys) {
            if (key.record == type.number) {
                sql += ", " + KeyColumns(key, " INTEGER NOT NULL");
            }
        }
        sql += ", data BLOB NOT NULL);";
    }
    for (const SetType& set : dictionary.sets) {
        const RecordType& member = dictionary.records[dictionary.RecordIndex(set.member)];
        sql += "CREATE INDEX set_" + Number(set.number) + " ON " + TableName(member) + "(" +
               OwnerColumn(set) + ", " + SeqColumn(set) + ");";
    }
    for (const KeyField& key : dictionary.keys) {
        const RecordType& type = dictionary.records[dictionary.RecordIndex(key.record)];
        sql += std::string(key.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") + "key_" +
               Number(key.number) + " ON " + TableName(type) + "(" + KeyColumns(key) +
               (key.unique ? ");" : ", number);");
    }
    return sql;
}

// Runs a statement that answers at most one text row; the answer in *value
// (*present false when there is no row).
int QueryText(sqlite3* connection, const std::string& sql, const char* parameter,
              std::string* value, bool* present) {
    StatementHandle statement;
    int rc = Prepare(connection, sql, &statement);
    if (rc != SQLITE_OK) {
        return rc;
    }
    if (parameter != nullptr) {
        sqlite3_bind_text(statement.get(), 1, parameter, -1, SQLITE_STATIC);
    }
    rc = sqlite3_step(statement.get());
    *present = rc == SQLITE_ROW;
    if (rc == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(statement.get(), 0);
        *value = text ? reinterpret_cast<const char*>(text) : "";
        return SQLITE_OK;
    }
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

int PragmaText(sqlite3* connection, const char* sql, std::string* value) {
    bool present = false;
    return QueryText(connection, sql, nullptr, value, &present);
}

int ReadMeta(sqlite3* connection, const char* name, std::string* value, bool* present) {
    return QueryText(connection, "SELECT value FROM meta WHERE name = ?1", name, value, present);
}

// The status of a read of the meta table: a file without one is not one of
// ours.
int32_t MetaStatus(int rc, sqlite3* connection) {
    if ((rc & 0xFF) == SQLITE_ERROR) {
        return S_DICTMISMATCH;  // no meta table
    }
    return rc == SQLITE_OK ? S_OKAY : FailureStatus(rc, connection);
}

// The meta table of the file.
MetaReader MetaOf(sqlite3* connection) {
    return [connection](const char* name, std::string* value, bool* present) {
        return MetaStatus(ReadMeta(connection, name, value, present), connection);
    };
}

int WriteMeta(sqlite3* connection, const char* name, const std::string& value) {
    StatementHandle statement;
    int rc = Prepare(connection, "INSERT INTO meta(name, value) VALUES (?1, ?2)", &statement);
    if (rc != SQLITE_OK) {
        return rc;
    }
    sqlite3_bind_text(statement.get(), 1, name, -1, SQLITE_STATIC);
    sqlite3_bind_text(statement.get(), 2, value.data(), static_cast<int>(value.size()),
                      SQLITE_STATIC);
    rc = sqlite3_step(statement.get());
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Writes the empty database into the new file at path.
int32_t BuildFile(const std::string& path, const Dictionary& dictionary) {
    ConnectionHandle connection;
    int rc = OpenConnection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &connection);
    if (rc != SQLITE_OK) {
        return FailureStatus(rc, connection.get());
    }
    sqlite3* db = connection.get();
    rc = Exec(db, "PRAGMA synchronous=FULL; BEGIN");
    if (rc == SQLITE_OK)
        rc = Exec(db, SchemaSql(dictionary).c_str());
    for (const auto& [name, value] : MetaRows(dictionary, kSqliteFormat)) {
        if (rc == SQLITE_OK)
            rc = WriteMeta(db, name.c_str(), value);
    }
    if (rc == SQLITE_OK)
        rc = Exec(db, "COMMIT");
    if (rc == SQLITE_OK) {
        std::string mode;
        rc = PragmaText(db, "PRAGMA journal_mode=WAL", &mode);
        if (rc == SQLITE_OK && mode != "wal") {
            rc = SQLITE_ERROR;
        }
    }
    return rc == SQLITE_OK ? S_OKAY : S_STORAGE;
}

std::string DirectoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

void SyncDirectory(const std::string& directory) {
    const FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) {
        ::fsync(fd.get());
    }
}

// True when the file at path is missing or a regular file; a symlink (which
// would have SQLite make or use files outside the directory) or anything
// else is refused.
bool IsRegularOrMissing(const std::string& path, bool* exists) {
    struct stat info;
    *exists = ::lstat(path.c_str(), &info) == 0;
    return !*exists ? errno == ENOENT : S_ISREG(info.st_mode);
}

// The URI of the file at path opened as immutable: SQLite then reads the file
// alone, with no locks and no shared memory.
std::string ImmutableUri(const std::string& path) {
    std::string uri = "file:";
    for (char c : path) {
        if (c == '%' || c == '?' || c == '#') {
            static const char kHex[] = "0123456789abcdef";
            uri += '%';
            uri += kHex[static_cast<unsigned char>(c) >> 4];
            uri += kHex[c & 0xF];
        } else {
            uri += c;
        }
    }
    return uri + "?immutable=1";
}

int ReadFormatText(const std::string& name, int flags, int lockTimeoutMs,
                   ConnectionHandle* connection, std::string* text, bool* present) {
    int rc = OpenConnection(name, flags, connection);
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(connection->get(), lockTimeoutMs);
        rc = ReadMeta(connection->get(), "format", text, present);
    }
    return rc;
}

// Opens the file and reads its format: S_DICTMISMATCH when it has no meta
// table or no format (not one of ours).
//
// A reader needs the WAL's shared-memory file, and SQLite cannot make one in
// a directory it may not write. Where there is no WAL, the file holds every
// committed transaction, and a reader opens it as immutable instead.
int32_t OpenAndReadFormat(const std::string& path, int flags, int lockTimeoutMs,
                          ConnectionHandle* connection, int32_t* format) {
    bool exists = false, walExists = false, shmExists = false;
    for (const auto& [file, found] :
         {std::pair{path, &exists}, {path + "-wal", &walExists}, {path + "-shm", &shmExists}}) {
        if (!IsRegularOrMissing(file, found)) {
            NoteFailure(file + ": is a symlink or not a regular file");
            return S_NOFILE;
        }
    }
    if (!exists) {
        NoteFailure(path + ": " + std::strerror(ENOENT));
        return S_NOFILE;
    }
    std::string text;
    bool present = false;
    int rc = ReadFormatText(path, flags, lockTimeoutMs, connection, &text, &present);
    const bool cannotShare = rc == SQLITE_READONLY_DIRECTORY || rc == SQLITE_READONLY_CANTINIT;
    if (cannotShare && (flags & SQLITE_OPEN_READONLY) != 0 && !walExists) {
        rc = ReadFormatText(ImmutableUri(path), flags | SQLITE_OPEN_URI, lockTimeoutMs, connection,
                            &text, &present);
    }
    const int32_t status = MetaStatus(rc, connection->get());
    return status == S_OKAY ? ParseMetaFormat(text, present, format) : status;
}

}  // namespace

std::string TableName(const RecordType& type) {
    return "record_" + Number(type.number);
}
std::string OwnerColumn(const SetType& set) {
    return "owner_" + Number(set.number);
}
std::string SeqColumn(const SetType& set) {
    return "seq_" + Number(set.number);
}
std::string KeyColumns(const KeyField& key, const char* suffix) {
    std::string columns;
    for (size_t i = 0; i < key.offsets.size(); ++i) {
        columns += (i == 0 ? "key_" : ", key_") + Number(key.number) + "_" + Number(i) + suffix;
    }
    return columns;
}

int32_t CreateDatabaseFile(const std::string& path, const Dictionary& dictionary) {
    if (!dictionary.Problem().empty() || path.empty()) {
        return S_BADARG;
    }
    // A journal left behind by a removed database would be replayed onto the
    // new file: that counts as a database being there.
    struct stat info;
    for (const char* suffix : {"", "-wal", "-shm"}) {
        if (::lstat((path + suffix).c_str(), &info) == 0) {
            return S_DUPLICATE;
        }
    }
    // Built under a temporary name and linked into place: link() fails when
    // the name exists, so a racing creator or opener never sees half a file.
    std::string temporary = path + ".creating." + std::to_string(::getpid());
    ::unlink(temporary.c_str());
    int32_t status = BuildFile(temporary, dictionary);
    if (status == S_OKAY && ::link(temporary.c_str(), path.c_str()) != 0) {
        status = errno == EEXIST ? S_DUPLICATE : S_STORAGE;
    }
    ::unlink(temporary.c_str());
    ::unlink((temporary + "-wal").c_str());
    ::unlink((temporary + "-shm").c_str());
    if (status == S_OKAY) {
        ::chmod(
            path.c_str(), 0644 & ~[] {
                mode_t mask = ::umask(0);
                ::umask(mask);
                return mask;
            }());
        SyncDirectory(DirectoryOf(path));
    }
    return status;
}

int32_t OpenDatabaseFile(const std::string& path, OpenMode mode, const Dictionary& dictionary,
                         int lockTimeoutMs, ConnectionHandle* connection) {
    if (!dictionary.Problem().empty() || path.empty()) {
        return S_BADARG;
    }
    ConnectionHandle opened;
    int32_t format = 0;
    int32_t status = OpenAndReadFormat(
        path, mode == OpenMode::kReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE,
        lockTimeoutMs, &opened, &format);
    if (status != S_OKAY) {
        return status;
    }
    // The file is checked as ours before anything may change it.
    sqlite3* db = opened.get();
    status = CheckMeta(format, kSqliteFormat, MetaOf(db), dictionary);
    if (status != S_OKAY) {
        return status;
    }
    std::string journal;
    int rc = PragmaText(
        db, mode == OpenMode::kShared ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode",
        &journal);
    if (rc != SQLITE_OK) {
        return FailureStatus(rc, db);
    }
    if (mode == OpenMode::kShared && journal != "wal") {
        return S_STORAGE;
    }
    const std::string pragmas =
        "PRAGMA synchronous=FULL; PRAGMA wal_autocheckpoint=" + Number(kCheckpointPages);
    rc = Exec(db, pragmas.c_str());
    if (rc != SQLITE_OK) {
        return FailureStatus(rc, db);
    }
    *connection = std::move(opened);
    return S_OKAY;
}

int32_t ReadDatabaseFormat(const std::string& path, int lockTimeoutMs, int32_t* format) {
    ConnectionHandle connection;
    return OpenAndReadFormat(path, SQLITE_OPEN_READONLY, lockTimeoutMs, &connection, format);
}

}  // namespace tavlek::engine
