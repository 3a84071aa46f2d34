// A user id held on server databases for as long as the hold lives: on each,
// a session advisory lock on a connection of its own, which the server ends
// when the holding process dies.
//
// Not thread-safe: owned by one task.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "open_storage.h"
#include "pg/connection.h"
#include "pg/server_file.h"

namespace tavlek::engine::pg {

class PgUserIdHold final : public UserIdHold {
  public:
    // 0, S_USERIDHELD when another session holds it on one of them (then
    // none is held), S_NOFILE when a server cannot be reached.
    static int32_t Take(const std::vector<ServerAddress>& addresses, const std::string& userid,
                        std::unique_ptr<UserIdHold>* hold);

    int32_t Keep() override;

  private:
    PgUserIdHold() = default;
    // Takes the id on a new connection to the address (Take's statuses).
    int32_t TakeOn(const ServerAddress& address, std::unique_ptr<Connection>* connection) const;

    std::string m_UserId;
    std::vector<ServerAddress> m_Addresses;
    std::vector<std::unique_ptr<Connection>> m_Connections;  // one per address
};

}  // namespace tavlek::engine::pg
