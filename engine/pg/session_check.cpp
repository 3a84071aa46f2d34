// Whether a connection's server session is its own: through a pooler that
// hands a session to whichever client runs the next transaction (a
// transaction or statement pool), the user id's session lock would stay in
// a session that other clients then use, and the prepared statements would
// be missing from, or already in, the session a statement lands in.
#include <cstdint>
#include <string>

#include "failure_note.h"
#include "pg/connection.h"

namespace tavlek::engine::pg {

namespace {

constexpr char kWhoServes[] = "SELECT pg_backend_pid(), pg_postmaster_start_time()::text";

// The server process that serves connection's session, and when its server started.
struct Server {
    int32_t pid = 0;
    std::string start;
    bool operator==(const Server&) const = default;
};

bool AskWhoServes(Connection* connection, Server* server) {
    connection->SendText(kWhoServes, true);
    Rows rows;
    if (connection->Sync(&rows) != Failure::kNone || !rows || rows.Count() != 1) {
        return false;
    }
    server->pid = rows.Int32(0, 0);
    server->start = std::string(rows.Bytes(0, 1));
    return true;
}

}  // namespace

bool Connection::CheckSession(const std::string& conninfo) {
    Server own;
    if (!AskWhoServes(this, &own)) {
        return false;
    }
    m_ServerStart = own.start;
    // The server tells its client its process at the connect; a pooler
    // tells its own clients a number of its own.
    if (own.pid == Pq().backendPID(m_Conn.get())) {
        return true;
    }
    // A pooler. A session pool keeps this session for this connection
    // alone; a pool that shares sessions hands the idle one to the next
    // client that asks, as another connection of ours does now (or, where
    // it hands them out in turn, this one gets another the next time).
    std::unique_ptr<Connection> other = Open(conninfo, false);
    Server others, again;
    if (!other || !AskWhoServes(other.get(), &others)) {
        // A session pool with no session left keeps the second client
        // waiting: say so before what the second connection met.
        const std::string met = TakeFailure();
        NoteFailure(
            "the connection goes through a pooler, and a second connection, made to learn "
            "whether the pooler shares server sessions between its clients, failed (a pool in "
            "session mode must have room for one more client at each open)" +
            (met.empty() ? "" : ": " + met));
        return false;
    }
    if (!AskWhoServes(this, &again)) {
        return false;
    }
    if (others == own || again != own) {
        NoteFailure(
            "the connection goes through a pooler that shares server sessions between its "
            "clients (a transaction or statement pool): the user id is held by a session lock "
            "and the engine's statements are prepared in the session, and both need a session "
            "of their own; connect to the server directly or through a pool in session mode");
        return false;
    }
    return true;
}

}  // namespace tavlek::engine::pg
