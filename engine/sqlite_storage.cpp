// The SQLite schema of a database file, created once by SqliteStorage::Create:
//
//   meta(name TEXT PRIMARY KEY, value TEXT) WITHOUT ROWID
//       'format' = "1"; 'dictionary' = the dictionary's name; 'definition' =
//       its canonical definition text (Dictionary::Definition), the
//       fingerprint compared at every open.
//   record(addr INTEGER PRIMARY KEY, data BLOB NOT NULL)
//       one row per record, the record whole, exactly its type's size. addr
//       is the record's DB_ADDR, which carries its type (record_address.h).
//   member(set_id, owner, seq, addr, PRIMARY KEY(set_id, owner, seq)) WITHOUT ROWID
//   member_record UNIQUE INDEX ON member(set_id, addr)
//       one row per set membership: member addr under owner in set set_id,
//       ordered by seq (a new member gets the owner's highest seq + 1, so it
//       goes last; the write transaction remembers each set's last owner
//       and seq). The unique index gives one owner per member and the owner
//       of a record.
//   key_entry(field, value BLOB, dup, addr, PRIMARY KEY(field, value, dup)) WITHOUT ROWID
//       one row per key entry: value in the encoding of key_encoding.h, so
//       that BLOB order is key order; dup is 0 in a unique key (the primary
//       key then refuses a second record with the value) and the record's
//       addr otherwise.
//
// WAL journal, synchronous=FULL. Every statement is prepared once per open
// database with fixed text, and every value is bound.
#include "sqlite_storage.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "record_address.h"
#include "tavlek/engine.h"

namespace tavlek::engine {

void StatementDeleter::operator()(sqlite3_stmt* statement) const {
    sqlite3_finalize(statement);
}
// sqlite3_close refuses while a statement of the connection is unfinalized, so the statement
// handles have to go first.
void ConnectionDeleter::operator()(sqlite3* connection) const {
    sqlite3_close(connection);
}

namespace {

// Stored and compared as text, so a file matches only when its 'format' row holds exactly this
// string.
constexpr const char* kFormat = "1";

// The constraints are part of the logic, not just protection: InsertRecord reads a primary key
// refusal by key_entry as a duplicate value, and InsertMember reads a refusal by member_record as
// a member that already has an owner.
constexpr const char* kSchema =
    "CREATE TABLE meta(name TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE record(addr INTEGER PRIMARY KEY, data BLOB NOT NULL);"
    "CREATE TABLE member(set_id INTEGER NOT NULL, owner INTEGER NOT NULL, seq INTEGER NOT NULL,"
    " addr INTEGER NOT NULL, PRIMARY KEY(set_id, owner, seq)) WITHOUT ROWID;"
    "CREATE UNIQUE INDEX member_record ON member(set_id, addr);"
    "CREATE TABLE key_entry(field INTEGER NOT NULL, value BLOB NOT NULL, dup INTEGER NOT NULL,"
    " addr INTEGER NOT NULL, PRIMARY KEY(field, value, dup)) WITHOUT ROWID;";

// The status of an SQLite result code.
int32_t check(int rc) {
    // The low byte is the primary code, so extended codes fall into the same cases. SQLITE_ROW and
    // SQLITE_DONE count as success here; a caller for which one of them is unexpected has to turn
    // S_OKAY into a failure itself, as Failed does.
    switch (rc & 0xFF) {
        case SQLITE_OK:
        case SQLITE_ROW:
        case SQLITE_DONE:
            return S_OKAY;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return S_TIMEOUT;
        case SQLITE_NOTADB:
            return S_DICTMISMATCH;
        case SQLITE_READONLY:
            return S_READONLY;
        case SQLITE_CANTOPEN:
            return S_NOFILE;
        default:
            return S_STORAGE;
    }
}

// Resets a statement when the scope of its use ends, so that no statement
// keeps a read transaction open.
class Use {
  public:
    // Holds the bare pointer without owning it, so the handle must outlive the guard.
    explicit Use(const StatementHandle& statement) : statement_(statement.get()) {}
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    // The result only repeats the error of the last step, which the caller has already seen. A
    // reset keeps the bindings, so each use binds its parameters again before stepping.
    ~Use() { sqlite3_reset(statement_); }
    sqlite3_stmt* operator*() const { return statement_; }

