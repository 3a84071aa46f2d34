#include "sqlite/backend.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "record_address.h"
#include "sqlite/format.h"
#include "tavlek/engine.h"

namespace tavlek::engine {

namespace {

constexpr int64_t kNumberLimit = int64_t{1} << kRecordNumberBits;

int64_t MillisecondsNow() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// "?first, ?first+1, ..." for count parameters.
std::string Parameters(int first, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += (i == 0 ? "?" : ", ?") + std::to_string(first + static_cast<int>(i));
    }
    return text;
}

}  // namespace

int32_t SqliteStorage::Create(const std::string& path, const Dictionary& dictionary) {
    return CreateDatabaseFile(path, dictionary);
}

int32_t SqliteStorage::Open(const std::string& path, OpenMode mode, const Dictionary& dictionary,
                            int lockTimeoutMs, std::unique_ptr<Storage>* storage) {
    ConnectionHandle connection;
    int32_t status = OpenDatabaseFile(path, mode, dictionary, lockTimeoutMs, &connection);
    if (status != S_OKAY) {
        return status;
    }
    std::unique_ptr<SqliteStorage> opened(
        new SqliteStorage(std::move(connection), mode, dictionary, lockTimeoutMs));
    status = opened->PrepareStatements();
    if (status != S_OKAY) {
        return status;
    }
    *storage = std::move(opened);
    return S_OKAY;
}

SqliteStorage::SqliteStorage(ConnectionHandle connection, OpenMode mode,
                             const Dictionary& dictionary, int lockTimeoutMs)
    : m_Connection(std::move(connection)),
      m_ReadOnly(mode == OpenMode::kReadOnly),
      m_Dictionary(dictionary),
      m_LockTimeoutMs(lockTimeoutMs),
      m_NextNumber(dictionary.records.size(), 0),
      m_FirstNewNumber(dictionary.records.size(), 0),
      m_Tables(dictionary.records.size()),
      m_Sets(dictionary.sets.size()),
      m_Keys(dictionary.keys.size()),
      m_HeldConnected(dictionary.sets.size(), 0) {}

SqliteStorage::~SqliteStorage() {
    if (m_Connection && !sqlite3_get_autocommit(m_Connection.get())) {
        ResetOnExit use(m_Rollback);
        sqlite3_step(*use);
    }
}

