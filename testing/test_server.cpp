/*
 * Finds the test cluster through the environment variable TAVLEK_TEST_SERVER and builds from it
 * the connection strings, schema names and server files the tests work with. When the variable is
 * unset or empty, the helpers that choose a backend give their embedded form, while
 * ServerConnection and ServerSocket raise. PrivateCluster keeps no state but its directory: every
 * change of the cluster is a run of the cluster script on it. ServerSql and DropSchema open a
 * connection for one call, whereas ServerSession keeps its own open for as long as it lives.
 */
#include "test_server.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "child_process.h"

namespace tavlek::testing {

namespace {

// PQconnectdb hands back an object for a failed connection too, and that one also needs PQfinish.
struct ConnDeleter {
    void operator()(PGconn* conn) const { PQfinish(conn); }
};
struct ResultDeleter {
    void operator()(PGresult* result) const { PQclear(result); }
};

// Gives "" for success. Rows count as success and are dropped, so a SELECT can be run just for its
// effect.
std::string Exec(PGconn* conn, const std::string& sql) {
    std::unique_ptr<PGresult, ResultDeleter> result(PQexec(conn, sql.c_str()));
    // A null result is covered as well: libpq reports it as PGRES_FATAL_ERROR.
    ExecStatusType status = PQresultStatus(result.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
        return "";
    }
    return PQerrorMessage(conn);
}

// The connection string of the cluster whose socket is in dir.
std::string ConnectionTo(const std::string& dir) {
    // libpq takes a host that begins with a slash as a socket directory. The one port holds for
    // every host when dir is a comma-separated list.
    return "host=" + dir + " port=5432 user=tavlek_test dbname=tavlek_test";
}

}  // namespace

bool OnServer() {
    const char* dir = std::getenv("TAVLEK_TEST_SERVER");
    return dir != nullptr && *dir != '\0';
}

std::string ServerConnection() {
    const char* dir = std::getenv("TAVLEK_TEST_SERVER");
    if (dir == nullptr || *dir == '\0') {
        throw std::runtime_error("TAVLEK_TEST_SERVER names no test cluster");
    }
    return ConnectionTo(dir);
}

std::string ServerSocket() {
    const char* dir = std::getenv("TAVLEK_TEST_SERVER");
    if (dir == nullptr || *dir == '\0') {
        throw std::runtime_error("TAVLEK_TEST_SERVER names no test cluster");
    }
    // PostgreSQL names its socket file after the port, so the number here must agree with the one
    // in ConnectionTo.
    return std::string(dir) + "/.s.PGSQL.5432";
}

std::string ServerConnectionThrough(int port) {
    return "host=127.0.0.1 port=" + std::to_string(port) + " user=tavlek_test dbname=tavlek_test";
}

// The process id keeps processes apart, the atomic counter the calls within one, and the clock a
// later process that gets the same id. Process 812, on its third call with a clock ending in
// 345678, gives t812_2_345678. The leading letter lets the name stand unquoted in SQL.
std::string NewSchemaName() {
    static std::atomic<int> counter{0};
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::string name = "t";
    name += std::to_string(::getpid());
    name += '_';
    name += std::to_string(counter++);
    name += '_';
    name += std::to_string(now % 1000000);
    return name;
}

std::string PutOnServer(const std::string& dataDir, const std::string& database) {
    const std::string schema = NewSchemaName();
    std::string path = dataDir;
    if (!path.empty() && path.back() != '/') {
        path += '/';
    }
    std::ofstream out(path + database + ".server", std::ios::binary);
    out << "connection=" << ServerConnection() << "\nschema=" << schema << "\n";
    // Closing first flushes the buffer, so that a failed write shows in the stream's state below.
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write the server file in " + dataDir);
    }
    return schema;
}

std::string DatabaseFileName() {
    return OnServer() ? "ss.server" : "ss";
}

tavlek::DatabaseDirectoryOptions OnTestBackend(tavlek::DatabaseDirectoryOptions options) {
    if (OnServer()) {
        options.server = ServerConnection();
        options.schema = NewSchemaName();
    }
    return options;
}

