// The engine's own tables written by hand: the rows that the engine writes
// for one batch (each record whole at its record type's size in its type's
// table, numbered from 1; a member's owner and place in the same row; the
// import's key in its own columns), into a database file that the engine
// made, so that the tables are exactly the engine's. Statements prepared
// once, one BEGIN IMMEDIATE ... COMMIT, WAL and synchronous=FULL. The
// records are converted before the timed save, so this baseline times the
// storage work alone: its distance from SaveToDb is the engine's call layer.
//
// Not thread-safe: one store per thread.
#pragma once

#include <cstdint>
#include <filesystem>

#include "encoded_batch.h"
#include "sqlite_connection.h"

namespace bench {

class RawStore {
  public:
    // Makes the database directory dir with the engine (dir must not exist)
    // and opens its database file directly.
    explicit RawStore(const std::filesystem::path& dir);

    // Stores the batch in one durable transaction: the running number from
    // the import just below the new one's key, then every row.
    void Save(const EncodedBatch& batch);

  private:
    using Statement = SqliteConnection::Statement;

    // The next record number of a table, read in each transaction.
    std::int64_t NextNumber(sqlite3_stmt* last);
    std::int64_t InsertMember(sqlite3_stmt* insert, std::int64_t& number, const void* record,
                              int size, std::int64_t owner, std::int64_t seq);

    SqliteConnection m_Db;  // declared first: closed after the statements
    Statement m_LastImport, m_LastOrdre, m_LastKunde, m_LastItem, m_ImportBefore, m_InsertImport,
        m_InsertOrdre, m_InsertKunde, m_InsertItem;
};

}  // namespace bench
