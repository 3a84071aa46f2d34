/*
 * Starts a database cluster through a script and hands out its connection string. The static
 * Server in ServerConnection starts it on the first call, serves later calls from the same object,
 * and runs the stop command at normal exit.
 */
#include "bench_server.h"

#include <stdlib.h>

#include <cstdlib>
#include <stdexcept>

namespace bench {
namespace {

class Server {
  public:
    Server() {
        // mkdtemp writes the final name over the X's, so this must be a writable array.
        char pattern[] = "/tmp/tavlek-pgb-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("cannot make a directory for the server");
        }
        m_Dir = pattern;
        Run("start");
        // libpq takes a host that begins with a slash as a Unix socket directory.
        m_Connection = "host=" + m_Dir + " port=5432 user=tavlek_test dbname=tavlek_test";
    }
    ~Server() { Run("stop"); }
    const std::string& Connection() const { return m_Connection; }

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

}  // namespace

const std::string& ServerConnection() {
    static const Server server;
    return server.Connection();
}

}  // namespace bench
