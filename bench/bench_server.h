// The benchmark run's own PostgreSQL server: a cluster of the tests' script
// (fsync and synchronous_commit on, on a Unix socket of its own), started on
// first use and stopped and removed when the run exits.
//
// Not thread-safe: first used by one benchmark at a time.
#pragma once

#include <string>

namespace bench {

// The libpq connection string of the run's server, starting it first.
const std::string& ServerConnection();
// The server's Unix socket, for a proxy in front of it, and the connection
// string of its database through a port on 127.0.0.1 (the proxy's).
std::string ServerSocket();
std::string ServerConnectionThrough(int port);

}  // namespace bench
