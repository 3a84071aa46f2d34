/*
 * Writes an import, its orders, their customers and items to PostgreSQL through libpq's pipeline
 * mode, in a single transaction. The constructor creates the tables, prepares the statements on
 * this one connection and then enters pipeline mode. From then on a save queues prepared
 * statements with Send and waits only where it syncs, so its number of syncs is its number of
 * round trips. SavePipelined lets the server work out the running number and syncs once; Save
 * fetches the number first and syncs twice. Child rows find their parent through the session's
 * sequences, so the order of sending matters.
 */
#include "pg_hand_written_store.h"

#include <stdexcept>
#include <string>

namespace bench {
namespace {

using namespace TavlekDBLink;

constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS import(id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    " idkode smallint NOT NULL, type smallint NOT NULL, lopenr smallint NOT NULL,"
    " record bytea NOT NULL, UNIQUE (idkode, type, lopenr))",
    "CREATE TABLE IF NOT EXISTS ordre(id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    " import_id bigint NOT NULL, record bytea NOT NULL)",
    "CREATE INDEX IF NOT EXISTS ordre_import ON ordre(import_id)",
    "CREATE TABLE IF NOT EXISTS kunde(id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    " ordre_id bigint NOT NULL UNIQUE, record bytea NOT NULL)",
    "CREATE TABLE IF NOT EXISTS item(id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    " ordre_id bigint NOT NULL, record bytea NOT NULL)",
    "CREATE INDEX IF NOT EXISTS item_ordre ON item(ordre_id)",
    "CREATE TABLE IF NOT EXISTS commit_probe(id bigint GENERATED ALWAYS AS IDENTITY)",
};

// The lock mode conflicts with itself and with inserts but not with plain reads, and lasts until
// the transaction ends, so two saves cannot compute the same lopenr. max() without GROUP BY gives
// one row even when nothing matches: a highest lopenr of 4 gives 5, no rows give 0. currval is the
// last id this session drew, so other connections' inserts don't disturb it.
constexpr const char* kStatements[][2] = {
    {"begin", "BEGIN"},
    {"lock", "LOCK TABLE import IN SHARE ROW EXCLUSIVE MODE"},
    {"last",
     "SELECT coalesce(max(lopenr) + 1, 0)::text FROM import WHERE idkode = $1 AND type = $2"},
    {"import", "INSERT INTO import(idkode, type, lopenr, record) VALUES ($1, $2, $3, $4)"},
    {"import_next",
     "INSERT INTO import(idkode, type, lopenr, record) SELECT $1, $2, coalesce(max(lopenr) + 1, 0),"
     " $3 FROM import WHERE idkode = $1 AND type = $2"},
    {"probe", "INSERT INTO commit_probe DEFAULT VALUES"},
    {"ordre", "INSERT INTO ordre(import_id, record) VALUES (currval('import_id_seq'), $1)"},
    {"kunde", "INSERT INTO kunde(ordre_id, record) VALUES (currval('ordre_id_seq'), $1)"},
    {"item", "INSERT INTO item(ordre_id, record) VALUES (currval('ordre_id_seq'), $1)"},
    {"commit", "COMMIT"},
};

}  // namespace

PgHandWrittenStore::PgHandWrittenStore(const std::string& conninfo, const std::string& schema)
    : m_Conn(PQconnectdb(conninfo.c_str())) {
    if (PQstatus(m_Conn.get()) != CONNECTION_OK) {
        throw std::runtime_error("cannot connect to the server");
    }
    // The schema name goes into the SQL unquoted, so it has to be a plain identifier. The tables
    // and the sequences in currval are named without a schema and are found through search_path.
    const std::string setup[] = {"CREATE SCHEMA IF NOT EXISTS " + schema,
                                 "SET search_path TO " + schema};
    for (const std::string& sql : setup) {
        PQclear(PQexec(m_Conn.get(), sql.c_str()));
    }
    for (const char* sql : kSchema) {
        PGresult* result = PQexec(m_Conn.get(), sql);
        const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
        PQclear(result);
        if (!ok) {
            throw std::runtime_error(PQerrorMessage(m_Conn.get()));
        }
    }
    // Prepared after the tables exist, because the server resolves table and column names at this
    // point. No parameter types are given; the server infers them from the columns.
    for (const auto& [name, sql] : kStatements) {
        PGresult* result = PQprepare(m_Conn.get(), name, sql, 0, nullptr);
        const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
        PQclear(result);
        if (!ok) {
            throw std::runtime_error(PQerrorMessage(m_Conn.get()));
        }
    }
    // Comes last because PQexec and PQprepare above are synchronous calls, which pipeline mode
    // does not allow.
    if (PQenterPipelineMode(m_Conn.get()) != 1) {
        throw std::runtime_error("cannot enter pipeline mode");
    }
}

// Queues one statement without waiting. libpq copies the values into its own buffer, so callers
// may pass pointers to locals. A server error shows up only when the results are read in
// SyncAndCheck. Null formats mean text parameters, and the final 0 asks for text results.
void PgHandWrittenStore::Send(const char* statement, int count, const char* const* values,
                              const int* lengths, const int* formats) {
    if (PQsendQueryPrepared(m_Conn.get(), statement, count, values, lengths, formats, 0) != 1) {
        throw std::runtime_error(PQerrorMessage(m_Conn.get()));
    }
}

