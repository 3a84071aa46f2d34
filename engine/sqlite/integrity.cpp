// The embedded backend's part of the integrity check: SQLite's own check
// (which also holds every index against its table), the one thing the
// tables do not hold by themselves that the core's walk cannot see cheaply
// (two members of one owner with one seq), and the rows for that walk.
#include <sqlite3.h>

#include "sqlite/backend.h"
#include "sqlite/format.h"
#include "tavlek/engine.h"

namespace tavlek::engine {

namespace {

// Runs one statement row by row; a failure is noted as a problem.
template <typename RowFn>
void ForEachRow(sqlite3* db, const std::string& sql, std::vector<std::string>* problems,
                RowFn row) {
    // A statement that failed to prepare leaves the handle null. The loop is then skipped and rc
    // still carries the error to the test below.
    StatementHandle statement;
    int rc = Prepare(db, sql, &statement);
    while (rc == SQLITE_OK && (rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
        row(statement.get());
        // Set back to SQLITE_OK so that the loop condition steps again; it ends with SQLITE_DONE
        // after the last row, or with the error code.
        rc = SQLITE_OK;
    }
    if (rc != SQLITE_DONE) {
        problems->push_back(std::string("storage: ") + sqlite3_errmsg(db));
    }
}

}  // namespace

// Only adds lines to *problems and returns no status: a query that cannot run becomes a line as
// well, and the checks after it still go on.
void SqliteBackend::NativeCheck(std::vector<std::string>* problems) {
    sqlite3* db = m_Connection.get();
    // SQLite answers the single row "ok" for a sound file and otherwise one row per finding, so
    // any other text is passed on.
    ForEachRow(db, "PRAGMA integrity_check", problems, [&](sqlite3_stmt* row) {
        const unsigned char* text = sqlite3_column_text(row, 0);
        const std::string line = text ? reinterpret_cast<const char*>(text) : "";
        if (line != "ok") {
            problems->push_back("sqlite: " + line);
        }
    });
    for (const SetType& set : m_Dictionary.sets) {
        // The owner only supplies the type number for the message; the two columns of the set are
        // in the table of the member type.
        const RecordType& owner = m_Dictionary.records[m_Dictionary.RecordIndex(set.owner)];
        const std::string table =
            TableName(m_Dictionary.records[m_Dictionary.RecordIndex(set.member)]);
        const std::string ownerColumn = OwnerColumn(set), seqColumn = SeqColumn(set);
        // Records outside the set have a NULL owner. GROUP BY takes NULLs as equal, so without the
        // filter they would be reported as sharing a seq. Three members with owner 7 and seq 3
        // make one group and one line.
        ForEachRow(db,
                   "SELECT " + ownerColumn + ", " + seqColumn + " FROM " + table + " WHERE " +
                       ownerColumn + " IS NOT NULL GROUP BY " + ownerColumn + ", " + seqColumn +
                       " HAVING count(*) > 1",
                   problems, [&](sqlite3_stmt* row) {
                       problems->push_back("set " + std::to_string(set.number) + " owner " +
                                           std::to_string(owner.number) + ":" +
                                           std::to_string(sqlite3_column_int64(row, 0)) +
                                           ": members share seq " +
                                           std::to_string(sqlite3_column_int64(row, 1)));
                   });
    }
}

// Reads columns by position: number, data, an owner and seq pair per set, then the fields of each
// key. The scan statement must select them in that order.
int32_t SqliteBackend::ScanRows(int type, const RowVisitor& visit) {
    const TypeLayout& layout = m_Layout[type];
    ResetOnExit use(m_Tables[type].scan);
    sqlite3_stmt* statement = *use;
    // One row object serves the whole scan and is overwritten at each step, so a visitor has to
    // copy what it keeps.
    ScannedRow row;
    row.sets.resize(layout.memberSets.size());
    row.keys.resize(layout.keys.size());
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        int column = 0;
        row.number = sqlite3_column_int64(statement, column++);
        const void* data = sqlite3_column_blob(statement, column);
        row.data.assign(data != nullptr ? static_cast<const char*>(data) : "",
                        data != nullptr ? sqlite3_column_bytes(statement, column) : 0);
        ++column;
        for (ScannedRow::Membership& in : row.sets) {
            // sqlite3_column_int64 gives 0 for NULL, so the flags are what tells a missing value
            // from a stored 0. Owner and seq have separate flags, so that a row with just one of
            // them can be seen.
            in.hasOwner = sqlite3_column_type(statement, column) != SQLITE_NULL;
            in.owner = sqlite3_column_int64(statement, column++);
            in.hasSeq = sqlite3_column_type(statement, column) != SQLITE_NULL;
            in.seq = sqlite3_column_int64(statement, column++);
        }
        for (size_t k = 0; k < layout.keys.size(); ++k) {
            std::string& value = row.keys[k];
            value.clear();
            bool valid = true;
            for (size_t i = 0; i < m_Dictionary.keys[layout.keys[k]].offsets.size(); ++i) {
                const int64_t part = sqlite3_column_int64(statement, column++);
                unsigned char stored[2];
                // The cast below would wrap a number outside 16 bits: 40000 would become -25536
                // and look like a proper value. The loop still runs on, because column must move
                // past the remaining fields.
                valid = valid && part >= INT16_MIN && part <= INT16_MAX;
                EncodeKeyField(static_cast<int16_t>(part), stored);
                value.append(reinterpret_cast<const char*>(stored), 2);
            }
            if (!valid) {
                // An out-of-range field empties the whole key value, so no partly wrong encoding
                // reaches the visitor.
                value.clear();
            }
        }
        visit(row);
    }
    return rc == SQLITE_DONE ? S_OKAY : Failed(rc);
}

}  // namespace tavlek::engine