  private:
    sqlite3_stmt* statement_;
};

int Exec(sqlite3* connection, const char* sql) {
    return sqlite3_exec(connection, sql, nullptr, nullptr, nullptr);
}

int PrepareOne(sqlite3* connection, const char* sql, StatementHandle* statement) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v3(connection, sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    // On failure raw is null and the handle ends up empty.
    statement->reset(raw);
    return rc;
}

int OpenConnection(const std::string& path, int flags, ConnectionHandle* connection) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    // Taken over before rc is checked, because SQLite usually hands out a connection even when
    // opening fails, and that one must be closed too.
    connection->reset(raw);
    if (rc == SQLITE_OK) {
        // Later code depends on the extended codes: LockWrite tells SQLITE_BUSY_SNAPSHOT from
        // plain busy, and the inserts tell a primary key refusal from a unique index refusal.
        sqlite3_extended_result_codes(raw, 1);
    }
    return rc;
}

// Runs a pragma that answers one text row; the answer in *value.
int PragmaText(sqlite3* connection, const char* sql, std::string* value) {
    StatementHandle statement;
    int rc = PrepareOne(connection, sql, &statement);
    if (rc != SQLITE_OK) {
        return rc;
    }
    rc = sqlite3_step(statement.get());
    if (rc == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(statement.get(), 0);
        *value = text ? reinterpret_cast<const char*>(text) : "";
        return SQLITE_OK;
    }
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// A missing row is reported through *present with SQLITE_OK, so the caller must look at both. A
// missing meta table already fails in the prepare, with SQLITE_ERROR.
int ReadMeta(sqlite3* connection, const char* name, std::string* value, bool* present) {
    StatementHandle statement;
    int rc = PrepareOne(connection, "SELECT value FROM meta WHERE name = ?1", &statement);
    if (rc != SQLITE_OK) {
        return rc;
    }
    sqlite3_bind_text(statement.get(), 1, name, -1, SQLITE_STATIC);
    rc = sqlite3_step(statement.get());
    *present = rc == SQLITE_ROW;
    if (rc == SQLITE_ROW) {
        *value = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
        return SQLITE_OK;
    }
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// A plain INSERT: writing a name a second time is refused by the primary key of meta. The texts
// are bound without a copy, which holds because the statement ends with this call and the
// arguments outlive it.
int WriteMeta(sqlite3* connection, const char* name, const std::string& value) {
    StatementHandle statement;
    int rc = PrepareOne(connection, "INSERT INTO meta(name, value) VALUES (?1, ?2)", &statement);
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
    // The connection closes when this function returns. As the last one on the file, its close
    // moves the WAL content into the main file, which is what lets Create link that file alone.
    ConnectionHandle connection;
    int rc = OpenConnection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &connection);
    if (rc != SQLITE_OK) {
        return check(rc);
    }
    sqlite3* db = connection.get();
    rc = Exec(db, "PRAGMA synchronous=FULL; BEGIN");
    if (rc == SQLITE_OK)
        rc = Exec(db, kSchema);
    if (rc == SQLITE_OK)
        rc = WriteMeta(db, "format", kFormat);
    if (rc == SQLITE_OK)
        rc = WriteMeta(db, "dictionary", dictionary.name);
    if (rc == SQLITE_OK)
        rc = WriteMeta(db, "definition", dictionary.Definition());
    if (rc == SQLITE_OK)
        rc = Exec(db, "COMMIT");
    if (rc == SQLITE_OK) {
        std::string mode;
        // Comes after COMMIT, since a transaction cannot switch to WAL. The mode is recorded in
        // the file and so holds for later connections too.
        rc = PragmaText(db, "PRAGMA journal_mode=WAL", &mode);
        // When SQLite cannot switch, it may answer the mode still in force instead of an error, so
        // the answer is compared as well.
        if (rc == SQLITE_OK && mode != "wal") {
            rc = SQLITE_ERROR;
        }
    }
    return rc == SQLITE_OK ? S_OKAY : S_STORAGE;
}

// Keeps the trailing slash so that a file in the root directory gives "/" and not an empty name:
// "/data/a.db" gives "/data/", and "a.db" gives ".".
std::string DirectoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

// Makes the new directory entry last through a crash; syncing the file alone does not cover its
// name. A failure is not reported and does not change the result of Create.
void SyncDirectory(const std::string& directory) {
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Taken from the steady clock, so a change of the system time cannot stretch or cut a wait. Only
// differences between two values mean anything.
int64_t MillisecondsNow() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// Checks for an existing database, builds the file under a temporary name, links it to path,
// removes the temporary names and finally syncs the directory. The temporary file is removed on
// failure as well.
int32_t SqliteStorage::Create(const std::string& path, const Dictionary& dictionary) {
    if (!dictionary.Problem().empty() || path.empty()) {
        return S_BADARG;
    }
    // A journal left behind by a removed database would be replayed onto the
    // new file: that counts as a database being there.
    struct stat info;
    for (const char* suffix : {"", "-wal", "-shm"}) {
        // lstat does not follow a symbolic link, so even a link that points nowhere counts as
        // something being there.
        if (::lstat((path + suffix).c_str(), &info) == 0) {
            return S_DUPLICATE;
        }
    }
    // Built under a temporary name and linked into place: link() fails when
    // the name exists, so a racing creator or opener never sees half a file.
    std::string temporary = path + ".creating." + std::to_string(::getpid());
    ::unlink(temporary.c_str());
    // BuildFile would open an existing file just as well as create one, hence the removal of the
    // temporary name right before.
    int32_t status = BuildFile(temporary, dictionary);
    // link() gives the finished file a second name, so removing the temporary one below leaves it
    // at path. errno is read at once, before the unlink calls can change it.
    if (status == S_OKAY && ::link(temporary.c_str(), path.c_str()) != 0) {
        status = errno == EEXIST ? S_DUPLICATE : S_STORAGE;
    }
    ::unlink(temporary.c_str());
    ::unlink((temporary + "-wal").c_str());
    ::unlink((temporary + "-shm").c_str());
    // The final permissions are 0644 less the process's umask: a umask of 022 leaves 0644, and 077
    // leaves 0600.
    if (status == S_OKAY) {
        ::chmod(
            path.c_str(), 0644 & ~[] {
                // umask() tells the old mask only while setting a new one, so the second call puts
                // the old one back.
                mode_t mask = ::umask(0);
                ::umask(mask);
                return mask;
            }());
        // Must follow the link, as it is the entry for path that has to reach the disk.
        SyncDirectory(DirectoryOf(path));
    }
    return status;
}

int32_t SqliteStorage::Open(const std::string& path, OpenMode mode, const Dictionary& dictionary,
                            int lock_timeout_ms, std::unique_ptr<Storage>* storage) {
    if (!dictionary.Problem().empty() || path.empty()) {
        return S_BADARG;
    }
    struct stat info;
    // stat follows symbolic links, so a link to a database can be opened. A directory or device
    // gives S_NOFILE.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return S_NOFILE;
    }
    ConnectionHandle connection;
    // Neither choice includes SQLITE_OPEN_CREATE: if the file disappears after the test above,
    // opening fails and no empty database is made in its place.
    int flags = mode == OpenMode::kReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    int rc = OpenConnection(path, flags, &connection);
    if (rc != SQLITE_OK) {
        return check(rc);
    }
    sqlite3* db = connection.get();
    // Set before the first read, because reading the meta rows can already meet a lock.
    sqlite3_busy_timeout(db, lock_timeout_ms);
    // The file is checked as ours before anything may change it.
    std::string format, name, definition;
    bool has_format = false, has_name = false, has_definition = false;
    // SQLite does not read the file until the first statement needs it, so a file that is no
    // database shows up here as SQLITE_NOTADB, which check() turns into S_DICTMISMATCH.
    rc = ReadMeta(db, "format", &format, &has_format);
    if ((rc & 0xFF) == SQLITE_ERROR) {
        return S_DICTMISMATCH;  // no meta table: not one of our databases
    }
    if (rc == SQLITE_OK)
        rc = ReadMeta(db, "dictionary", &name, &has_name);
    if (rc == SQLITE_OK)
        rc = ReadMeta(db, "definition", &definition, &has_definition);
    if (rc != SQLITE_OK) {
        return check(rc);
    }
    // The full definition is compared, not just the name: records are stored as raw bytes, so a
    // file made under a changed definition must not be read with this one.
    if (!has_format || format != kFormat || !has_name || name != dictionary.name ||
        !has_definition || definition != dictionary.Definition()) {
        return S_DICTMISMATCH;
    }
    std::string journal;
    // Only shared mode sets the journal mode. The other modes merely ask for it, which brings out
    // errors without changing the file.
    rc = PragmaText(db,
                    mode == OpenMode::kShared ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode",
                    &journal);
    if (rc != SQLITE_OK) {
        return check(rc) == S_STORAGE && (rc & 0xFF) == SQLITE_ERROR ? S_DICTMISMATCH : check(rc);
    }
    if (mode == OpenMode::kShared && journal != "wal") {
        return S_STORAGE;
    }
    // This setting belongs to the connection and is not kept in the file, so what BuildFile set
    // does not carry over.
    rc = Exec(db, "PRAGMA synchronous=FULL");
    if (rc != SQLITE_OK) {
        return check(rc);
    }
    // Owned from here on, so a failed Prepare frees the connection together with the statements
    // made so far.
    std::unique_ptr<SqliteStorage> opened(
        new SqliteStorage(std::move(connection), mode, dictionary, lock_timeout_ms));
    int32_t status = opened->Prepare();
    if (status != S_OKAY) {
        return status;
    }
    *storage = std::move(opened);
    return S_OKAY;
}

// next_address_ has one entry per record type, where 0 means not looked up yet, and
// last_member_of_ has one per set. Both are indexed by position in the dictionary, not by type or
// set number.
SqliteStorage::SqliteStorage(ConnectionHandle connection, OpenMode mode,
                             const Dictionary& dictionary, int lock_timeout_ms)
    : connection_(std::move(connection)),
      read_only_(mode == OpenMode::kReadOnly),
      dictionary_(dictionary),
      lock_timeout_ms_(lock_timeout_ms),
      next_address_(dictionary.records.size(), 0),
      last_member_of_(dictionary.sets.size()) {}

SqliteStorage::~SqliteStorage() {
    // Autocommit is off exactly while an SQLite transaction is open. The rollback runs in the
    // destructor body, where the statement and the connection still exist. After a failed Prepare
    // no transaction is open, so a missing rollback_ is not touched.
    if (connection_ && !sqlite3_get_autocommit(connection_.get())) {
        Use use(rollback_);
        sqlite3_step(*use);
    }
}

// Stops at the first statement that fails. The schema must exist by now, since preparing looks up
// the tables and columns.
int32_t SqliteStorage::Prepare() {
    sqlite3* db = connection_.get();
    // The key steps compare (value, dup) as a pair: with entries (A,1), (A,5) and (B,2), the one
    // after (A,1) is (A,5), then (B,2). In next_member_ the inner SELECT yields NULL when ?3 is
    // not in the set, and the comparison then matches no row.
    const struct {
        StatementHandle* statement;
        const char* sql;
    } statements[] = {
        {&begin_, "BEGIN"},
        {&begin_immediate_, "BEGIN IMMEDIATE"},
        // Writes nothing, but as a write statement it takes the write lock.
        {&take_write_lock_, "DELETE FROM meta WHERE 0"},
        {&commit_, "COMMIT"},
        {&rollback_, "ROLLBACK"},
        {&insert_record_, "INSERT INTO record(addr, data) VALUES (?1, ?2)"},
        {&delete_record_, "DELETE FROM record WHERE addr = ?1"},
        {&read_record_, "SELECT data FROM record WHERE addr = ?1"},
        {&last_record_,
         "SELECT addr FROM record WHERE addr > ?1 AND addr < ?2 ORDER BY addr DESC LIMIT 1"},
        {&next_record_,
         "SELECT addr FROM record WHERE addr > ?1 AND addr < ?2 ORDER BY addr LIMIT 1"},
        {&insert_member_, "INSERT INTO member(set_id, owner, seq, addr) VALUES (?1, ?2, ?3, ?4)"},
        {&last_member_,
         "SELECT seq FROM member WHERE set_id = ?1 AND owner = ?2 ORDER BY seq DESC LIMIT 1"},
        {&first_member_,
         "SELECT addr FROM member WHERE set_id = ?1 AND owner = ?2 ORDER BY seq LIMIT 1"},
        {&next_member_,
         "SELECT addr FROM member WHERE set_id = ?1 AND owner = ?2 AND seq >"
         " (SELECT seq FROM member WHERE set_id = ?1 AND addr = ?3) ORDER BY seq LIMIT 1"},
        {&owner_of_, "SELECT owner FROM member WHERE set_id = ?1 AND addr = ?2"},
        {&insert_key_, "INSERT INTO key_entry(field, value, dup, addr) VALUES (?1, ?2, ?3, ?4)"},
        {&delete_key_, "DELETE FROM key_entry WHERE field = ?1 AND value = ?2 AND dup = ?3"},
        {&find_key_,
         "SELECT value, dup, addr FROM key_entry WHERE field = ?1 AND value = ?2"
         " ORDER BY dup LIMIT 1"},
        {&key_before_,
         "SELECT value, dup, addr FROM key_entry WHERE field = ?1 AND (value, dup) < (?2, ?3)"
         " ORDER BY value DESC, dup DESC LIMIT 1"},
        {&key_after_,
         "SELECT value, dup, addr FROM key_entry WHERE field = ?1 AND (value, dup) > (?2, ?3)"
         " ORDER BY value, dup LIMIT 1"},
        {&key_first_,
         "SELECT value, dup, addr FROM key_entry WHERE field = ?1 ORDER BY value, dup LIMIT 1"},
        {&key_last_,
         "SELECT value, dup, addr FROM key_entry WHERE field = ?1"
         " ORDER BY value DESC, dup DESC LIMIT 1"},
    };
    for (const auto& s : statements) {
        int rc = PrepareOne(db, s.sql, s.statement);
        if (rc != SQLITE_OK) {
            return check(rc);
        }
    }
    return S_OKAY;
}

// Some errors make SQLite roll back the whole transaction by itself. Autocommit is then on again
// although began_ is set, and lost_ makes later reads and writes fail until the transaction is
// ended, so they cannot run outside it unnoticed.
int32_t SqliteStorage::Failed(int rc) {
    if (began_ && sqlite3_get_autocommit(connection_.get())) {
        lost_ = true;
    }
    int32_t status = check(rc);
    // Callers come here only after an unexpected result, so a code that check() takes for success,
    // such as a row where none was due, must still be a failure.
    return status == S_OKAY ? S_STORAGE : status;
}

// Only marks the transaction as open. SQLite's own BEGIN waits for the first read in
// EnsureSnapshot or the first write in LockWrite, so a transaction that starts with a write takes
// the lock directly and cannot be stale.
int32_t SqliteStorage::Begin() {
    if (in_transaction_) {
        return S_TRACTIVE;
    }
    in_transaction_ = true;
    return S_OKAY;
}

int32_t SqliteStorage::EnsureSnapshot() {
    // Outside a transaction nothing is begun: each read then runs by itself and sees the newest
    // committed state. Inside one, BEGIN runs once and later calls only report whether the
    // transaction was lost.
    if (!in_transaction_ || began_) {
        return lost_ ? S_STORAGE : S_OKAY;
    }
    // A plain BEGIN takes no snapshot yet; the first SELECT after it does, and that fixes what the
    // rest of the transaction sees.
    Use use(begin_);
    int rc = sqlite3_step(*use);
    if (rc != SQLITE_DONE) {
        return Failed(rc);
    }
    began_ = true;
    return S_OKAY;
}

// Must succeed before anything is written. Once the lock is held, further calls return at once,
// and the lock stays until the transaction ends.
int32_t SqliteStorage::LockWrite() {
    if (!in_transaction_) {
        return S_NOTRANS;
    }
    if (read_only_) {
        return S_READONLY;
    }
    if (lost_) {
        return S_STORAGE;
    }
    if (write_locked_) {
        return S_OKAY;
    }
    if (!began_) {
        // SQLite's busy handler waits up to lock_timeout_ms_ for the writer.
        Use use(begin_immediate_);
        int rc = sqlite3_step(*use);
        if (rc != SQLITE_DONE) {
            // No transaction was opened, so both flags stay false and nothing is lost: the caller
            // may try again within the same transaction.
            return check(rc) == S_OKAY ? S_STORAGE : check(rc);
        }
        began_ = true;
        write_locked_ = true;
        return S_OKAY;
    }
    // The transaction has read under its snapshot already. SQLite gives such
    // a reader the write lock only when no other writer holds it (else BUSY,
    // without waiting) and only when its snapshot is still the newest (else
    // BUSY_SNAPSHOT, which no wait can mend). The attempt changes nothing,
    // so it is repeated until the lock's bound.
    int64_t deadline = MillisecondsNow() + lock_timeout_ms_;
    for (;;) {
        int rc;
        {
            // The inner scope resets the statement before the sleep, so that the next round steps
            // it afresh.
            Use use(take_write_lock_);
            rc = sqlite3_step(*use);
        }
        if (rc == SQLITE_DONE) {
            write_locked_ = true;
            return S_OKAY;
        }
        // Tested before the masked code, because its low byte is SQLITE_BUSY as well and the loop
        // would otherwise wait out the whole time for nothing. Only a new transaction gets a newer
        // snapshot.
        if (rc == SQLITE_BUSY_SNAPSHOT) {
            return S_STALE;
        }
        if ((rc & 0xFF) != SQLITE_BUSY) {
            return Failed(rc);
        }
        int64_t left = deadline - MillisecondsNow();
        // Tested after the attempt, so even a timeout of 0 tries once.
        if (left <= 0) {
            return S_TIMEOUT;
        }
        // Sleeps 5 ms between attempts, or less at the end: with 3 ms left it sleeps 3 and then
        // tries a last time.
        std::this_thread::sleep_for(std::chrono::milliseconds(left < 5 ? left : 5));
    }
}

// Ends the transaction whatever the result, so a failed commit cannot be repeated; the caller has
// to begin again. If nothing was read or written, SQLite is not called at all.
int32_t SqliteStorage::Commit() {
    if (!in_transaction_) {
        return S_NOTRANS;
    }
    // A lost transaction is never committed, as part of its writes may be missing.
    int32_t status = lost_ ? S_STORAGE : S_OKAY;
    if (began_ && !lost_) {
        int rc;
        {
            Use use(commit_);
            rc = sqlite3_step(*use);
        }
        if (rc != SQLITE_DONE) {
            status = check(rc) == S_OKAY ? S_STORAGE : check(rc);
            // A COMMIT that fails, for instance with SQLITE_BUSY, can leave the transaction open.
            // It is rolled back here, or the next BEGIN would be refused.
            if (!sqlite3_get_autocommit(connection_.get())) {
                Use use(rollback_);
                sqlite3_step(*use);
            }
        }
    }
    EndTransaction();
    return status;
}

void SqliteStorage::Abort() {
    // SQLite may have rolled back on its own after an error, in which case there is nothing left
    // to undo. Without a transaction the call only clears the flags.
    if (began_ && !sqlite3_get_autocommit(connection_.get())) {
        Use use(rollback_);
        sqlite3_step(*use);
    }
    EndTransaction();
}

void SqliteStorage::EndTransaction() {
    in_transaction_ = false;
    began_ = false;
    write_locked_ = false;
    lost_ = false;
    // The cached addresses and seqs hold only under this transaction's write lock: after a
    // rollback the rows they count may be gone, and after a commit another connection may add
    // more.
    std::fill(next_address_.begin(), next_address_.end(), 0);
    std::fill(last_member_of_.begin(), last_member_of_.end(), LastMember{});
}

// Gives the address for a new record without reserving it; InsertRecord moves the cache on after
// the record is stored. The write lock must be held, or another connection could take the same
// address.
int32_t SqliteStorage::NextAddress(int record_index, int64_t* addr) {
    int64_t& next = next_address_[record_index];
    if (next == 0) {
        int32_t rectype = dictionary_.records[record_index].number;
        Use use(last_record_);
        sqlite3_bind_int64(*use, 1, FirstAddressOf(rectype));
        sqlite3_bind_int64(*use, 2, EndAddressOf(rectype));
        int rc = sqlite3_step(*use);
        // One past the highest address in use: if that is FirstAddressOf + 7, the new one is
        // FirstAddressOf + 8. A type without records starts at FirstAddressOf + 1, as the lookup
        // leaves out the first address itself.
        if (rc == SQLITE_ROW) {
            next = sqlite3_column_int64(*use, 0) + 1;
        } else if (rc == SQLITE_DONE) {
            next = FirstAddressOf(rectype) + 1;
        } else {
            return Failed(rc);
        }
    }
    // The address carries the type, so running past the end would give a record of this type an
    // address outside its range.
    if (next >= EndAddressOf(dictionary_.records[record_index].number)) {
        return S_STORAGE;
    }
    *addr = next;
    return S_OKAY;
}

// Stores the key entries and then the record, all under the write lock. On failure the entries are
// taken out again, so the transaction can go on after an S_DUPLICATE. data must hold the full size
// of the type.
int32_t SqliteStorage::InsertRecord(int record_index, const void* data, int64_t* addr) {
    int32_t status = LockWrite();
    if (status != S_OKAY) {
        return status;
    }
    int64_t new_addr = 0;
    status = NextAddress(record_index, &new_addr);
    if (status != S_OKAY) {
        return status;
    }
    const RecordType& type = dictionary_.records[record_index];
    // Key entries first: a unique key refuses the record before anything of it is stored.
    size_t keys_stored = 0;
    // Declared outside the loops because its buffer is bound without a copy and has to live until
    // the statement is reset.
    KeyEntry entry;
    for (const KeyField& key : dictionary_.keys) {
        if (key.record != type.number) {
            continue;
        }
        entry.length = EncodeRecordKey(key, data, entry.value);
        Use use(insert_key_);
        sqlite3_bind_int(*use, 1, key.number);
        sqlite3_bind_blob(*use, 2, entry.value, static_cast<int>(entry.length), SQLITE_STATIC);
        sqlite3_bind_int64(*use, 3, key.unique ? 0 : new_addr);
        sqlite3_bind_int64(*use, 4, new_addr);
        int rc = sqlite3_step(*use);
        if (rc != SQLITE_DONE) {
            // A refused constraint undoes only its own statement and leaves the transaction open.
            // For a unique key, dup is 0 and the refusal means that another record has the value.
            status = rc == SQLITE_CONSTRAINT_PRIMARYKEY ? S_DUPLICATE : Failed(rc);
            break;
        }
        ++keys_stored;
    }
    if (status == S_OKAY) {
        Use use(insert_record_);
        sqlite3_bind_int64(*use, 1, new_addr);
        sqlite3_bind_blob(*use, 2, data, static_cast<int>(type.size), SQLITE_STATIC);
        int rc = sqlite3_step(*use);
        if (rc != SQLITE_DONE) {
            status = Failed(rc);
        }
    }
    if (status != S_OKAY) {
        // Take back the key entries already stored for the refused record.
        for (const KeyField& key : dictionary_.keys) {
            // The entries are deleted in the order they were stored, and the count stops the walk
            // before the refused one. If the third key was refused, keys_stored is 2 and the first
            // two go. Going on would be harmful: with a unique key, the third delete would hit the
            // entry of the other record.
            if (keys_stored == 0 || lost_) {
                break;
            }
            if (key.record != type.number) {
                continue;
            }
            // Encoded again, since entry holds only the value of the key handled last.
            entry.length = EncodeRecordKey(key, data, entry.value);
            Use use(delete_key_);
            sqlite3_bind_int(*use, 1, key.number);
            sqlite3_bind_blob(*use, 2, entry.value, static_cast<int>(entry.length), SQLITE_STATIC);
            sqlite3_bind_int64(*use, 3, key.unique ? 0 : new_addr);
            if (sqlite3_step(*use) != SQLITE_DONE) {
                lost_ = true;  // the transaction can no longer be committed whole
            }
            --keys_stored;
        }
        return status;
    }
    // Moved on only after success, so the address of a refused record goes to the next one.
    next_address_[record_index] = new_addr + 1;
    *addr = new_addr;
    return S_OKAY;
}

// size must be exactly the stored length. On any failure, including a different length, out is
// left untouched.
int32_t SqliteStorage::ReadRecord(int64_t addr, void* out, size_t size) {
    int32_t status = EnsureSnapshot();
    if (status != S_OKAY) {
        return status;
    }
    Use use(read_record_);
    sqlite3_bind_int64(*use, 1, addr);
    int rc = sqlite3_step(*use);
    if (rc == SQLITE_DONE) {
        return S_NOTFOUND;
    }
    if (rc != SQLITE_ROW) {
        return Failed(rc);
    }
    size_t length = static_cast<size_t>(sqlite3_column_bytes(*use, 0));
    const void* data = sqlite3_column_blob(*use, 0);
    if (length != size || data == nullptr) {
        return S_STORAGE;
    }
    std::memcpy(out, data, size);
    return S_OKAY;
}

// Shares the statement of ReadRecord but looks only at whether a row comes back.
int32_t SqliteStorage::RecordExists(int64_t addr) {
    int32_t status = EnsureSnapshot();
    if (status != S_OKAY) {
        return status;
    }
    Use use(read_record_);
    sqlite3_bind_int64(*use, 1, addr);
    int rc = sqlite3_step(*use);
    return rc == SQLITE_ROW ? S_OKAY : rc == SQLITE_DONE ? S_NOTFOUND : Failed(rc);
}

// Runs a bound statement whose first column is an address. *addr is set only when there is a row.
// The caller keeps the Use guard, so the reset is left to it.
int32_t SqliteStorage::StepAddress(sqlite3_stmt* statement, int64_t* addr) {
    int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) {
        *addr = sqlite3_column_int64(statement, 0);
        return S_OKAY;
    }
    return rc == SQLITE_DONE ? S_NOTFOUND : Failed(rc);
}

// after is exclusive and is also the only lower bound, so it must not lie before the range of
// rectype, or a record of another type could be returned.
int32_t SqliteStorage::NextRecord(int32_t rectype, int64_t after, int64_t* addr) {
    int32_t status = EnsureSnapshot();
    if (status != S_OKAY) {
        return status;
    }
    Use use(next_record_);
    sqlite3_bind_int64(*use, 1, after);
    sqlite3_bind_int64(*use, 2, EndAddressOf(rectype));
    status = StepAddress(*use, addr);
    // A damaged index can hand back a row out of order; a walk must never
    // come round again.
    return status == S_OKAY && *addr <= after ? S_STORAGE : status;
}

// Appends member as the owner's last one. The seq is computed here and not by SQLite, which is
// sound only because the write lock keeps other connections from adding members meanwhile.
int32_t SqliteStorage::InsertMember(int32_t set, int64_t owner, int64_t member) {
    int32_t status = LockWrite();
    if (status != S_OKAY) {
        return status;
    }
    int set_index = dictionary_.SetIndex(set);
    // An unknown set has to be caught before its index is used on last_member_of_.
    if (set_index < 0) {
        return S_INVALID;
    }
    // Members of one owner are mostly connected one after the other; the
    // owner's last seq is looked up only when the owner changes.
    LastMember& last = last_member_of_[set_index];
    if (last.owner != owner) {
        Use use(last_member_);
        sqlite3_bind_int(*use, 1, set);
        sqlite3_bind_int64(*use, 2, owner);
        int rc = sqlite3_step(*use);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            return Failed(rc);
        }
        // An owner without members counts as seq 0, so its first member gets 1. With a highest seq
        // of 4 the new member gets 5, and the cache moves to 5 once the insert has succeeded.
        last = LastMember{owner, rc == SQLITE_ROW ? sqlite3_column_int64(*use, 0) : 0};
    }
    Use use(insert_member_);
    sqlite3_bind_int(*use, 1, set);
    sqlite3_bind_int64(*use, 2, owner);
    sqlite3_bind_int64(*use, 3, last.seq + 1);
    sqlite3_bind_int64(*use, 4, member);
    int rc = sqlite3_step(*use);
    if (rc == SQLITE_DONE) {
        ++last.seq;
        return S_OKAY;
    }
    // Only the unique index member_record gives this code. A clash on (set_id, owner, seq) comes
    // back as a primary key refusal and ends up as a storage failure.
    return rc == SQLITE_CONSTRAINT_UNIQUE ? S_ISCONNECTED : Failed(rc);
}