// Ends the batch and reads results up to the sync marker, so that none are left over for the next
// batch. After a failure the server skips the remaining statements, so the first error is the one
// kept, and it is thrown only once everything is read. Returns the last single-row result's first
// column, or an empty string if no statement gave one.
std::string PgHandWrittenStore::SyncAndCheck() {
    ++m_RoundTrips;
    if (PQpipelineSync(m_Conn.get()) != 1) {
        throw std::runtime_error(PQerrorMessage(m_Conn.get()));
    }
    std::string value, error;
    for (;;) {
        PGresult* result = PQgetResult(m_Conn.get());
        if (result == nullptr) {
            continue;  // the end of one statement's results
        }
        const ExecStatusType status = PQresultStatus(result);
        if (status == PGRES_PIPELINE_SYNC) {
            PQclear(result);
            break;
        }
        if (status == PGRES_TUPLES_OK && PQntuples(result) == 1) {
            value = PQgetvalue(result, 0, 0);
        } else if (status == PGRES_FATAL_ERROR && error.empty()) {
            // The text belongs to the result, so it is copied before PQclear.
            error = PQresultErrorMessage(result);
        }
        PQclear(result);
    }
    if (!error.empty()) {
        throw std::runtime_error(error);
    }
    return value;
}

std::string PgHandWrittenStore::SyncOrRollBack() {
    try {
        return SyncAndCheck();
    } catch (...) {
        PQclear(PQexec(m_Conn.get(), "ROLLBACK"));
        throw;
    }
}

// Expects the import row to be queued already in this session. Each order goes before its customer
// and items, since both take the latest ordre id. The customer is optional, but Items is
// dereferenced unchecked and must be set. Records travel as their raw struct bytes in binary
// format.
void PgHandWrittenStore::SendOrders(const PelkoOrdreMap& orders) {
    const int binary = 1;
    for (const auto& entry : orders) {
        const pelkoordre ordre = entry.Ordre->ToTavlekRecord();
        const char* ordreValue = reinterpret_cast<const char*>(&ordre);
        const int ordreLength = sizeof ordre;
        Send("ordre", 1, &ordreValue, &ordreLength, &binary);
        if (entry.Ordre->Kunde) {
            const pelkokunde kunde = entry.Ordre->Kunde->ToTavlekRecord();
            const char* kundeValue = reinterpret_cast<const char*>(&kunde);
            const int kundeLength = sizeof kunde;
            Send("kunde", 1, &kundeValue, &kundeLength, &binary);
        }
        for (const auto& line : *entry.Items) {
            const pelkoitem item = line->ToTavlekRecord();
            const char* itemValue = reinterpret_cast<const char*>(&item);
            const int itemLength = sizeof item;
            Send("item", 1, &itemValue, &itemLength, &binary);
        }
    }
}

void PgHandWrittenStore::SavePipelined(const PelkoOrdreMap& orders, const PelkoImport& import) {
    const pelkoimport importRecord = import.ToTavlekRecord();
    const std::string idkode = std::to_string(importRecord.idkode);
    const std::string type = std::to_string(importRecord.type);
    Send("begin", 0, nullptr, nullptr, nullptr);
    Send("lock", 0, nullptr, nullptr, nullptr);
    const char* importValues[] = {idkode.c_str(), type.c_str(),
                                  reinterpret_cast<const char*>(&importRecord)};
    // Lengths count only for binary parameters; the text ones end at their terminating zero.
    const int importLengths[] = {0, 0, static_cast<int>(sizeof importRecord)};
    const int importFormats[] = {0, 0, 1};
    Send("import_next", 3, importValues, importLengths, importFormats);
    SendOrders(orders);
    Send("commit", 0, nullptr, nullptr, nullptr);
    SyncOrRollBack();
}

// Commits one small row without the import lock, through the same pipeline as a save, so its time
// is mostly that of a commit.
void PgHandWrittenStore::CommitOneRow() {
    Send("begin", 0, nullptr, nullptr, nullptr);
    Send("probe", 0, nullptr, nullptr, nullptr);
    Send("commit", 0, nullptr, nullptr, nullptr);
    SyncOrRollBack();
}

void PgHandWrittenStore::Save(const PelkoOrdreMap& orders, const PelkoImport& import) {
    pelkoimport importRecord = import.ToTavlekRecord();
    const std::string idkode = std::to_string(importRecord.idkode);
    const std::string type = std::to_string(importRecord.type);
    Send("begin", 0, nullptr, nullptr, nullptr);
    Send("lock", 0, nullptr, nullptr, nullptr);
    const char* keyValues[] = {idkode.c_str(), type.c_str()};
    Send("last", 2, keyValues, nullptr, nullptr);
    // The first sync leaves the transaction open, as BEGIN was explicit, so the lock still
    // protects the number until the commit below.
    const std::string lopenr = SyncOrRollBack();
    // The number is also put inside the stored record, which is why this path needs it on the
    // client before sending the import.
    importRecord.lopenr = static_cast<std::int16_t>(std::stoi(lopenr));
    const char* importValues[] = {idkode.c_str(), type.c_str(), lopenr.c_str(),
                                  reinterpret_cast<const char*>(&importRecord)};
    const int importLengths[] = {0, 0, 0, static_cast<int>(sizeof importRecord)};
    const int importFormats[] = {0, 0, 0, 1};
    Send("import", 4, importValues, importLengths, importFormats);
    SendOrders(orders);
    Send("commit", 0, nullptr, nullptr, nullptr);
    SyncOrRollBack();
}

}  // namespace bench
