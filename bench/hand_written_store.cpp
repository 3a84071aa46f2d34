/*
 * Stores a converted batch in four SQLite tables. The constructor makes the schema and prepares
 * the statements that later saves reuse. A save works from the top down inside one transaction: it
 * picks the import's running number, inserts the import, then each order, and passes the id of
 * each new row to the rows it owns. The records themselves go in as raw bytes, so the database is
 * readable only by code with the same struct layout.
 */
#include "hand_written_store.h"

namespace bench {
namespace {

using namespace TavlekDBLink;

// IF NOT EXISTS lets the constructor run this on every open. An INTEGER PRIMARY KEY is the table's
// rowid, which is why sqlite3_last_insert_rowid gives the id of the row just inserted.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS import(
  id INTEGER PRIMARY KEY,
  idkode INTEGER NOT NULL,
  type INTEGER NOT NULL,
  lopenr INTEGER NOT NULL,
  record BLOB NOT NULL);
CREATE UNIQUE INDEX IF NOT EXISTS import_key ON import(idkode, type, lopenr);
CREATE TABLE IF NOT EXISTS ordre(
  id INTEGER PRIMARY KEY,
  import_id INTEGER NOT NULL REFERENCES import(id),
  position INTEGER NOT NULL,
  record BLOB NOT NULL);
CREATE INDEX IF NOT EXISTS ordre_import ON ordre(import_id, position);
CREATE TABLE IF NOT EXISTS kunde(
  id INTEGER PRIMARY KEY,
  ordre_id INTEGER NOT NULL REFERENCES ordre(id),
  position INTEGER NOT NULL,
  record BLOB NOT NULL);
CREATE INDEX IF NOT EXISTS kunde_ordre ON kunde(ordre_id, position);
CREATE TABLE IF NOT EXISTS item(
  id INTEGER PRIMARY KEY,
  ordre_id INTEGER NOT NULL REFERENCES ordre(id),
  position INTEGER NOT NULL,
  record BLOB NOT NULL);
CREATE INDEX IF NOT EXISTS item_ordre ON item(ordre_id, position);
)";

}  // namespace

HandWrittenStore::HandWrittenStore(const std::filesystem::path& path) : m_Db(path) {
    // The tables must exist before the statements are prepared, since SQLite resolves table names
    // at that point.
    m_Db.Exec(kSchema);
    m_LastLopenr = m_Db.Prepare("SELECT max(lopenr) FROM import WHERE idkode = ?1 AND type = ?2");
    m_InsertImport =
        m_Db.Prepare("INSERT INTO import(idkode, type, lopenr, record) VALUES (?1, ?2, ?3, ?4)");
    m_InsertOrdre =
        m_Db.Prepare("INSERT INTO ordre(import_id, position, record) VALUES (?1, ?2, ?3)");
    m_InsertKunde =
        m_Db.Prepare("INSERT INTO kunde(ordre_id, position, record) VALUES (?1, ?2, ?3)");
    m_InsertItem = m_Db.Prepare("INSERT INTO item(ordre_id, position, record) VALUES (?1, ?2, ?3)");
}

// Serves ordre, kunde and item alike, because their statements take the same three parameters in
// the same order.
std::int64_t HandWrittenStore::Insert(sqlite3_stmt* insert, std::int64_t ownerId,
                                      std::int64_t position, const void* record, int size) {
    sqlite3_bind_int64(insert, 1, ownerId);
    sqlite3_bind_int64(insert, 2, position);
    // SQLITE_STATIC makes SQLite use the caller's bytes without copying them, so record must stay
    // alive and unchanged while the statement runs.
    sqlite3_bind_blob(insert, 3, record, size, SQLITE_STATIC);
    m_Db.Run(insert);
    return sqlite3_last_insert_rowid(m_Db.get());
}

void HandWrittenStore::Save(const EncodedBatch& batch) {
    m_Db.InTransaction([&] {
        // A copy, since the batch is const and the running number is set in the record itself.
        pelkoimport importRecord = batch.import;
        sqlite3_stmt* last = m_LastLopenr.get();
        sqlite3_bind_int(last, 1, importRecord.idkode);
        sqlite3_bind_int(last, 2, importRecord.type);
        // An aggregate without GROUP BY gives one row even when nothing matches; its value is then
        // NULL and the number already in the record is kept. With a highest number of 7, the new
        // import gets 8.
        m_Db.StepRow(last);
        if (sqlite3_column_type(last, 0) != SQLITE_NULL) {
            importRecord.lopenr = static_cast<std::int16_t>(sqlite3_column_int(last, 0) + 1);
        }
        // Ends the read, so that the next save can bind this statement again.
        sqlite3_reset(last);

        sqlite3_stmt* insertImport = m_InsertImport.get();
        sqlite3_bind_int(insertImport, 1, importRecord.idkode);
        sqlite3_bind_int(insertImport, 2, importRecord.type);
        sqlite3_bind_int(insertImport, 3, importRecord.lopenr);
        sqlite3_bind_blob(insertImport, 4, &importRecord, sizeof importRecord, SQLITE_STATIC);
        m_Db.Run(insertImport);
        const std::int64_t importId = sqlite3_last_insert_rowid(m_Db.get());

        std::int64_t ordrePosition = 0;
        for (const EncodedBatch::Order& order : batch.orders) {
            // Positions start at 1, and those of the lines start over for each order.
            const std::int64_t ordreId = Insert(m_InsertOrdre.get(), importId, ++ordrePosition,
                                                &order.ordre, sizeof order.ordre);
            if (order.hasKunde) {
                Insert(m_InsertKunde.get(), ordreId, 1, &order.kunde, sizeof order.kunde);
            }
            std::int64_t itemPosition = 0;
            for (const pelkoitem& item : order.items) {
                Insert(m_InsertItem.get(), ordreId, ++itemPosition, &item, sizeof item);
            }
        }
    });
}

}  // namespace bench