int32_t SqliteStorage::PrepareStatements() {
    sqlite3* db = m_Connection.get();
    int rc = SQLITE_OK;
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

    size_t heldSize = 0;
    for (size_t r = 0; r < m_Dictionary.records.size(); ++r) {
        const RecordType& type = m_Dictionary.records[r];
        const std::string table = TableName(type);
        Table& t = m_Tables[r];
        std::string columns = "number, data";
        int parameters = 2;
        for (size_t s = 0; s < m_Dictionary.sets.size(); ++s) {
            const SetType& set = m_Dictionary.sets[s];
            if (set.member == type.number) {
                t.memberSets.push_back(static_cast<int>(s));
                m_Sets[s].insertParameter = parameters + 1;
                columns += ", " + OwnerColumn(set) + ", " + SeqColumn(set);
                parameters += 2;
            }
        }
        for (const KeyField& key : m_Dictionary.keys) {
            if (key.record == type.number) {
                t.keyed = true;
                columns += ", " + KeyColumns(key);
                parameters += static_cast<int>(key.offsets.size());
            }
        }
        prepare(&t.insert, "INSERT INTO " + table + "(" + columns + ") VALUES (" +
                               Parameters(1, static_cast<size_t>(parameters)) + ")");
        prepare(&t.read, "SELECT data FROM " + table + " WHERE number = ?1");
        prepare(&t.last, "SELECT max(number) FROM " + table);
        prepare(&t.next,
                "SELECT number FROM " + table + " WHERE number > ?1 ORDER BY number LIMIT 1");
        heldSize = std::max<size_t>(heldSize, type.size);
    }
    m_HeldData.resize(heldSize);

    for (size_t s = 0; s < m_Dictionary.sets.size(); ++s) {
        const SetType& set = m_Dictionary.sets[s];
        Set& t = m_Sets[s];
        t.memberTable = m_Dictionary.RecordIndex(set.member);
        t.ownerTable = m_Dictionary.RecordIndex(set.owner);
        const std::string table = TableName(m_Dictionary.records[t.memberTable]);
        const std::string owner = OwnerColumn(set), seq = SeqColumn(set);
        prepare(&t.connect, "UPDATE " + table + " SET " + owner + " = ?2, " + seq +
                                " = ?3 WHERE number = ?1 AND " + owner + " IS NULL");
        prepare(&t.ownerOf, "SELECT " + owner + " FROM " + table + " WHERE number = ?1");
        prepare(&t.maxSeq, "SELECT max(" + seq + ") FROM " + table + " WHERE " + owner + " = ?1");
        prepare(&t.first, "SELECT number FROM " + table + " WHERE " + owner + " = ?1 ORDER BY " +
                              seq + " LIMIT 1");
        prepare(&t.next, "SELECT number FROM " + table + " WHERE " + owner + " = ?1 AND " + seq +
                             " > (SELECT " + seq + " FROM " + table + " WHERE number = ?2)" +
                             " ORDER BY " + seq + " LIMIT 1");
    }

    for (size_t k = 0; k < m_Dictionary.keys.size(); ++k) {
        const KeyField& key = m_Dictionary.keys[k];
        Key& t = m_Keys[k];
        t.table = m_Dictionary.RecordIndex(key.record);
        const size_t n = key.offsets.size();
        const std::string select = "SELECT " + KeyColumns(key) + ", number FROM " +
                                   TableName(m_Dictionary.records[t.table]);
        // A unique key's entries are its values; a key with duplicates
        // orders equal values by record number.
        const std::string entry = key.unique ? KeyColumns(key) : KeyColumns(key) + ", number";
        const std::string value = Parameters(1, key.unique ? n : n + 1);
        const std::string up = key.unique ? KeyColumns(key) : KeyColumns(key) + ", number";
        const std::string down =
            key.unique ? KeyColumns(key, " DESC") : KeyColumns(key, " DESC") + ", number DESC";
        prepare(&t.find, select + " WHERE (" + KeyColumns(key) + ") = (" + Parameters(1, n) +
                             ") ORDER BY " + up + " LIMIT 1");
        prepare(&t.after,
                select + " WHERE (" + entry + ") > (" + value + ") ORDER BY " + up + " LIMIT 1");
        prepare(&t.atOrAfter,
                select + " WHERE (" + entry + ") >= (" + value + ") ORDER BY " + up + " LIMIT 1");
        prepare(&t.before,
                select + " WHERE (" + entry + ") < (" + value + ") ORDER BY " + down + " LIMIT 1");
        prepare(&t.first, select + " ORDER BY " + up + " LIMIT 1");
        prepare(&t.last, select + " ORDER BY " + down + " LIMIT 1");
    }
    return rc == SQLITE_OK ? S_OKAY : FailureStatus(rc);
}

int32_t SqliteStorage::Failed(int rc) {
    if (m_Began && sqlite3_get_autocommit(m_Connection.get())) {
        m_Lost = true;
    }
    return FailureStatus(rc);
}

int32_t SqliteStorage::Begin() {
    if (m_InTransaction) {
        return S_TRACTIVE;
    }
    m_InTransaction = true;
    return S_OKAY;
}

int32_t SqliteStorage::Flush() {
    if (m_HeldType < 0) {
        return m_Lost ? S_STORAGE : S_OKAY;
    }
    const int type = m_HeldType;
    m_HeldType = -1;
    ResetOnExit use(m_Tables[type].insert);
    int rc = sqlite3_step(*use);
    if (rc != SQLITE_DONE) {
        // The record's creation was answered with 0 already.
        m_Lost = true;
        return FailureStatus(rc);
    }
    return m_Lost ? S_STORAGE : S_OKAY;
}

int32_t SqliteStorage::EnsureSnapshot() {
    int32_t status = Flush();
    if (status != S_OKAY || !m_InTransaction || m_Began) {
        return status;
    }
    ResetOnExit use(m_BeginRead);
    int rc = sqlite3_step(*use);
    if (rc != SQLITE_DONE) {
        return Failed(rc);
    }
    m_Began = true;
    return S_OKAY;
}

