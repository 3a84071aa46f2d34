// The baseline a user would write to keep the business system's order
// records in SQLite by hand: one table per record type with an INTEGER
// PRIMARY KEY; in each member's table its owner's id and its position among
// the owner's members, indexed together; the import's key as a unique index;
// each record's bytes in a blob. WAL, synchronous=FULL, one BEGIN IMMEDIATE
// ... COMMIT per batch, every statement prepared once.
//
// The save takes the records already converted (EncodeBatch), so that a
// figure can time the storage alone or the conversion with it.
//
// Not thread-safe: one store per thread.
#pragma once

#include <cstdint>
#include <filesystem>

#include "encoded_batch.h"
#include "sqlite_connection.h"

namespace bench {

class HandWrittenStore {
  public:
    // Opens the database file at path, making it and its tables when missing.
    explicit HandWrittenStore(const std::filesystem::path& path);

    // Stores the import with the next running number of its (idkode, type)
    // and every order with its customer and lines, in one durable
    // transaction; raises std::runtime_error and rolls back on failure.
    void Save(const EncodedBatch& batch);

  private:
    using Statement = SqliteConnection::Statement;

    // Inserts a record owned by ownerId at position and returns its id.
    std::int64_t Insert(sqlite3_stmt* insert, std::int64_t ownerId, std::int64_t position,
                        const void* record, int size);

    SqliteConnection m_Db;  // declared first: closed after the statements
    Statement m_LastLopenr, m_InsertImport, m_InsertOrdre, m_InsertKunde, m_InsertItem;
};

}  // namespace bench