// Returns the member with the lowest seq, or S_NOTFOUND for an owner that has none.
int32_t SqliteStorage::FirstMember(int32_t set, int64_t owner, int64_t* member) {
    int32_t status = EnsureSnapshot();
    if (status != S_OKAY) {
        return status;
    }
    Use use(first_member_);
    sqlite3_bind_int(*use, 1, set);
    sqlite3_bind_int64(*use, 2, owner);
    return StepAddress(*use, member);
}

// The position is found from the seq of after within the set, so after has to be still connected;
// otherwise the result is S_NOTFOUND, just as at the end.
int32_t SqliteStorage::NextMember(int32_t set, int64_t owner, int64_t after, int64_t* member) {
    int32_t status = EnsureSnapshot();
    if (status != S_OKAY) {
        return status;
    }
    Use use(next_member_);
    sqlite3_bind_int(*use, 1, set);
    sqlite3_bind_int64(*use, 2, owner);
    sqlite3_bind_int64(*use, 3, after);
    status = StepAddress(*use, member);
    // The query asks for a strictly higher seq, so getting the same member back means damaged
    // data, and a walk would stay on it forever.
    return status == S_OKAY && *member == after ? S_STORAGE : status;
}

// At most one row can match because of member_record. S_NOTFOUND means that the record is not
// connected in this set.
int32_t SqliteStorage::OwnerOf(int32_t set, int64_t member, int64_t* owner) {
    int32_t status = EnsureSnapshot();
    if (status != S_OKAY) {
        return status;
    }
    Use use(owner_of_);
    sqlite3_bind_int(*use, 1, set);
    sqlite3_bind_int64(*use, 2, member);
    return StepAddress(*use, owner);
}

