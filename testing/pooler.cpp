/*
 * Runs a pgbouncer of its own between a test and a PostgreSQL cluster, both reached through Unix
 * sockets. The constructor writes the configuration into a directory of its own, starts the
 * program as a child and returns once its socket exists, so Connection can be used at once. The
 * destructor ends the child before the members are destroyed.
 */
#include "pooler.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace tavlek::testing {

namespace {

constexpr char kPort[] = "6432";  // names the socket in the pooler's own directory

// Debian keeps it in /usr/sbin, which a user's PATH may lack.
std::string PoolerProgram() {
    return std::filesystem::exists("/usr/sbin/pgbouncer") ? "/usr/sbin/pgbouncer" : "pgbouncer";
}

}  // namespace

Pooler::Pooler(const std::string& mode, const std::string& clusterSocketDir) : m_Dir("/tmp") {
    const std::string dir = m_Dir.path().string();
    const bool root = ::geteuid() == 0;
    // With auth_type trust no password is checked, but pgbouncer still refuses a user that
    // auth_file lacks.
    WriteFile(m_Dir.path() / "users.txt", "\"tavlek_test\" \"\"\n");
    // An empty listen_addr means no TCP port. pgbouncer refuses to run as root, hence the user
    // line in that case.
    WriteFile(m_Dir.path() / "pgbouncer.ini",
              "[databases]\n"
              "tavlek_test = host=" +
                  clusterSocketDir +
                  " port=5432 dbname=tavlek_test\n"
                  "[pgbouncer]\n"
                  "listen_addr =\n"
                  "listen_port = " +
                  kPort + "\nunix_socket_dir = " + dir +
                  "\n"
                  "auth_type = trust\n"
                  "auth_file = " +
                  dir +
                  "/users.txt\n"
                  "pool_mode = " +
                  mode +
                  "\n"
                  "logfile = " +
                  dir + "/pgbouncer.log\n" + (root ? "user = postgres\n" : ""));
    if (root) {
        // The pooler, as the postgres user, reads its files and writes its
        // log and socket here.
        const passwd* postgres = ::getpwnam("postgres");
        // The empty name stands for the directory itself.
        for (const char* name : {"", "users.txt", "pgbouncer.ini"}) {
            const std::string path = *name ? dir + "/" + name : dir;
            if (postgres == nullptr || ::chown(path.c_str(), postgres->pw_uid, postgres->pw_gid)) {
                throw std::runtime_error("cannot give " + path + " to the postgres user");
            }
        }
    }
    m_Process = std::make_unique<ChildProcess>(
        std::vector<std::string>{PoolerProgram(), dir + "/pgbouncer.ini"});
    const std::filesystem::path socket = m_Dir.path() / (std::string(".s.PGSQL.") + kPort);
    const auto deadline = HangDeadline();
    // ReadUntil serves as the 20 ms pause between looks, and its true means the child closed both
    // outputs, so a pooler that dies early fails here without waiting for the deadline.
    while (!std::filesystem::exists(socket)) {
        if (m_Process->ReadUntil(std::chrono::steady_clock::now() +
                                 std::chrono::milliseconds(20)) ||
            std::chrono::steady_clock::now() > deadline) {
            // A throw here skips ~Pooler, but m_Process is still destroyed, which kills and reaps
            // the child.
            throw std::runtime_error("pgbouncer did not start: " + m_Process->err() +
                                     ReadFile(m_Dir.path() / "pgbouncer.log"));
        }
    }
}

Pooler::~Pooler() {
    // SIGTERM: the pooler closes every connection and ends at once.
    m_Process->Kill(SIGTERM);
    m_Process->Wait();
}

std::string Pooler::Connection() const {
    // libpq takes a host that begins with '/' as a socket directory.
    return "host=" + m_Dir.path().string() + " port=" + kPort +
           " user=tavlek_test dbname=tavlek_test";
}

}  // namespace tavlek::testing
