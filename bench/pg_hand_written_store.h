// The baseline a user would write to keep the business system's order
// records on a PostgreSQL server by hand, with libpq: one table per record
// type with an identity key, the owner's id in an indexed column, the
// import's key as a unique constraint, each record's bytes in a bytea. One
// transaction per batch, every statement prepared once, sent in pipeline
// mode: one round trip for the running number (under a lock that keeps other
// savers of the table out), one for the rest and the commit; or, as a user
// who counts round trips would write it, the whole batch in one: the lock,
// the import taking its running number from the server (INSERT ... SELECT
// max + 1), the rows and the commit, so that the lock is held only while the
// server works. Each child row takes its owner's id from the owner's
// identity sequence (currval), so that nothing waits for an id.
//
// Not thread-safe: one store per thread.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <string>

#include "tavlek/records.h"

namespace bench {

class PgHandWrittenStore {
  public:
    // Connects with the connection string and makes the tables in schema
    // when missing.
    PgHandWrittenStore(const std::string& conninfo, const std::string& schema);

    // Stores the import with the next running number of its (idkode, type)
    // and every order with its customer and lines, in one transaction;
    // raises std::runtime_error (the transaction rolled back) on failure.
    void Save(const TavlekDBLink::PelkoOrdreMap& orders, const TavlekDBLink::PelkoImport& import);
    // The same in one round trip; the running number is in the import's
    // column (the record's bytes keep the one they were given).
    void SavePipelined(const TavlekDBLink::PelkoOrdreMap& orders,
                       const TavlekDBLink::PelkoImport& import);
    // One row inserted and committed in one round trip: what a commit costs
    // the server (its WAL flush) and the path to it.
    void CommitOneRow();

    // Round trips to the server so far.
    long RoundTrips() const { return m_RoundTrips; }

  private:
    struct ConnDeleter {
        void operator()(PGconn* conn) const { PQfinish(conn); }
    };
    void Send(const char* statement, int count, const char* const* values, const int* lengths,
              const int* formats);
    // Queues every order with its customer and lines.
    void SendOrders(const TavlekDBLink::PelkoOrdreMap& orders);
    // Syncs and reads every result; the value of the last row-returning one.
    std::string SyncAndCheck();
    // SyncAndCheck, rolling back when it raises.
    std::string SyncOrRollBack();

    std::unique_ptr<PGconn, ConnDeleter> m_Conn;
    long m_RoundTrips = 0;
};

}  // namespace bench
