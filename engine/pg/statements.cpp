// The statements of the server backend, prepared once per connection from
// the dictionary: fixed text, every value bound, table and column names
// from the dictionary's numbers (pg/format.h).
#include "pg/backend.h"
#include "pg/format.h"
#include "tavlek/engine.h"

namespace tavlek::engine::pg {

namespace {

// Puts the separator before every item but the first, so an empty list gives an empty string and
// {"recno", "data"} with ", " gives "recno, data".
std::string Join(const std::vector<std::string>& items, const char* separator) {
    std::string joined;
    for (size_t i = 0; i < items.size(); ++i) {
        joined += (i ? separator : "") + items[i];
    }
    return joined;
}

// A column of a record type's table and its type.
struct Column {
    // The name goes into the SQL text as it stands, unquoted. The type is used twice, as a scalar
    // cast and, with [] appended, as an array cast.
    std::string name;
    const char* type;
};

// The columns of a record type's table in the order the batches hold them.
std::vector<Column> ColumnsOf(const Dictionary& dictionary, const TypeLayout& layout) {
    // Parameters and result columns are matched by position, so this order must agree with
    // RowBatch::Bind and with the reading in ScanRows. A type with one member set and one key gets
    // recno, data, owner, seq, key, which are $1 to $5.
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

// One round trip first asks whether batch_ids exists, because the answer decides what is prepared.
// The outcome of all later statements is read by the single Sync at the end, so a failure there
// does not tell which of them caused it.
int32_t PgBackend::PrepareStatements() {
    Connection& c = *m_Connection;
    // to_regclass gives NULL for a missing table instead of raising an error, so a schema without
    // batch_ids can still be used.
    const Statement batchTable = c.Prepare("SELECT to_regclass('batch_ids') IS NOT NULL");
    c.Send(batchTable, {}, true);
    Rows exists;
    if (c.Sync(&exists) != Failure::kNone || !exists || exists.Count() != 1) {
        return S_STORAGE;
    }
    m_BatchTable = exists.Bool(0, 0);
    // Repeatable read gives all statements of a transaction one snapshot, which the pages of rows
    // read ahead depend on.
    m_Begin = c.Prepare(m_ReadOnly ? "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"
                                   : "BEGIN ISOLATION LEVEL REPEATABLE READ");
    m_Commit = c.Prepare("COMMIT");
    m_Rollback = c.Prepare("ROLLBACK");
    // EXCLUSIVE mode conflicts with itself, so one transaction at a time holds it, while plain
    // reads of the table go on. Without a positive timeout, NOWAIT makes a taken lock fail at
    // once.
    m_Lock = c.Prepare(m_LockTimeoutMs > 0 ? "LOCK TABLE writer IN EXCLUSIVE MODE"
                                           : "LOCK TABLE writer IN EXCLUSIVE MODE NOWAIT");
    // PostgreSQL refuses further statements in a transaction after an error until it is rolled
    // back, if only to a savepoint. This one lets a transaction outlive a failed statement that
    // follows it.
    m_Savepoint = c.Prepare("SAVEPOINT write_lock");
    m_RollbackTo = c.Prepare("ROLLBACK TO SAVEPOINT write_lock");
    m_Release = c.Prepare("RELEASE SAVEPOINT write_lock");
    std::vector<std::string> highest;
    for (size_t t = 0; t < m_Dictionary.records.size(); ++t) {
        const std::string table = TableName(m_Dictionary.records[t].number);
        // max() over an empty table is NULL, so coalesce turns it into 0, one below the first
        // record number.
        highest.push_back("(SELECT coalesce(max(recno), 0) FROM " + table + ")");
        std::vector<std::string> names, arrays, values;
        const std::vector<Column> columns = ColumnsOf(m_Dictionary, m_Layout[t]);
        for (size_t i = 0; i < columns.size(); ++i) {
            std::string p = "$";  // appended: GCC 12 at -O3 warns of "$" + (-Wrestrict)
            // Parameters count from 1: the second column, data, becomes $2::bytea here and
            // $2::bytea[] for the batch insert.
            p += std::to_string(i + 1);
            p += "::";
            p += columns[i].type;
            names.push_back(columns[i].name);
            arrays.push_back(p + "[]");
            values.push_back(p);
        }
        const std::string into = "INSERT INTO " + table + "(" + Join(names, ", ") + ") ";
        Table& s = m_Tables[t];
        // unnest over parallel arrays yields one row per position, so all arrays must have the
        // same length. A duplicate fails this whole statement, whereas insertOne answers a
        // conflict with no row and leaves the transaction usable.
        s.insertMany = c.Prepare(into + "SELECT * FROM unnest(" + Join(arrays, ", ") + ")");
        s.insertOne = c.Prepare(into + "VALUES (" + Join(values, ", ") +
                                ") ON CONFLICT DO NOTHING RETURNING recno");
        s.read = c.Prepare("SELECT data FROM " + table + " WHERE recno = $1");
        const std::string next =
            "SELECT recno, data FROM " + table + " WHERE recno > $1 ORDER BY recno LIMIT ";
        s.next = c.Prepare(next + "1");
        s.nextPage = c.Prepare(next + std::to_string(RowPage::kRows));
        // The caller passes the last recno it saw, or 0 to start, and stops at an empty page.
        s.scan = c.Prepare("SELECT " + Join(names, ", ") + " FROM " + table +
                           " WHERE recno > $1 ORDER BY recno LIMIT 1000");
    }
    // The transaction's id comes along, for asking about a commit whose
    // answer is lost.
    m_HighestSql = "SELECT " + Join(highest, ", ") + ", pg_current_xact_id()::text::bigint";
    m_Highest = c.Prepare(m_HighestSql);
    // m_HighestSql must be set by now, since the batch statements extend its text.
    if (m_BatchTable) {
        PrepareBatchStatements();
    }
    for (size_t i = 0; i < m_Dictionary.sets.size(); ++i) {
        const SetType& set = m_Dictionary.sets[i];
        const std::string table = TableName(set.member);
        const std::string o = OwnerColumn(set.number), s = SeqColumn(set.number);
        Set& st = m_Sets[i];
        const std::string first =
            "SELECT recno, data FROM " + table + " WHERE " + o + " = $1 ORDER BY " + s + " LIMIT ";
        // The place is given as a record number and its seq is looked up. If that record is gone
        // or has no seq, the comparison is with NULL and no row comes back.
        const std::string next = "SELECT recno, data FROM " + table + " WHERE " + o + " = $1 AND " +
                                 s + " > (SELECT " + s + " FROM " + table +
                                 " WHERE recno = $2) ORDER BY " + s + " LIMIT ";
        const std::string page = std::to_string(RowPage::kRows);
        st.first = c.Prepare(first + "1");
        st.firstPage = c.Prepare(first + page);
        st.next = c.Prepare(next + "1");
        st.nextPage = c.Prepare(next + page);
        st.ownersPage = c.Prepare("SELECT recno, data, " + o + " FROM " + table + " WHERE " + o +
                                  " >= $1 ORDER BY " + o + ", " + s + " LIMIT $2");
        // No row comes back either for a missing record or for one without an owner.
        st.ownerOf = c.Prepare("SELECT " + o + " FROM " + table + " WHERE recno = $1 AND " + o +
                               " IS NOT NULL");
        st.highestSeq =
            c.Prepare("SELECT coalesce(max(" + s + "), 0) FROM " + table + " WHERE " + o + " = $1");
        // The IS NULL condition keeps an existing membership from being overwritten: for a record
        // that already has an owner, no row is updated.
        st.connect = c.Prepare("UPDATE " + table + " SET " + o + " = $2, " + s +
                               " = $3 WHERE recno = $1 AND " + o + " IS NULL");
    }
    for (size_t i = 0; i < m_Dictionary.keys.size(); ++i) {
        const KeyField& key = m_Dictionary.keys[i];
        const std::string k = KeyColumn(key.number), table = TableName(key.record);
        const std::string from = "SELECT " + k + ", recno, data FROM " + table;
        // Entries of a non-unique key can share a value, so recno breaks the tie and gives them
        // one fixed order, which the downward form reverses in both columns.
        const std::string up = " ORDER BY " + k + (key.unique ? "" : ", recno") + " LIMIT 1";
        const std::string down =
            " ORDER BY " + k + " DESC" + (key.unique ? "" : ", recno DESC") + " LIMIT 1";
        // In find, the leading boolean tells the two kinds of row apart: false for the match, true
        // for the entry below. Either may be absent.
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
            st.afterPage = c.Prepare(from + " WHERE " + k + " > $1 ORDER BY " + k + " LIMIT $2");
        } else {
            // The pair is compared as a whole. With entries (A, 3), (A, 7) and (B, 2), the one
            // after (A, 3) is (A, 7); comparing the value alone would skip to B.
            st.after = c.Prepare(from + " WHERE (" + k + ", recno) > ($1, $2)" + up);
            st.before = c.Prepare(from + " WHERE (" + k + ", recno) < ($1, $2)" + down);
        }
    }
    const Failure failure = c.Sync();
    if (failure == Failure::kNone) {
        return S_OKAY;
    }
    // The schema's tables are not those of the dictionary.
    return failure == Failure::kOther       ? S_DICTMISMATCH
           : failure == Failure::kPrivilege ? S_NOPRIVILEGE
                                            : S_STORAGE;
}

void PgBackend::PrepareBatchStatements() {
    Connection& c = *m_Connection;
    // An unknown id gives NULL in the last column, and the row with the highest numbers still
    // arrives.
    m_HighestAndBatch = c.Prepare(m_HighestSql + ", (SELECT record FROM batch_ids WHERE id = $1)");
    // The id is the table's primary key, so storing the same id twice is an error.
    m_InsertBatch = c.Prepare("INSERT INTO batch_ids(id, record, stored) VALUES ($1, $2, $3)");
    m_ForgetBatches = c.Prepare("DELETE FROM batch_ids WHERE stored < $1");
    m_NextBatch = c.Prepare("SELECT id, record FROM batch_ids WHERE id > $1 ORDER BY id LIMIT 1");
    // A walk of the ids in a transaction reads them a page at a time, as a
    // key's entries are read (no record bytes come along).
    m_NextBatchPage =
        c.Prepare("SELECT id, record, ''::bytea FROM batch_ids WHERE id > $1 ORDER BY id LIMIT $2");
}

}  // namespace tavlek::engine::pg
