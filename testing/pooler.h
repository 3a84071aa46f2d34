// A connection pooler (pgbouncer) of one test in front of a cluster's Unix
// socket: started with a configuration and user list of its own in a new
// directory below /tmp, listening only on a Unix socket there (no TCP, no
// port of the machine), trusting the test role; stopped and removed when
// destroyed. As root it runs as the postgres user, as the cluster does.
//
// Not thread-safe; one owner.
#pragma once

#include <memory>
#include <string>

#include "child_process.h"
#include "temp_dir.h"

namespace tavlek::testing {

class Pooler {
  public:
    // mode: pgbouncer's pool_mode (session, transaction, statement);
    // clusterSocketDir: the directory of the server's socket. Raises
    // std::runtime_error, with the pooler's log, when it does not start.
    Pooler(const std::string& mode, const std::string& clusterSocketDir);
    ~Pooler();
    Pooler(const Pooler&) = delete;
    Pooler& operator=(const Pooler&) = delete;

    // The connection string of the test database through the pooler.
    std::string Connection() const;

  private:
    TempDir m_Dir;  // below /tmp: the socket's path must stay short
    std::unique_ptr<ChildProcess> m_Process;
};

}  // namespace tavlek::testing