int32_t SqliteStorage::LockWrite() {
    if (!m_InTransaction) {
        return S_NOTRANS;
    }
    if (m_ReadOnly) {
        return S_READONLY;
    }
    if (m_Lost) {
        return S_STORAGE;
    }
    if (m_WriteLocked) {
        return S_OKAY;
    }
    if (!m_Began) {
        // SQLite's busy handler waits up to m_LockTimeoutMs for the writer.
        ResetOnExit use(m_BeginWrite);
        int rc = sqlite3_step(*use);
        if (rc != SQLITE_DONE) {
            return FailureStatus(rc);
        }
        m_Began = true;
        m_WriteLocked = true;
        return S_OKAY;
    }
    // The transaction has read under its snapshot already. SQLite gives such
    // a reader the write lock only when no other writer holds it (else BUSY,
    // without waiting) and only when its snapshot is still the newest (else
    // BUSY_SNAPSHOT, which no wait can mend). The attempt changes nothing,
    // so it is repeated until the lock's bound.
    int64_t deadline = MillisecondsNow() + m_LockTimeoutMs;
    for (;;) {
        int rc;
        {
            ResetOnExit use(m_TakeWriteLock);
            rc = sqlite3_step(*use);
        }
        if (rc == SQLITE_DONE) {
            m_WriteLocked = true;
            return S_OKAY;
        }
        if (rc == SQLITE_BUSY_SNAPSHOT) {
            return S_STALE;
        }
        if ((rc & 0xFF) != SQLITE_BUSY) {
            return Failed(rc);
        }
        int64_t left = deadline - MillisecondsNow();
        if (left <= 0) {
            return S_TIMEOUT;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(left < 5 ? left : 5));
    }
}

int32_t SqliteStorage::Commit() {
    if (!m_InTransaction) {
        return S_NOTRANS;
    }
    int32_t status = Flush();
    if (m_Began && status == S_OKAY) {
        ResetOnExit use(m_Commit);
        int rc = sqlite3_step(*use);
        if (rc != SQLITE_DONE) {
            status = FailureStatus(rc);
        }
    }
    if (!sqlite3_get_autocommit(m_Connection.get())) {
        ResetOnExit use(m_Rollback);
        sqlite3_step(*use);
    }
    EndTransaction();
    return status;
}

void SqliteStorage::Abort() {
    if (m_HeldType >= 0) {
        sqlite3_reset(m_Tables[m_HeldType].insert.get());
        m_HeldType = -1;
    }
    if (m_Began && !sqlite3_get_autocommit(m_Connection.get())) {
        ResetOnExit use(m_Rollback);
        sqlite3_step(*use);
    }
    EndTransaction();
}

void SqliteStorage::EndTransaction() {
    m_InTransaction = false;
    m_Began = false;
    m_WriteLocked = false;
    m_Lost = false;
    std::fill(m_NextNumber.begin(), m_NextNumber.end(), 0);
    std::fill(m_FirstNewNumber.begin(), m_FirstNewNumber.end(), 0);
    for (Set& set : m_Sets) {
        set.lastOwner = 0;
        set.lastSeq = 0;
        set.newestNewOwner = 0;
    }
}

int32_t SqliteStorage::NextNumber(int recordIndex, int64_t* number) {
    int64_t& next = m_NextNumber[recordIndex];
    if (next == 0) {
        ResetOnExit use(m_Tables[recordIndex].last);
        int rc = sqlite3_step(*use);
        if (rc != SQLITE_ROW) {
            return Failed(rc);
        }
        next = sqlite3_column_int64(*use, 0) + 1;  // max() of no rows is NULL, read as 0
        if (next < 1) {
            return S_STORAGE;
        }
        m_FirstNewNumber[recordIndex] = next;
    }
    if (next >= kNumberLimit) {
        return S_STORAGE;
    }
    *number = next;
    return S_OKAY;
}

bool SqliteStorage::IsNewInTransaction(int recordIndex, int64_t addr) const {
    const int64_t first = m_FirstNewNumber[recordIndex];
    return first != 0 && NumberOf(recordIndex, addr) >= first;
}