// Shared by the key lookups, whose statements must therefore select value, dup and addr in this
// order.
int32_t SqliteStorage::StepKey(sqlite3_stmt* statement, int32_t field, KeyEntry* found) {
    int rc = sqlite3_step(statement);
    if (rc != SQLITE_ROW) {
        return rc == SQLITE_DONE ? S_NOTFOUND : Failed(rc);
    }
    size_t length = static_cast<size_t>(sqlite3_column_bytes(statement, 0));
    // Keeps the copy within kMaxKeyBytes even if a damaged file holds a longer value.
    if (length > kMaxKeyBytes) {
        length = kMaxKeyBytes;
    }
    const void* value = sqlite3_column_blob(statement, 0);
    if (value != nullptr) {
        std::memcpy(found->value, value, length);
    }
    found->length = length;
    found->dup = sqlite3_column_int64(statement, 1);
    found->addr = sqlite3_column_int64(statement, 2);
    const int key_index = dictionary_.KeyIndex(field);
    // An entry must point to a record of the type its key belongs to. This is checked after *found
    // is filled, so callers have to go by the status and not by the content.
    if (key_index < 0 || TypeOfAddress(found->addr) != dictionary_.keys[key_index].record) {
        return S_STORAGE;
    }
    return S_OKAY;
}

