// The raw SQLite baseline of a save: the rows that the engine writes for one
// batch (each record whole at its record type's size, one membership row per
// set connection, one key entry for the import), in tables of the same shape,
// with statements prepared once, one BEGIN IMMEDIATE ... COMMIT, WAL and
// synchronous=FULL. The records are converted before the timed save, so the
// baseline times the storage work alone.
//
// Not thread-safe: one store per thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "sqlite_connection.h"
#include "tavlek/records.h"

namespace bench {

// One batch as rows: the import record, then per order its record, its
// customer record (when it has one) and its line records.
struct RawBatch {
    struct Order {
        TavlekDBLink::pelkoordre ordre;
        bool hasKunde = false;
        TavlekDBLink::pelkokunde kunde;
        std::vector<TavlekDBLink::pelkoitem> items;
    };
    TavlekDBLink::pelkoimport import;
    std::vector<Order> orders;
};

RawBatch ToRawBatch(const TavlekDBLink::PelkoOrdreMap& ordrer,
                    const TavlekDBLink::PelkoImport& import);

class RawStore {
  public:
    // Creates a new database file at path (which must not exist).
    explicit RawStore(const std::filesystem::path& path);

    // Stores the batch in one durable transaction: the running number from
    // the key entry just below the import's, then every row.
    void Save(const RawBatch& batch);

  private:
    using Statement = SqliteConnection::Statement;

    std::int64_t InsertRecord(std::int32_t rectype, const void* data, int size);
    void InsertMember(std::int32_t set, std::int64_t owner, std::int64_t seq, std::int64_t addr);

    SqliteConnection m_Db;  // declared first: closed after the statements
    Statement m_Begin, m_Commit, m_Rollback, m_LastAddress, m_KeyBefore, m_ReadRecord,
        m_InsertRecord, m_InsertMember, m_InsertKey;
    std::int64_t m_NextAddress[4] = {};  // per record type, read in each transaction
};

}  // namespace bench
