// SqliteStorage::Integrity: SQLite's own integrity check (which also holds
// every index against its table), then the structure the tables cannot hold
// by themselves: every record of exactly its type's size and of a number in
// range, every set membership with an owner that exists and a seq, no two
// members of one owner with one seq, and every key column equal to its
// field in the record.
#include <sqlite3.h>

#include <cstring>

#include "record_address.h"
#include "sqlite/backend.h"
#include "sqlite/format.h"
#include "tavlek/engine.h"

namespace tavlek::engine {

namespace {

constexpr size_t kMaxProblems = 100;
constexpr int64_t kNumberLimit = int64_t{1} << kRecordNumberBits;

std::string RecordText(const RecordType& type, int64_t number) {
    return std::to_string(type.number) + ":" + std::to_string(number);
}

// Runs one statement row by row; a failure is noted as a problem.
template <typename RowFn>
void ForEachRow(sqlite3* db, const std::string& sql, std::vector<std::string>* problems,
                RowFn row) {
    StatementHandle statement;
    int rc = Prepare(db, sql, &statement);
    while (rc == SQLITE_OK && (rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
        row(statement.get());
        rc = SQLITE_OK;
    }
    if (rc != SQLITE_DONE) {
        problems->push_back(std::string("storage: ") + sqlite3_errmsg(db));
    }
}

}  // namespace

int32_t SqliteStorage::CheckStructure(std::vector<std::string>* problems) {
    sqlite3* db = m_Connection.get();
    auto note = [problems](std::string line) {
        if (problems->size() < kMaxProblems) {
            problems->push_back(std::move(line));
        }
    };
    for (const RecordType& type : m_Dictionary.records) {
        const std::string table = TableName(type);
        std::string columns = "number, length(data), data";
        std::vector<const KeyField*> keys;
        for (const KeyField& key : m_Dictionary.keys) {
            if (key.record == type.number) {
                keys.push_back(&key);
                columns += ", " + KeyColumns(key);
            }
        }
        ForEachRow(db, "SELECT " + columns + " FROM " + table, problems, [&](sqlite3_stmt* row) {
            const int64_t number = sqlite3_column_int64(row, 0);
            const std::string what = "record " + RecordText(type, number);
            if (number < 1 || number >= kNumberLimit) {
                note(what + ": record number out of range");
                return;
            }
            if (sqlite3_column_int64(row, 1) != type.size) {
                note(what + ": " + std::to_string(sqlite3_column_int64(row, 1)) +
                     " bytes, its type has " + std::to_string(type.size));
                return;
            }
            const void* data = sqlite3_column_blob(row, 2);
            int column = 3;
            for (const KeyField* key : keys) {
                for (uint32_t offset : key->offsets) {
                    if (sqlite3_column_int64(row, column++) != RecordField(data, offset)) {
                        note(what + ": key " + std::to_string(key->number) +
                             " differs from the record's fields");
                        break;
                    }
                }
            }
        });
    }
    for (const SetType& set : m_Dictionary.sets) {
        const RecordType& member = m_Dictionary.records[m_Dictionary.RecordIndex(set.member)];
        const RecordType& owner = m_Dictionary.records[m_Dictionary.RecordIndex(set.owner)];
        const std::string table = TableName(member);
        const std::string ownerColumn = OwnerColumn(set), seqColumn = SeqColumn(set);
        const std::string what = "set " + std::to_string(set.number) + " member ";
        ForEachRow(
            db,
            "SELECT m.number, m." + ownerColumn + ", m." + seqColumn + ", o.number FROM " + table +
                " m LEFT JOIN " + TableName(owner) + " o ON o.number = m." + ownerColumn +
                " WHERE m." + ownerColumn + " IS NOT NULL OR m." + seqColumn + " IS NOT NULL",
            problems, [&](sqlite3_stmt* row) {
                const std::string memberText =
                    what + RecordText(member, sqlite3_column_int64(row, 0));
                if (sqlite3_column_type(row, 1) == SQLITE_NULL ||
                    sqlite3_column_type(row, 2) == SQLITE_NULL) {
                    note(memberText + ": owner or seq missing");
                } else if (sqlite3_column_type(row, 3) == SQLITE_NULL) {
                    note(memberText + " under " + RecordText(owner, sqlite3_column_int64(row, 1)) +
                         ": owner does not exist");
                }
            });
        ForEachRow(db,
                   "SELECT " + ownerColumn + ", " + seqColumn + " FROM " + table + " WHERE " +
                       ownerColumn + " IS NOT NULL GROUP BY " + ownerColumn + ", " + seqColumn +
                       " HAVING count(*) > 1",
                   problems, [&](sqlite3_stmt* row) {
                       note("set " + std::to_string(set.number) + " owner " +
                            RecordText(owner, sqlite3_column_int64(row, 0)) +
                            ": members share seq " + std::to_string(sqlite3_column_int64(row, 1)));
                   });
    }
    return problems->empty() ? S_OKAY : S_STORAGE;
}

int32_t SqliteStorage::Integrity(std::string* report) {
    std::vector<std::string> problems;
    const bool ownSnapshot = !m_InTransaction;
    if (ownSnapshot) {
        Begin();
    }
    int32_t status = EnsureSnapshot();
    if (status == S_OKAY) {
        ForEachRow(m_Connection.get(), "PRAGMA integrity_check", &problems, [&](sqlite3_stmt* row) {
            const unsigned char* text = sqlite3_column_text(row, 0);
            std::string line = text ? reinterpret_cast<const char*>(text) : "";
            if (line != "ok" && problems.size() < kMaxProblems) {
                problems.push_back("sqlite: " + line);
            }
        });
        CheckStructure(&problems);
    } else {
        problems.push_back(std::string("storage: ") + sqlite3_errmsg(m_Connection.get()));
    }
    if (ownSnapshot) {
        Abort();
    }
    for (const std::string& line : problems) {
        *report += line + "\n";
    }
    return problems.empty() ? S_OKAY : S_STORAGE;
}

}  // namespace tavlek::engine