int32_t SqliteStorage::InsertRecord(int recordIndex, const void* data, int64_t* addr) {
    int32_t status = LockWrite();
    if (status == S_OKAY) {
        status = Flush();
    }
    int64_t number = 0;
    if (status == S_OKAY) {
        status = NextNumber(recordIndex, &number);
    }
    if (status != S_OKAY) {
        return status;
    }
    const RecordType& type = m_Dictionary.records[recordIndex];
    const Table& table = m_Tables[recordIndex];
    sqlite3_stmt* insert = table.insert.get();
    sqlite3_bind_int64(insert, 1, number);
    for (int s : table.memberSets) {
        sqlite3_bind_null(insert, m_Sets[s].insertParameter);
        sqlite3_bind_null(insert, m_Sets[s].insertParameter + 1);
    }
    if (table.keyed) {
        // Stored at once: a unique key refuses the record before it is answered.
        int parameter = 3 + 2 * static_cast<int>(table.memberSets.size());
        for (const KeyField& key : m_Dictionary.keys) {
            if (key.record == type.number) {
                for (uint32_t offset : key.offsets) {
                    sqlite3_bind_int(insert, parameter++, RecordField(data, offset));
                }
            }
        }
        ResetOnExit use(table.insert);
        sqlite3_bind_blob(insert, 2, data, static_cast<int>(type.size), SQLITE_STATIC);
        int rc = sqlite3_step(insert);
        if (rc != SQLITE_DONE) {
            return rc == SQLITE_CONSTRAINT_UNIQUE ? S_DUPLICATE : Failed(rc);
        }
    } else {
        std::memcpy(m_HeldData.data(), data, type.size);
        sqlite3_bind_blob(insert, 2, m_HeldData.data(), static_cast<int>(type.size), SQLITE_STATIC);
        m_HeldType = recordIndex;
        std::fill(m_HeldConnected.begin(), m_HeldConnected.end(), 0);
    }
    m_NextNumber[recordIndex] = number + 1;
    *addr = FirstAddressOf(type.number) + number;
    m_HeldAddr = *addr;
    return S_OKAY;
}

int32_t SqliteStorage::ReadRecord(int64_t addr, void* out, size_t size) {
    int32_t status = EnsureSnapshot();
    const int index = m_Dictionary.RecordIndex(TypeOfAddress(addr));
    if (status != S_OKAY || index < 0) {
        return status != S_OKAY ? status : S_NOTFOUND;
    }
    ResetOnExit use(m_Tables[index].read);
    sqlite3_bind_int64(*use, 1, NumberOf(index, addr));
    int rc = sqlite3_step(*use);
    if (rc != SQLITE_ROW) {
        return rc == SQLITE_DONE ? S_NOTFOUND : Failed(rc);
    }
    if (out == nullptr) {
        return S_OKAY;
    }
    size_t length = static_cast<size_t>(sqlite3_column_bytes(*use, 0));
    const void* data = sqlite3_column_blob(*use, 0);
    if (length != size || data == nullptr) {
        return S_STORAGE;
    }
    std::memcpy(out, data, size);
    return S_OKAY;
}

int32_t SqliteStorage::RecordExists(int64_t addr) {
    return ReadRecord(addr, nullptr, 0);
}

int32_t SqliteStorage::StepAddress(sqlite3_stmt* statement, int recordIndex, int64_t* addr) {
    int rc = sqlite3_step(statement);
    if (rc != SQLITE_ROW) {
        return rc == SQLITE_DONE ? S_NOTFOUND : Failed(rc);
    }
    if (sqlite3_column_type(statement, 0) == SQLITE_NULL) {
        return S_NOTFOUND;
    }
    const int64_t number = sqlite3_column_int64(statement, 0);
    if (number < 1 || number >= kNumberLimit) {
        return S_STORAGE;
    }
    *addr = FirstAddressOf(m_Dictionary.records[recordIndex].number) + number;
    return S_OKAY;
}

int32_t SqliteStorage::NextRecord(int32_t rectype, int64_t after, int64_t* addr) {
    int32_t status;
    const int index = Reading(&Dictionary::RecordIndex, rectype, &status);
    if (index < 0) {
        return status;
    }
    ResetOnExit use(m_Tables[index].next);
    sqlite3_bind_int64(*use, 1, NumberOf(index, after));
    status = StepAddress(*use, index, addr);
    // A damaged table can hand back a row out of order; a walk must never
    // come round again.
    return status == S_OKAY && *addr <= after ? S_STORAGE : status;
}

