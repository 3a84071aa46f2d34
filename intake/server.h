// The order intake server: batches from the terminals over HTTP/1.1, stored
// through the library's facade by one writer (save_writer.h).
//
//   POST /v1/batches  a batch in the format of `tavlek import`; its id is the
//                     Idempotency-Key header or the batch's "batchId" member
//   GET  /healthz     200 when the database answers, else 503 and the reason
//   GET  /metrics     the counts of metrics.h, in the Prometheus text format
//   GET  /, /v1/imports...  the status page and the reads (read_routes.h)
//
// With bearer tokens, a pre-routing handler guards every route, those that a
// host adds to Http() after construction included. One line per request goes
// to the logger (method, path, status, time, batch id; never a header value
// other than the batch id, never a token), 5xx answers at the error level.
//
// A host ignores SIGPIPE (signal(SIGPIPE, SIG_IGN)): a write to a
// connection that its client has closed then fails, instead of ending the
// process.
//
// Thread-safe: Stop may be called from any thread, at any time; Run once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bearer_tokens.h"
#include "metrics.h"
#include "save_writer.h"
#include "tavlek/error.h"
#include "tavlek/logging.h"
#include "tavlek/settings.h"

namespace httplib {
class Server;
}

namespace tavlek::intake {

struct ServerOptions {
    std::string databaseDirectory;
    std::string host = "127.0.0.1";
    int port = 8080;  // 0: a free port, which Port() tells
    // Both or neither: HTTPS with this certificate chain and private key (PEM).
    std::filesystem::path tlsCertificate;
    std::filesystem::path tlsKey;
    // Empty: no tokens, every request is served.
    std::filesystem::path tokensFile;
    std::size_t queueCapacity = 64;  // saves that may wait for the writer
    std::size_t threads = 16;        // requests served at once (one per open connection)
    // A request's body must be whole within this; a stalled read ends then too.
    std::chrono::seconds bodyTimeout{30};
    std::size_t maxHeaderBytes = 16 * 1024;  // all header lines of a request together
    std::uint64_t maxBodyBytes = kDefaultMaxBatchBytes;
    // The last errors, which the status page shows; null: none shown. It
    // must outlive the server.
    const Logging::RecentLinesWriter* recentErrors = nullptr;
};

// The server cannot start: the options, a file they name, or the address.
class ServerStartError : public Error {
  public:
    explicit ServerStartError(const std::string& message) : Error(message) {}
};

class Server {
  public:
    // Reads the tokens and the TLS files, sets the routes, binds the address
    // and starts the writer, which opens the database. logger gets the
    // request lines and the library's; it must outlive the server, and no
    // other call may run on it meanwhile. Raises ServerStartError.
    Server(ServerOptions options, Logging::Logger& logger);
    // Without Run: stops the writer, which closes the database.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The HTTP server, for a host to add routes before Run; they are guarded
    // by the tokens as these are.
    httplib::Server& Http();
    // The port listened on.
    int Port() const { return m_Port; }
    // The counts as label/value pairs, for a page that shows them.
    std::vector<std::pair<std::string, std::string>> Counters() const;

    // Serves until Stop; then stops accepting, answers the requests under way
    // (the saves queued among them), closes the database and returns.
    // Raises ServerStartError when listening fails.
    void Run();
    // Asks Run to end. Safe from any thread, before Run too.
    void Stop();

  private:
    void SetRoutes();

    const ServerOptions m_Options;
    Logging::Logger& m_Logger;
    std::optional<BearerTokens> m_Tokens;
    Metrics m_Metrics;
    std::unique_ptr<httplib::Server> m_Http;
    int m_Port = 0;
    std::unique_ptr<SaveWriter> m_Writer;

    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    bool m_StopAsked = false;
    bool m_ListenDone = false;
};

}  // namespace tavlek::intake
