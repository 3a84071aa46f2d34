// SqliteStorage::Integrity: SQLite's own integrity check, then the engine's
// structure: every record of a known type and of exactly its size, every set
// membership between existing records of the set's owner and member types
// with one owner per member, every key entry matching its record, and every
// record of a keyed type having its entry.
#include <sqlite3.h>

#include <cstring>

#include "record_address.h"
#include "sqlite_storage.h"
#include "tavlek/engine.h"

namespace tavlek::engine {

namespace {

// Bounds the report on a badly damaged file. The list is shared: 40 lines from SQLite's check
// leave room for 60 from CheckStructure.
constexpr size_t kMaxProblems = 100;

// Gives an address as type:n, where n is its distance from the type's first address, so that first
// address itself reads as type:0.
std::string AddressText(int64_t addr) {
    return std::to_string(TypeOfAddress(addr)) + ":" +
           std::to_string(addr - FirstAddressOf(TypeOfAddress(addr)));
}

// Runs one statement row by row; false (with a problem noted) when it fails.
template <typename RowFn>
bool ForEachRow(sqlite3* db, const char* sql, std::vector<std::string>* problems, RowFn row) {
    sqlite3_stmt* raw = nullptr;
    // A failed prepare skips the loop and carries its error code to the check below. Each row sets
    // rc back to SQLITE_OK so that the next step runs; a normal end leaves SQLITE_DONE, and any
    // other code is a failure.
    int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
    StatementHandle statement(raw);
    while (rc == SQLITE_OK && (rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
        row(statement.get());
        rc = SQLITE_OK;
    }
    if (rc != SQLITE_DONE) {
        // Added without regard to kMaxProblems, so a check that could not finish shows even in a
        // full list.
        problems->push_back(std::string("storage: ") + sqlite3_errmsg(db));
        return false;
    }
    return true;
}

}  // namespace

// Goes on after a failed statement, since ForEachRow has already listed the failure. The result
// covers the whole list, so lines put there before the call also give S_STORAGE.
int32_t SqliteStorage::CheckStructure(std::vector<std::string>* problems) {
    sqlite3* db = connection_.get();
    auto note = [problems](std::string line) {
        if (problems->size() < kMaxProblems) {
            problems->push_back(std::move(line));
        }
    };
    // Each record: of a known type and of that type's size.
    ForEachRow(db, "SELECT addr, length(data) FROM record ORDER BY addr", problems,
               [&](sqlite3_stmt* row) {
                   int64_t addr = sqlite3_column_int64(row, 0);
                   int index = dictionary_.RecordIndex(TypeOfAddress(addr));
                   int64_t length = sqlite3_column_int64(row, 1);
                   if (index < 0) {
                       note("record " + AddressText(addr) + ": unknown record type");
                   } else if (length != dictionary_.records[index].size) {
                       note("record " + AddressText(addr) + ": " + std::to_string(length) +
                            " bytes, its type has " +
                            std::to_string(dictionary_.records[index].size));
                   }
               });
    // Any status but S_OKAY counts as missing, a failed lookup included.
    auto exists = [&](int64_t addr) { return RecordExists(addr) == S_OKAY; };
    // Each membership: a known set, existing owner and member of its types.
    ForEachRow(db, "SELECT set_id, owner, addr FROM member", problems, [&](sqlite3_stmt* row) {
        int32_t set_number = sqlite3_column_int(row, 0);
        int64_t owner = sqlite3_column_int64(row, 1);
        int64_t member = sqlite3_column_int64(row, 2);
        std::string what = "set " + std::to_string(set_number) + " member " + AddressText(member) +
                           " under " + AddressText(owner);
        int set = dictionary_.SetIndex(set_number);
        if (set < 0) {
            note(what + ": unknown set");
            return;
        }
        // Owner and member are judged separately, so one row can give two lines. For each,
        // existence is looked up once the type fits.
        if (TypeOfAddress(owner) != dictionary_.sets[set].owner) {
            note(what + ": owner not of the owner type");
        } else if (!exists(owner)) {
            note(what + ": owner does not exist");
        }
        if (TypeOfAddress(member) != dictionary_.sets[set].member) {
            note(what + ": member not of the member type");
        } else if (!exists(member)) {
            note(what + ": member does not exist");
        }
    });
    // Grouped by set and member: a record may belong to several sets, but two rows for it in one
    // set are reported as 2 owners.
    ForEachRow(db,
               "SELECT set_id, addr, count(*) FROM member GROUP BY set_id, addr"
               " HAVING count(*) > 1",
               problems, [&](sqlite3_stmt* row) {
                   note("set " + std::to_string(sqlite3_column_int(row, 0)) + " member " +
                        AddressText(sqlite3_column_int64(row, 1)) + ": " +
                        std::to_string(sqlite3_column_int64(row, 2)) + " owners");
               });
    // Each key entry against its record.
    std::vector<unsigned char> record;
    // Both key passes below use this buffer. It holds the 16 fields a key may have at two bytes
    // each, 32 bytes.
    unsigned char value[kMaxKeyBytes];
    ForEachRow(
        db, "SELECT field, value, dup, addr FROM key_entry", problems, [&](sqlite3_stmt* row) {
            int32_t field = sqlite3_column_int(row, 0);
            int64_t dup = sqlite3_column_int64(row, 2);
            int64_t addr = sqlite3_column_int64(row, 3);
            std::string what = "key " + std::to_string(field) + " entry of " + AddressText(addr);
            int key = dictionary_.KeyIndex(field);
            if (key < 0) {
                note(what + ": unknown key");
                return;
            }
            const KeyField& k = dictionary_.keys[key];
            int index = dictionary_.RecordIndex(k.record);
            if (TypeOfAddress(addr) != k.record) {
                note(what + ": record not of the key's type");
                return;
            }
            record.resize(dictionary_.records[index].size);
            if (ReadRecord(addr, record.data(), record.size()) != S_OKAY) {
                note(what + ": record missing or unreadable");
                return;
            }
            size_t length = EncodeRecordKey(k, record.data(), value);
            const void* stored = sqlite3_column_blob(row, 1);
            // The lengths are compared first, so memcmp runs when the stored value has all the
            // bytes it will read.
            if (static_cast<size_t>(sqlite3_column_bytes(row, 1)) != length || stored == nullptr ||
                std::memcmp(stored, value, length) != 0) {
                note(what + ": value differs from the record's");
            }
            // A unique key has 0 here. A key with duplicates has the record's address, which tells
            // equal values apart: the records at addresses 51 and 52 with the same value have dup
            // 51 and 52.
            if (dup != (k.unique ? 0 : addr)) {
                note(what + ": wrong tie-breaker");
            }
        });
    // Each record of a keyed type has its entry.
    for (const KeyField& k : dictionary_.keys) {
        // The pass above starts from the entries and cannot see a record that has none, so this
        // one starts from the records.
        KeyEntry found;
        int index = dictionary_.RecordIndex(k.record);
        record.resize(dictionary_.records[index].size);
        int64_t addr = FirstAddressOf(k.record);
        while (NextRecord(k.record, addr, &addr) == S_OKAY) {
            if (ReadRecord(addr, record.data(), record.size()) != S_OKAY) {
                continue;  // reported above
            }
            size_t length = EncodeRecordKey(k, record.data(), value);
            KeyEntry at;
            std::memcpy(at.value, value, length);
            at.length = length;
            // Starts just below the entry looked for, so that one step forward reaches it: from -1
            // to the 0 of a unique key, or from 50 to the 51 of the record at address 51.
            at.dup = k.unique ? -1 : addr - 1;
            // When the entry is absent the step may land on a later one, so the status alone
            // proves nothing: value and address have to match too.
            bool present = KeyStep(k.number, at, true, &found) == S_OKAY &&
                           found.length == length && std::memcmp(found.value, value, length) == 0 &&
                           found.addr == addr;
            if (!present) {
                note("record " + AddressText(addr) + ": no entry in key " +
                     std::to_string(k.number));
            }
        }
    }
    return problems->empty() ? S_OKAY : S_STORAGE;
}

int32_t SqliteStorage::Integrity(std::string* report) {
    std::vector<std::string> problems;
    // Within a caller's transaction the check runs inside it and leaves it open. Otherwise it
    // opens its own, so that its statements read one state of the file, and ends it below.
    bool own_snapshot = !in_transaction_;
    int32_t status = S_OKAY;
    if (own_snapshot) {
        Begin();
    }
    status = EnsureSnapshot();
    if (status == S_OKAY) {
        ForEachRow(connection_.get(), "PRAGMA integrity_check", &problems, [&](sqlite3_stmt* row) {
            const unsigned char* text = sqlite3_column_text(row, 0);
            std::string line = text ? reinterpret_cast<const char*>(text) : "";
            // SQLite answers with the single row "ok" when it finds nothing wrong, so other text
            // is a problem.
            if (line != "ok" && problems.size() < kMaxProblems) {
                problems.push_back("sqlite: " + line);
            }
        });
        CheckStructure(&problems);
    } else {
        problems.push_back(std::string("storage: ") + sqlite3_errmsg(connection_.get()));
    }
    if (own_snapshot) {
        // The check writes nothing, so aborting loses no work.
        Abort();
    }
    for (const std::string& line : problems) {
        *report += line + "\n";
    }
    return problems.empty() ? S_OKAY : S_STORAGE;
}

}  // namespace tavlek::engine
