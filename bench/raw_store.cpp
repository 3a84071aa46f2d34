// The tables, as the engine makes them for the dictionary of ss:
//   record_T(number INTEGER PRIMARY KEY, owner_S, seq_S, ..., data BLOB)
//       one per record type T, with the owner and order of each set S whose
//       members are of type T, indexed on (owner_S, seq_S)
//   record_10151 also has key_151006_0..2, the import key's fields as signed
//       integers, under a unique index
#include "raw_store.h"

#include <cstring>
#include <limits>
#include <string>

#include "tavlek/database_directory.h"
#include "tavlek/directory_layout.h"

namespace bench {
namespace {

using namespace TavlekDBLink;

// Lets the engine create the database and returns the path of its SQLite file. Called in the
// constructor's initializer, so the file and its tables exist before m_Db opens it.
std::filesystem::path MadeByTheEngine(const std::filesystem::path& dir) {
    tavlek::CreateDatabaseDirectory(dir);
    return dir / tavlek::directory::kDataDirectory / tavlek::directory::kDatabaseName;
}

}  // namespace

// The statements are prepared once and reused by the saves. Records 10151, 10155, 10152 and 10156
// are import, order, customer and line; set 20072 ties orders to an import, 20073 a customer and
// 20074 the lines to an order.
RawStore::RawStore(const std::filesystem::path& dir) : m_Db(MadeByTheEngine(dir)) {
    m_LastImport = m_Db.Prepare("SELECT max(number) FROM record_10151");
    m_LastOrdre = m_Db.Prepare("SELECT max(number) FROM record_10155");
    m_LastKunde = m_Db.Prepare("SELECT max(number) FROM record_10152");
    m_LastItem = m_Db.Prepare("SELECT max(number) FROM record_10156");
    // The row comparison goes field by field from the left, in the order of the unique index, so
    // the descending sort with LIMIT 1 takes the nearest key below the bound without sorting the
    // table.
    m_ImportBefore = m_Db.Prepare(
        "SELECT data FROM record_10151"
        " WHERE (key_151006_0, key_151006_1, key_151006_2) < (?1, ?2, ?3)"
        " ORDER BY key_151006_0 DESC, key_151006_1 DESC, key_151006_2 DESC LIMIT 1");
    m_InsertImport = m_Db.Prepare(
        "INSERT INTO record_10151(number, data, key_151006_0, key_151006_1, key_151006_2)"
        " VALUES (?1, ?2, ?3, ?4, ?5)");
    m_InsertOrdre = m_Db.Prepare(
        "INSERT INTO record_10155(number, data, owner_20072, seq_20072) VALUES (?1, ?2, ?3, ?4)");
    m_InsertKunde = m_Db.Prepare(
        "INSERT INTO record_10152(number, data, owner_20073, seq_20073) VALUES (?1, ?2, ?3, ?4)");
    m_InsertItem = m_Db.Prepare(
        "INSERT INTO record_10156(number, data, owner_20074, seq_20074) VALUES (?1, ?2, ?3, ?4)");
}

// max without GROUP BY returns one row even for an empty table, so the first number is 1; after 40
// comes 41. The value is read before the reset, which ends the row and readies the statement for
// the next save.
std::int64_t RawStore::NextNumber(sqlite3_stmt* last) {
    m_Db.StepRow(last);
    const std::int64_t next = sqlite3_column_int64(last, 0) + 1;  // NULL reads as 0
    sqlite3_reset(last);
    return next;
}

// Inserts under the current value of number and advances the caller's counter: 7 is stored and
// returned, and number becomes 8. The returned value serves as owner for the row's own members.
std::int64_t RawStore::InsertMember(sqlite3_stmt* insert, std::int64_t& number, const void* record,
                                    int size, std::int64_t owner, std::int64_t seq) {
    const std::int64_t inserted = number++;
    sqlite3_bind_int64(insert, 1, inserted);
    // SQLITE_STATIC means SQLite keeps the pointer and makes no copy, so record must stay alive
    // and unchanged until the insert has run.
    sqlite3_bind_blob(insert, 2, record, size, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 3, owner);
    sqlite3_bind_int64(insert, 4, seq);
    m_Db.Run(insert);
    return inserted;
}

void RawStore::Save(const EncodedBatch& batch) {
    m_Db.InTransaction([&] {
        // The highest number is looked up once per table and save; the counters then advance in
        // memory, which spares a query per row.
        std::int64_t ordreNumber = NextNumber(m_LastOrdre.get());
        std::int64_t kundeNumber = NextNumber(m_LastKunde.get());
        std::int64_t itemNumber = NextNumber(m_LastItem.get());

        // The running number: the import just below the smallest key of the
        // next kind, (idkode, type + 1, -32768).
        pelkoimport import = batch.import;
        sqlite3_stmt* before = m_ImportBefore.get();
        // For idkode 3, type 5 the bound is (3, 6, -32768), which sorts above every lopenr of (3,
        // 5). type + 1 is computed as int, so type 32767 does not wrap.
        sqlite3_bind_int(before, 1, import.idkode);
        sqlite3_bind_int(before, 2, import.type + 1);
        sqlite3_bind_int(before, 3, std::numeric_limits<std::int16_t>::min());
        // The size test guards the memcpy, which reads a whole pelkoimport. Without a row, lopenr
        // stays as the batch gave it.
        if (sqlite3_step(before) == SQLITE_ROW &&
            sqlite3_column_bytes(before, 0) == static_cast<int>(sizeof(pelkoimport))) {
            pelkoimport below;
            std::memcpy(&below, sqlite3_column_blob(before, 0), sizeof below);
            if (below.type == import.type) {
                import.lopenr = static_cast<std::int16_t>(below.lopenr + 1);
            }
        }
        // Ends the read of record_10151 before a row is inserted there. The blob pointer is not
        // valid past this point, hence the copy in below.
        sqlite3_reset(before);

        const std::int64_t importNumber = NextNumber(m_LastImport.get());
        sqlite3_stmt* insertImport = m_InsertImport.get();
        sqlite3_bind_int64(insertImport, 1, importNumber);
        // Bound after lopenr is settled, so the stored record and the key columns agree. The local
        // import outlives the run of the statement.
        sqlite3_bind_blob(insertImport, 2, &import, sizeof import, SQLITE_STATIC);
        sqlite3_bind_int(insertImport, 3, import.idkode);
        sqlite3_bind_int(insertImport, 4, import.type);
        sqlite3_bind_int(insertImport, 5, import.lopenr);
        m_Db.Run(insertImport);

        // Sequence numbers start at 1 under each owner: the orders count up within the import, and
        // a customer, alone in its set, gets 1.
        std::int64_t orderSeq = 0;
        for (const EncodedBatch::Order& order : batch.orders) {
            const std::int64_t ordre = InsertMember(m_InsertOrdre.get(), ordreNumber, &order.ordre,
                                                    sizeof order.ordre, importNumber, ++orderSeq);
            if (order.hasKunde) {
                InsertMember(m_InsertKunde.get(), kundeNumber, &order.kunde, sizeof order.kunde,
                             ordre, 1);
            }
            // Starts again for each order while itemNumber runs on. With 10 lines per order in an
            // empty table, the second order's first line has number 11 and sequence 1.
            std::int64_t itemSeq = 0;
            for (const pelkoitem& item : order.items) {
                InsertMember(m_InsertItem.get(), itemNumber, &item, sizeof item, ordre, ++itemSeq);
            }
        }
    });
}

}  // namespace bench