int32_t SqliteStorage::InsertMember(int32_t set, int64_t owner, int64_t member) {
    int32_t status = LockWrite();
    if (status != S_OKAY) {
        return status;
    }
    const int setIndex = m_Dictionary.SetIndex(set);
    if (setIndex < 0) {
        return S_INVALID;
    }
    Set& s = m_Sets[setIndex];
    const int64_t ownerNumber = NumberOf(s.ownerTable, owner);
    const int64_t memberNumber = NumberOf(s.memberTable, member);
    const bool held = m_HeldType == s.memberTable && m_HeldAddr == member;
    if (!held) {
        status = Flush();
        if (status != S_OKAY) {
            return status;
        }
    }
    // The owner's highest seq: known when it got the set's last member, or
    // when it was created in this transaction after every other new owner
    // that got one (it has none yet); otherwise looked up.
    const bool newOwner = IsNewInTransaction(s.ownerTable, owner);
    int64_t seq;
    if (s.lastOwner == owner) {
        seq = s.lastSeq + 1;
    } else if (newOwner && ownerNumber > s.newestNewOwner) {
        seq = 1;
    } else {
        // The held row is not yet connected in this set, so the lookup
        // need not wait for it.
        ResetOnExit use(s.maxSeq);
        sqlite3_bind_int64(*use, 1, ownerNumber);
        int rc = sqlite3_step(*use);
        if (rc != SQLITE_ROW) {
            return Failed(rc);
        }
        seq = sqlite3_column_int64(*use, 0) + 1;
    }
    if (held) {
        if (m_HeldConnected[setIndex]) {
            return S_ISCONNECTED;
        }
        sqlite3_stmt* insert = m_Tables[s.memberTable].insert.get();
        sqlite3_bind_int64(insert, s.insertParameter, ownerNumber);
        sqlite3_bind_int64(insert, s.insertParameter + 1, seq);
        m_HeldConnected[setIndex] = true;
    } else {
        int rc;
        {
            ResetOnExit use(s.connect);
            sqlite3_bind_int64(*use, 1, memberNumber);
            sqlite3_bind_int64(*use, 2, ownerNumber);
            sqlite3_bind_int64(*use, 3, seq);
            rc = sqlite3_step(*use);
        }
        if (rc != SQLITE_DONE) {
            return Failed(rc);
        }
        if (sqlite3_changes(m_Connection.get()) != 1) {
            int64_t current = 0;
            status = OwnerOf(set, member, &current);
            return status == S_OKAY ? S_ISCONNECTED : status;
        }
    }
    s.lastOwner = owner;
    s.lastSeq = seq;
    if (newOwner) {
        s.newestNewOwner = std::max(s.newestNewOwner, ownerNumber);
    }
    return S_OKAY;
}

int SqliteStorage::Reading(int (Dictionary::*find)(int32_t) const, int32_t number,
                           int32_t* status) {
    *status = EnsureSnapshot();
    if (*status != S_OKAY) {
        return -1;
    }
    const int index = (m_Dictionary.*find)(number);
    if (index < 0) {
        *status = S_INVALID;
    }
    return index;
}

int64_t SqliteStorage::NumberOf(int recordIndex, int64_t addr) const {
    return addr - FirstAddressOf(m_Dictionary.records[recordIndex].number);
}

int32_t SqliteStorage::FirstMember(int32_t set, int64_t owner, int64_t* member) {
    int32_t status;
    const int setIndex = Reading(&Dictionary::SetIndex, set, &status);
    if (setIndex < 0) {
        return status;
    }
    const Set& s = m_Sets[setIndex];
    ResetOnExit use(s.first);
    sqlite3_bind_int64(*use, 1, NumberOf(s.ownerTable, owner));
    return StepAddress(*use, s.memberTable, member);
}

int32_t SqliteStorage::NextMember(int32_t set, int64_t owner, int64_t after, int64_t* member) {
    int32_t status;
    const int setIndex = Reading(&Dictionary::SetIndex, set, &status);
    if (setIndex < 0) {
        return status;
    }
    const Set& s = m_Sets[setIndex];
    ResetOnExit use(s.next);
    sqlite3_bind_int64(*use, 1, NumberOf(s.ownerTable, owner));
    sqlite3_bind_int64(*use, 2, NumberOf(s.memberTable, after));
    status = StepAddress(*use, s.memberTable, member);
    return status == S_OKAY && *member == after ? S_STORAGE : status;
}

