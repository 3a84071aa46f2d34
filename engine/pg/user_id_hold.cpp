#include "pg/user_id_hold.h"

#include <chrono>
#include <thread>

#include "tavlek/engine.h"

namespace tavlek::engine::pg {

namespace {

constexpr auto kUserIdGrace = std::chrono::milliseconds(500);

}  // namespace

int32_t PgUserIdHold::Take(const std::vector<ServerAddress>& addresses, const std::string& userid,
                           std::unique_ptr<UserIdHold>* hold) {
    std::unique_ptr<PgUserIdHold> taken(new PgUserIdHold);
    for (const ServerAddress& address : addresses) {
        std::unique_ptr<Connection> connection = Connection::Open(address.connection);
        if (!connection) {
            return S_NOFILE;
        }
        // One 64-bit lock key per schema and user id: two ids meet only when
        // their 64-bit hashes collide.
        const std::string name = "tavlek user id " + address.schema + "/" + userid;
        const Statement take =
            connection->Prepare("SELECT pg_try_advisory_lock(hashtextextended($1, 0))");
        // The server ends the session of a process that died as soon as it
        // notices the closed connection, a moment after the death: a held id
        // is asked for again within a short bound before it counts as held.
        const auto deadline = std::chrono::steady_clock::now() + kUserIdGrace;
        for (;;) {
            Params params;
            connection->Send(take, params.Text(name), true);
            Rows rows;
            if (connection->Sync(&rows) != Failure::kNone || !rows || rows.Count() != 1) {
                return S_STORAGE;
            }
            if (rows.Bool(0, 0)) {
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return S_USERIDHELD;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        taken->m_Connections.push_back(std::move(connection));
    }
    *hold = std::move(taken);
    return S_OKAY;
}

}  // namespace tavlek::engine::pg
