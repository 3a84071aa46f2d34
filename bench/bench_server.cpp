/*
 * Holds one PostgreSQL cluster for the whole process in a function-local static. The first request
 * for its connection string or socket makes a temporary directory and runs the cluster script's
 * start on it; destroying the static at normal exit runs stop on the same directory. The
 * connection string through a port is built from constants and the port alone, so asking for it
 * starts nothing.
 */
#include "bench_server.h"

#include <stdlib.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace bench {
namespace {

constexpr char kRoleAndDatabase[] = "user=tavlek_test dbname=tavlek_test";

class Server {
  public:
    Server() {
        char pattern[] = "/tmp/tavlek-pgb-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("cannot make a directory for the server");
        }
        m_Dir = pattern;
        Run("start");
        m_Connection = "host=" + m_Dir + " port=5432 " + kRoleAndDatabase;
    }
    ~Server() { Run("stop"); }
    const std::string& Connection() const { return m_Connection; }
    // PostgreSQL names its socket after the port, so 5432 here must match the port in
    // m_Connection.
    std::string Socket() const { return m_Dir + "/.s.PGSQL.5432"; }

  private:
    void Run(const char* command) const {
        const std::string line =
            std::string(TAVLEK_TEST_CLUSTER_SCRIPT) + " " + command + " " + m_Dir + " >/dev/null";
        if (std::system(line.c_str()) != 0) {
            throw std::runtime_error(std::string("the server's ") + command + " failed");
        }
    }

    std::string m_Dir;
    std::string m_Connection;
};

const Server& RunServer() {
    static const Server server;
    return server;
}

}  // namespace

const std::string& ServerConnection() {
    return RunServer().Connection();
}

std::string ServerSocket() {
    return RunServer().Socket();
}

std::string ServerConnectionThrough(int port) {
    return "host=127.0.0.1 port=" + std::to_string(port) + " " + kRoleAndDatabase;
}

}  // namespace bench