int32_t SqliteStorage::OwnerOf(int32_t set, int64_t member, int64_t* owner) {
    int32_t status;
    const int setIndex = Reading(&Dictionary::SetIndex, set, &status);
    if (setIndex < 0) {
        return status;
    }
    const Set& s = m_Sets[setIndex];
    ResetOnExit use(s.ownerOf);
    sqlite3_bind_int64(*use, 1, NumberOf(s.memberTable, member));
    return StepAddress(*use, s.ownerTable, owner);
}

void SqliteStorage::BindKeyValue(sqlite3_stmt* statement, int first, const KeyField& field,
                                 const unsigned char* value, size_t length) {
    for (size_t i = 0; i < field.offsets.size(); ++i) {
        // A shorter value binds its missing fields as the lowest.
        const int16_t part = 2 * i + 1 < length ? DecodeKeyField(value + 2 * i) : INT16_MIN;
        sqlite3_bind_int(statement, first + static_cast<int>(i), part);
    }
}

int32_t SqliteStorage::StepKey(sqlite3_stmt* statement, const Key& key, const KeyField& field,
                               KeyEntry* found) {
    int rc = sqlite3_step(statement);
    if (rc != SQLITE_ROW) {
        return rc == SQLITE_DONE ? S_NOTFOUND : Failed(rc);
    }
    const int n = static_cast<int>(field.offsets.size());
    for (int i = 0; i < n; ++i) {
        const int64_t part = sqlite3_column_int64(statement, i);
        if (part < INT16_MIN || part > INT16_MAX) {
            return S_STORAGE;  // a damaged file
        }
        EncodeKeyField(static_cast<int16_t>(part), found->value + 2 * i);
    }
    found->length = 2 * static_cast<size_t>(n);
    const int64_t number = sqlite3_column_int64(statement, n);
    if (number < 1 || number >= kNumberLimit) {
        return S_STORAGE;
    }
    found->addr = FirstAddressOf(m_Dictionary.records[key.table].number) + number;
    found->dup = field.unique ? 0 : found->addr;
    return S_OKAY;
}

int32_t SqliteStorage::KeyFind(int32_t field, const unsigned char* value, size_t length,
                               KeyEntry* found) {
    int32_t status;
    const int index = Reading(&Dictionary::KeyIndex, field, &status);
    if (index < 0) {
        return status;
    }
    const Key& key = m_Keys[index];
    const KeyField& definition = m_Dictionary.keys[index];
    ResetOnExit use(key.find);
    BindKeyValue(*use, 1, definition, value, length);
    return StepKey(*use, key, definition, found);
}

int32_t SqliteStorage::KeyStep(int32_t field, const KeyEntry& from, bool forward, KeyEntry* found) {
    int32_t status;
    const int index = Reading(&Dictionary::KeyIndex, field, &status);
    if (index < 0) {
        return status;
    }
    const Key& key = m_Keys[index];
    const KeyField& definition = m_Dictionary.keys[index];
    // A position below every entry of its value (dup -1, a value KeyFind
    // did not find) steps forward onto the value's first entry.
    const bool below = from.dup < 0;
    const StatementHandle& statement =
        !forward ? key.before : (below && definition.unique ? key.atOrAfter : key.after);
    ResetOnExit use(statement);
    BindKeyValue(*use, 1, definition, from.value, from.length);
    if (!definition.unique) {
        const int64_t first = FirstAddressOf(m_Dictionary.records[key.table].number);
        sqlite3_bind_int64(*use, static_cast<int>(definition.offsets.size()) + 1,
                           below ? 0 : from.dup - first);
    }
    status = StepKey(*use, key, definition, found);
    if (status == S_OKAY && found->dup == from.dup && found->length == from.length &&
        std::memcmp(found->value, from.value, from.length) == 0) {
        return S_STORAGE;
    }
    return status;
}

int32_t SqliteStorage::KeyEnd(int32_t field, bool last, KeyEntry* found) {
    int32_t status;
    const int index = Reading(&Dictionary::KeyIndex, field, &status);
    if (index < 0) {
        return status;
    }
    const Key& key = m_Keys[index];
    ResetOnExit use(last ? key.last : key.first);
    return StepKey(*use, key, m_Dictionary.keys[index], found);
}

}  // namespace tavlek::engine
