#include "pg/user_id_hold.h"

#include <chrono>
#include <thread>

#include "failure_note.h"
#include "tavlek/engine.h"

namespace tavlek::engine::pg {

namespace {

constexpr auto kUserIdGrace = std::chrono::milliseconds(500);

}  // namespace

int32_t PgUserIdHold::Take(const std::vector<ServerAddress>& addresses, const std::string& userid,
                           std::unique_ptr<UserIdHold>* hold) {
    std::unique_ptr<PgUserIdHold> taken(new PgUserIdHold);
    taken->m_UserId = userid;
    taken->m_Addresses = addresses;
    for (const ServerAddress& address : addresses) {
        std::unique_ptr<Connection> connection;
        const int32_t status = taken->TakeOn(address, &connection);
        if (status != S_OKAY) {
            return status;
        }
        taken->m_Connections.push_back(std::move(connection));
    }
    *hold = std::move(taken);
    return S_OKAY;
}

int32_t PgUserIdHold::TakeOn(const ServerAddress& address,
                             std::unique_ptr<Connection>* connection) const {
    *connection = Connection::Open(address.connection);
    if (!*connection) {
        return S_NOFILE;
    }
    // One 64-bit lock key per schema and user id: two ids meet only when
    // their 64-bit hashes collide.
    const std::string name = "tavlek user id " + address.schema + "/" + m_UserId;
    const Statement take =
        (*connection)->Prepare("SELECT pg_try_advisory_lock(hashtextextended($1, 0))");
    // The server ends the session of a process that died as soon as it
    // notices the closed connection, a moment after the death: a held id
    // is asked for again within a short bound before it counts as held.
    const auto deadline = std::chrono::steady_clock::now() + kUserIdGrace;
    for (;;) {
        Params params;
        (*connection)->Send(take, params.Text(name), true);
        Rows rows;
        if ((*connection)->Sync(&rows) != Failure::kNone || !rows || rows.Count() != 1) {
            return S_STORAGE;
        }
        if (rows.Bool(0, 0)) {
            return S_OKAY;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            NoteFailure("another live task holds the user id " + m_UserId + " on the server");
            return S_USERIDHELD;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int32_t PgUserIdHold::Keep() {
    for (size_t i = 0; i < m_Connections.size(); ++i) {
        if (!m_Connections[i]->Ended()) {
            continue;
        }
        std::unique_ptr<Connection> connection;
        const int32_t status = TakeOn(m_Addresses[i], &connection);
        if (status != S_OKAY) {
            NoteFailure("the server ended the session that held the user id " + m_UserId +
                        (status == S_USERIDHELD ? ", and another task has taken it since"
                                                : ", and it cannot be taken again"));
            return status;
        }
        m_Connections[i] = std::move(connection);
    }
    return S_OKAY;
}

}  // namespace tavlek::engine::pg