std::vector<std::string> CreateArgumentsOnTestBackend() {
    if (!OnServer()) {
        return {};
    }
    return {"--server", ServerConnection(), "--schema", NewSchemaName()};
}

PrivateCluster::PrivateCluster() : m_Dir("/tmp") {
    Run("start");
}

// The primary is needed only during this call; no reference to it is kept.
PrivateCluster::PrivateCluster(StandbyOf standby) : m_Dir("/tmp") {
    BecomeStandbyOf(standby.primary);
}

void PrivateCluster::BecomeStandbyOf(const PrivateCluster& primary) {
    Run("standby", {primary.SocketDir()});
}

// The body runs before m_Dir is destroyed, so the script still finds the directory. Nothing may
// leave a destructor, hence the catch.
PrivateCluster::~PrivateCluster() {
    try {
        Run("stop");
    } catch (const std::exception&) {
        // The cluster's processes are gone with the directory, or were never there.
    }
}

std::string PrivateCluster::Connection() const {
    return ConnectionTo(m_Dir.path());
}

void PrivateCluster::Crash() {
    Run("crash");
}

void PrivateCluster::Resume() {
    Run("resume");
}

void PrivateCluster::Promote() {
    Run("promote");
}

// The script gets the command, this cluster's directory and then the extra arguments; for
// "standby" the extra one is the primary's socket directory.
void PrivateCluster::Run(const char* command, const std::vector<std::string>& more) const {
    std::vector<std::string> argv = {TAVLEK_TEST_CLUSTER_SCRIPT, command, m_Dir.path()};
    argv.insert(argv.end(), more.begin(), more.end());
    const RunResult result = RunProgram(argv);
    if (ExitCode(result.status) != 0) {
        throw std::runtime_error(std::string("test_cluster.sh ") + command + " failed (" +
                                 DescribeStatus(result.status) + "): " + result.err);
    }
}

// Directories /tmp/a and /tmp/b give host=/tmp/a,/tmp/b with one port for both.
std::string ConnectionToWritable(const std::vector<const PrivateCluster*>& clusters) {
    std::string hosts;
    for (const PrivateCluster* cluster : clusters) {
        // Not ("" or ",") + ...: GCC 12 warns falsely (-Wrestrict) of a string
        // that begins with a literal.
        hosts += hosts.empty() ? "" : ",";
        hosts += cluster->SocketDir();
    }
    return ConnectionTo(hosts) + " target_session_attrs=read-write";
}

struct ServerSession::Conn {
    std::unique_ptr<PGconn, ConnDeleter> conn;
};

ServerSession::ServerSession(const std::string& sql)
    : m_Conn(
          new Conn{std::unique_ptr<PGconn, ConnDeleter>(PQconnectdb(ServerConnection().c_str()))}) {
    const std::string error = PQstatus(m_Conn->conn.get()) == CONNECTION_OK
                                  ? Exec(m_Conn->conn.get(), sql)
                                  : PQerrorMessage(m_Conn->conn.get());
    if (!error.empty()) {
        // The destructor does not run for an object whose constructor raises, so the connection is
        // released here.
        delete m_Conn;
        throw std::runtime_error("the test's session failed: " + error);
    }
}

ServerSession::~ServerSession() {
    delete m_Conn;
}

std::string ServerSql(const std::string& schema, const std::string& sql,
                      const std::string& connection) {
    std::unique_ptr<PGconn, ConnDeleter> conn(
        PQconnectdb((connection.empty() ? ServerConnection() : connection).c_str()));
    if (PQstatus(conn.get()) != CONNECTION_OK) {
        return PQerrorMessage(conn.get());
    }
    // The search path lasts as long as the session, so both statements must use the same
    // connection.
    std::string error = Exec(conn.get(), "SET search_path TO " + schema);
    return error.empty() ? Exec(conn.get(), sql) : error;
}

// A failed connection or statement passes silently.
void DropSchema(const std::string& schema) {
    std::unique_ptr<PGconn, ConnDeleter> conn(PQconnectdb(ServerConnection().c_str()));
    if (PQstatus(conn.get()) == CONNECTION_OK) {
        Exec(conn.get(), "DROP SCHEMA IF EXISTS " + schema + " CASCADE");
    }
}

}  // namespace tavlek::testing
