// The tests' side of the test cluster (test_cluster.sh): whether this run
// stores on the server (TAVLEK_TEST_SERVER names the cluster's directory),
// the connection string that reaches it, schemas of their own for each test,
// and private clusters for tests that stop their server.
//
// Thread-safe but for PrivateCluster, which has one owner.
#pragma once

#include <string>
#include <vector>

#include "tavlek/database_directory.h"
#include "temp_dir.h"

namespace tavlek::testing {

// True when the tests run on the server backend.
bool OnServer();

// The connection string of the test cluster (no password: trust on its
// private socket).
std::string ServerConnection();

// The test cluster's Unix socket, for a proxy in front of it.
std::string ServerSocket();
// The connection string of the test cluster's database reached through a
// port on 127.0.0.1 (a proxy's).
std::string ServerConnectionThrough(int port);
// A schema name no other test of any process uses.
std::string NewSchemaName();

// Writes dataDir/<database>.server naming a new schema; returns the schema.
std::string PutOnServer(const std::string& dataDir, const std::string& database = "ss");

// The name of the file in data/ that holds the database, or names its server.
std::string DatabaseFileName();

// The options with, on the server backend, a new schema on the test cluster.
tavlek::DatabaseDirectoryOptions OnTestBackend(tavlek::DatabaseDirectoryOptions options = {});

// The arguments of `tavlek create` that do the same ({} on the embedded backend).
std::vector<std::string> CreateArgumentsOnTestBackend();

class PrivateCluster;

// Names the primary of a new standby.
struct StandbyOf {
    const PrivateCluster& primary;
};

// A private cluster of one test, for faults that would disturb others:
// started in a new directory below /tmp, stopped and removed when destroyed.
class PrivateCluster {
  public:
    PrivateCluster();
    // A streaming standby of the primary, synchronous: a commit on the
    // primary returns once the standby has it.
    explicit PrivateCluster(StandbyOf standby);
    ~PrivateCluster();
    PrivateCluster(const PrivateCluster&) = delete;
    PrivateCluster& operator=(const PrivateCluster&) = delete;

    std::string Connection() const;
    // The directory of its Unix socket.
    std::string SocketDir() const { return m_Dir.path().string(); }
    void Crash();    // pg_ctl stop -m immediate
    void Resume();   // start again
    void Promote();  // a standby: take writes from now on
    // Made anew as a standby of primary, as the old primary is after a failover.
    void BecomeStandbyOf(const PrivateCluster& primary);

  private:
    // Runs test_cluster.sh command on the directory (and the other
    // arguments); raises std::runtime_error, with what the script said, when
    // it fails.
    void Run(const char* command, const std::vector<std::string>& more = {}) const;

    TempDir m_Dir;  // below /tmp: the socket's path must stay short
};

// The connection string of the database on whichever of the clusters takes
// writes (libpq tries them in turn: target_session_attrs=read-write).
std::string ConnectionToWritable(const std::vector<const PrivateCluster*>& clusters);

// A session of its own on the test cluster that ran one statement and stays
// open, holding what the statement took (a session lock), until destroyed.
// Raises std::runtime_error with the server's words when the statement fails.
class ServerSession {
  public:
    explicit ServerSession(const std::string& sql);
    ~ServerSession();
    ServerSession(const ServerSession&) = delete;
    ServerSession& operator=(const ServerSession&) = delete;

  private:
    struct Conn;
    Conn* m_Conn;
};

// Removes the schema and all in it (nothing when it does not exist).
void DropSchema(const std::string& schema);

// Runs one SQL statement of fixed text in the schema, on the test cluster or
// the server of connection; "" or the error.
std::string ServerSql(const std::string& schema, const std::string& sql,
                      const std::string& connection = "");

}  // namespace tavlek::testing
