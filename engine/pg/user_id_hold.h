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

  private:
    PgUserIdHold() = default;
    std::vector<std::unique_ptr<Connection>> m_Connections;
};

}  // namespace tavlek::engine::pg