// Finds an exact value. Where several records share it, the one with the lowest dup is returned,
// and KeyStep forward leads on to the others.
int32_t SqliteStorage::KeyFind(int32_t field, const unsigned char* value, size_t length,
                               KeyEntry* found) {
    int32_t status = EnsureSnapshot();
    if (status != S_OKAY) {
        return status;
    }
    Use use(find_key_);
    sqlite3_bind_int(*use, 1, field);
    sqlite3_bind_blob(*use, 2, value, static_cast<int>(length), SQLITE_STATIC);
    return StepKey(*use, field, found);
}

// from is only a position and need not exist any more, so a walk can go on after its entry was
// deleted. A step does not stop at the end of a value: it goes on to the neighbouring one, and a
// caller that wants a single value must compare.
int32_t SqliteStorage::KeyStep(int32_t field, const KeyEntry& from, bool forward, KeyEntry* found) {
    int32_t status = EnsureSnapshot();
    if (status != S_OKAY) {
        return status;
    }
    Use use(forward ? key_after_ : key_before_);
    sqlite3_bind_int(*use, 1, field);
    sqlite3_bind_blob(*use, 2, from.value, static_cast<int>(from.length), SQLITE_STATIC);
    sqlite3_bind_int64(*use, 3, from.dup);
    status = StepKey(*use, field, found);
    // The comparison in the query is strict, so finding the starting entry again points to a
    // damaged index; the error keeps a walk from looping on it.
    if (status == S_OKAY && found->dup == from.dup && found->length == from.length &&
        std::memcmp(found->value, from.value, from.length) == 0) {
        return S_STORAGE;
    }
    return status;
}

// Gives the highest entry of the field when last is set and the lowest otherwise, or S_NOTFOUND
// when the field has no entries.
int32_t SqliteStorage::KeyEnd(int32_t field, bool last, KeyEntry* found) {
    int32_t status = EnsureSnapshot();
    if (status != S_OKAY) {
        return status;
    }
    Use use(last ? key_last_ : key_first_);
    sqlite3_bind_int(*use, 1, field);
    return StepKey(*use, field, found);
}

}  // namespace tavlek::engine
