/*
 * Answers HTTP requests that store order batches through a single writer, and logs and counts each
 * answer. The constructor checks the options, sets up the HTTP or HTTPS server, binds the port and
 * then starts the writer; Run accepts connections until Stop is called from another thread. A
 * batch request passes the header and token checks, is read under a size and a time limit, parsed,
 * handed to SaveWriter::Save, and answered by SendAnswer from the result. A thread-local
 * RequestContext carries the start time and batch id from the first handler to the log line.
 * Stopping goes in order: first the listener and its requests, then the writer.
 */
#include "server.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "batch_reader.h"
#include "json_position.h"
#include "log_line.h"
#include "read_routes.h"
#include "regular_file.h"
#include "tavlek/dblink.h"
#include "tavlek/text.h"

namespace tavlek::intake {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr char kJson[] = "application/json";
constexpr char kBodySource[] = "body";
constexpr std::size_t kKeepAliveRequests = 100000;
constexpr time_t kKeepAliveSeconds = 5;

// What the request log line needs of the request that this thread serves:
// httplib serves each request on one thread, from its headers to the answer.
struct RequestContext {
    Clock::time_point start;
    // False until the pre-routing handler has run. A request that fails before that, such as one
    // that cannot be parsed, is then logged without a duration instead of with a meaningless one.
    bool started = false;
    // The Idempotency-Key header's value, or the batch's own id when the header is absent; empty
    // for other routes. It may be an id that was refused, so the log quotes it.
    std::string batchId;
};
thread_local RequestContext t_Request;

// A JSON text of the library's or the reader's words, which are UTF-8 but
// for what a batch may hold: those bytes are replaced, never a throw.
std::string JsonText(const std::string& text) {
    // The arguments before the handler are the defaults (no indentation, no ASCII escaping); they
    // are spelled out only to reach the last one. The result includes the surrounding quotes, so
    // callers paste it straight into a JSON object.
    return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

void SendError(httplib::Response& res, int status, const std::string& error) {
    res.status = status;
    res.set_content("{\"error\": " + JsonText(error) + "}", kJson);
}

// Retry-After is in whole seconds. SendError replaces only status and body, so the header set
// first stays.
void SendUnavailable(httplib::Response& res, const std::string& error, int retryAfterSeconds) {
    res.set_header("Retry-After", std::to_string(retryAfterSeconds));
    SendError(res, 503, error);
}

// The answer's body for a stored or replayed batch.
std::string StoredBody(const SaveAnswer& answer, const batchfile::Batch& batch,
                       const std::string& batchId) {
    Json body;
    body["idkode"] = answer.outcome.IdKode;
    body["type"] = answer.outcome.Type;
    // A stored batch without an id has no known running number, and the client then reads null
    // rather than the field's default value.
    body["lopenr"] = answer.hasLopenr ? Json(answer.outcome.Lopenr) : Json(nullptr);
    body["orders"] = batch.orders.size();
    body["lines"] = batch.lineCount;
    body["batchId"] = batchId.empty() ? Json(nullptr) : Json(batchId);
    return body.dump();
}

// The body of an answer about a save that failed: the library's failure
// line, the engine's words for its cause and its status.
std::string FailureBody(const std::string& error, const SaveAnswer& answer,
                        const std::string& more = "") {
    // The text in more is pasted in unescaped before the closing brace, so it must be empty or
    // start with a comma and hold finished JSON members, as in: , "outcome": "unknown".
    return "{\"error\": " + JsonText(error) + ", \"cause\": " + JsonText(answer.cause) +
           ", \"status\": " + std::to_string(answer.status) + more + "}";
}

// Turns each SaveResult into a status: 201 stored, 200 replayed, 400 refused, 503 busy,
// unavailable or unknown, 500 failed. The switch has no default, so a new SaveResult needs its own
// case here, or the response leaves without a body from this function.
void SendAnswer(httplib::Response& res, const SaveAnswer& answer, const batchfile::Batch& batch,
                const std::string& batchId) {
    switch (answer.result) {
        case SaveResult::kStored:
            res.status = 201;
            res.set_content(StoredBody(answer, batch, batchId), kJson);
            return;
        case SaveResult::kReplayed:
            res.status = 200;
            res.set_header("Idempotent-Replayed", "true");
            res.set_content(StoredBody(answer, batch, batchId), kJson);
            return;
        case SaveResult::kRefused:
            SendError(res, 400, answer.reason);
            return;
        case SaveResult::kBusy:
        case SaveResult::kUnavailable:
            // Status 0 means no engine status is known, as when the queue is full or the database
            // is being opened again. The plain error body is enough then; otherwise the body also
            // carries the cause and the status.
            if (answer.status == 0) {
                SendUnavailable(res, answer.reason, answer.retryAfterSeconds);
                return;
            }
            res.set_header("Retry-After", std::to_string(answer.retryAfterSeconds));
            res.status = 503;
            res.set_content(
                FailureBody(
                    answer.result == SaveResult::kBusy
                        ? "another process held the database's write lock for longer "
                          "than TAVLEK_LOCK_TIMEOUT_MS; nothing is stored"
                        : "the database is not reachable; nothing is stored: " + answer.reason,
                    answer),
                kJson);
            return;
        case SaveResult::kUnknown: {
            // The advice depends on the id: with one, a retry of a batch already stored is
            // recognised as a replay, while without one nothing ties the retry to the first
            // attempt.
            const std::string retry =
                batchId.empty()
                    ? "; the batch has no id, so a retry may store it twice: dump shows "
                      "whether it is stored"
                    : "; a retry with the same Idempotency-Key stores it at most once";
            res.set_header("Retry-After", std::to_string(answer.retryAfterSeconds));
            res.status = 503;
            res.set_content(
                FailureBody("whether the batch is stored is unknown: the answer to the "
                            "commit was lost with the connection to the database "
                            "server" +
                                retry,
                            answer,
                            ", \"outcome\": \"unknown\", \"failure\": " + JsonText(answer.reason)),
                kJson);
            return;
        }
        case SaveResult::kFailed:
            res.status = 500;
            res.set_content(FailureBody(answer.reason, answer), kJson);
            return;
    }
}

// Words for the answers that the HTTP library makes itself with a bare status; the error handler
// calls this only when the body is empty.
std::string ReasonOf(int status) {
    switch (status) {
        case 400:
            return "the request is not HTTP that this server reads";
        case 404:
            return "no such route";
        case 405:
            return "the route does not take this method";
        case 413:
            return "the body is larger than the limit";
        case 414:
            return "the request's path is longer than the limit";
        default:
            return "the request cannot be served (status " + std::to_string(status) + ")";
    }
}

// Raises a ServerStartError naming the file, what it is for and the
// system's words when it cannot be read, or is not a regular file: opened
// without blocking, so that a FIFO given in its place is refused, not
// waited on.
void RequireReadable(const std::filesystem::path& file, const char* what) {
    try {
        // The FileError thrown below for a failed open is caught by this same function, so a
        // missing file and a wrong kind of file both reach the caller as a ServerStartError. The
        // descriptor is used only for the check; the TLS library opens the path again itself.
        const FileDescriptor opened(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (!opened.valid()) {
            throw FileError("cannot open", file, errno);
        }
        RequireRegularFile(opened, "cannot open", file);
    } catch (const FileError& error) {
        throw ServerStartError(std::string("cannot read the ") + what + ": " + error.what());
    }
}

std::unique_ptr<httplib::Server> MakeHttpServer(const ServerOptions& options) {
    // True when exactly one of the two is empty: a certificate without a key gives false != true
    // and is refused, while both or neither pass.
    if (options.tlsCertificate.empty() != options.tlsKey.empty()) {
        throw ServerStartError("--tls-cert and --tls-key are given together or not at all");
    }
    if (options.tlsCertificate.empty()) {
        return std::make_unique<httplib::Server>();
    }
    RequireReadable(options.tlsCertificate, "TLS certificate");
    RequireReadable(options.tlsKey, "TLS key");
    // OpenSSL keeps a queue of errors per thread and ERR_get_error returns the oldest. Without
    // clearing it, an earlier unrelated error could be reported as the reason the certificate
    // failed.
    ERR_clear_error();
    auto server = std::make_unique<httplib::SSLServer>(options.tlsCertificate.c_str(),
                                                       options.tlsKey.c_str());
    // The SSLServer constructor reports a bad certificate or key through is_valid rather than by
    // throwing, so the check must come before the server is used.
    if (!server->is_valid()) {
        char words[256] = "";
        ERR_error_string_n(ERR_get_error(), words, sizeof words);
        throw ServerStartError("cannot use the TLS certificate " + options.tlsCertificate.string() +
                               " with the key " + options.tlsKey.string() + ": " + words);
    }
    return server;
}

}  // namespace

// Throws ServerStartError when the server cannot start. The order matters: the routes and socket
// options must be set before the bind, and the writer starts last, so a port already taken ends
// the start before the database is opened.
Server::Server(ServerOptions options, Logging::Logger& logger)
    : m_Options(std::move(options)), m_Logger(logger) {
    if (m_Options.threads == 0 || m_Options.queueCapacity == 0) {
        throw ServerStartError("--threads and --queue are 1 or more");
    }
    if (!m_Options.tokensFile.empty()) {
        try {
            m_Tokens.emplace(m_Options.tokensFile);
        } catch (const Error& error) {
            throw ServerStartError(error.what());
        }
    }
    m_Http = MakeHttpServer(m_Options);
    SetRoutes();
    // A bind can fail without setting errno, for instance when the host name does not resolve.
    // Zeroing it first keeps an older, unrelated error out of the message.
    errno = 0;
    // Port 0 lets the system choose, and m_Port gets the port it chose. For a fixed port the bind
    // gives only true or false, which becomes the port itself or -1, so a value of 0 or less means
    // failure in both cases.
    m_Port = m_Options.port == 0
                 ? m_Http->bind_to_any_port(m_Options.host)
                 : (m_Http->bind_to_port(m_Options.host, m_Options.port) ? m_Options.port : -1);
    if (m_Port <= 0) {
        // Copied at once, because building the message below may change errno.
        const int cause = errno;
        throw ServerStartError("cannot listen on " + m_Options.host + ":" +
                               std::to_string(m_Options.port) +
                               (cause != 0 ? std::string(": ") + std::strerror(cause) : ""));
    }
    m_Writer = std::make_unique<SaveWriter>(m_Options.databaseDirectory, m_Logger,
                                            m_Options.queueCapacity, m_Metrics);
}

Server::~Server() = default;

httplib::Server& Server::Http() {
    return *m_Http;
}

std::vector<std::pair<std::string, std::string>> Server::Counters() const {
    return m_Metrics.Counters();
}

// Only asks for the stop and returns without waiting; Run does the work. Further calls do nothing,
// and a call before Run is kept, so Run then stops as soon as it has begun listening. It takes a
// mutex and writes to the log, so it must not be called from a signal handler.
void Server::Stop() {
    {
        const std::lock_guard lock(m_Mutex);
        if (m_StopAsked) {
            return;
        }
        m_StopAsked = true;
    }
    LogLine(m_Logger, "stopping: no new connections; the requests under way are answered",
            Logging::Logger::LogLevelNotice);
    m_Changed.notify_all();
}

// Blocks until the server has stopped and the database is closed. The listener runs on its own
// thread so that this one can wait for either a stop request or a listener that ended by itself.
void Server::Run() {
    // Written by the listener thread under m_Mutex and read here only after the join, which also
    // keeps this local alive for as long as the thread refers to it.
    bool listened = true;
    std::thread listener([this, &listened] {
        const bool ok = m_Http->listen_after_bind();
        const std::lock_guard lock(m_Mutex);
        listened = ok;
        m_ListenDone = true;
        m_Changed.notify_all();
    });
    {
        std::unique_lock lock(m_Mutex);
        m_Changed.wait(lock, [this] { return m_StopAsked || m_ListenDone; });
        // stop() does nothing before the listener has begun: ask again.
        while (!m_ListenDone) {
            m_Http->stop();
            // The wait releases m_Mutex, which the listener needs in order to set m_ListenDone; a
            // plain sleep with the lock held would keep this loop going forever.
            m_Changed.wait_for(lock, std::chrono::milliseconds(10));
        }
    }
    listener.join();
    LogLine(m_Logger, "stopped accepting; every request under way is answered",
            Logging::Logger::LogLevelNotice);
    // Every request is answered: the writer has no save left to wait for.
    m_Writer->Stop();
    LogLine(m_Logger, "the database is closed; stopped", Logging::Logger::LogLevelNotice);
    // A listener that fails after a stop was asked for is not an error; one that fails on its own
    // is.
    if (!listened && !m_StopAsked) {
        throw ServerStartError("cannot listen on " + m_Options.host + ":" + std::to_string(m_Port));
    }
}

void Server::SetRoutes() {
    httplib::Server& http = *m_Http;
    // The HTTP library calls this when it begins to listen, and it deletes the pool it is given.
    // The thread count is copied into the lambda.
    http.new_task_queue = [threads = m_Options.threads] {
        return new httplib::ThreadPool(threads);
    };
    // An answer goes out in more than one write: with Nagle's algorithm the
    // last waits for the client's delayed ACK, about 40 ms a request. Set
    // here, before the listening socket is made, which the accepted ones
    // take it from (the library's compile-time default is in its shared
    // object, so CPPHTTPLIB_TCP_NODELAY in our build would not reach it).
    http.set_tcp_nodelay(true);
    http.set_keep_alive_max_count(kKeepAliveRequests);
    http.set_keep_alive_timeout(kKeepAliveSeconds);
    // Limits the wait for each single read, not for the whole body: a client that sends a byte now
    // and then never trips it. The deadline in the batch route covers that case.
    http.set_read_timeout(m_Options.bodyTimeout);
    http.set_payload_max_length(static_cast<std::size_t>(m_Options.maxBodyBytes));
    // The library's default adds SO_REUSEPORT, with which a second server
    // binds the same port without a word and the kernel shares the
    // connections between the two. SO_REUSEADDR alone lets a server started
    // again take its port at once.
    http.set_socket_options([](int sock) {
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });

    // Runs before every route, so the header limit and the token check cover /healthz and /metrics
    // as well. Returning Handled ends the request with the answer set here; Unhandled lets routing
    // go on.
    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        // Starts the clock once the headers have been read and clears the previous request's batch
        // id, since a thread serves many requests.
        t_Request = RequestContext{Clock::now(), true, {}};
        std::size_t headerBytes = 0;
        for (const auto& [name, value] : req.headers) {
            // The 4 bytes are the colon, space and line end of each header line: "Host: a" counts
            // 4 + 1 + 4 = 9. A total exactly at the limit passes.
            headerBytes += name.size() + value.size() + 4;
        }
        if (headerBytes > m_Options.maxHeaderBytes) {
            res.set_header("Connection", "close");
            SendError(res, 431,
                      "the request's headers are larger than the limit of " +
                          std::to_string(m_Options.maxHeaderBytes) + " bytes");
            return httplib::Server::HandlerResponse::Handled;
        }
        // Without a tokens file m_Tokens is empty and every request passes. A missing
        // Authorization header is checked as an empty value.
        if (m_Tokens && !m_Tokens->Accepts(req.get_header_value("Authorization"))) {
            // The body, if any, is not read: the connection cannot go on.
            res.set_header("Connection", "close");
            res.set_header("WWW-Authenticate", "Bearer");
            SendError(res, 401, "a valid bearer token is needed (Authorization: Bearer TOKEN)");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    http.Post("/v1/batches", [this](const httplib::Request& req, httplib::Response& res,
                                    const httplib::ContentReader& reader) {
        std::string batchId = req.get_header_value("Idempotency-Key");
        t_Request.batchId = batchId;
        // Counted from the request's start, not from the first body byte, so the whole body shares
        // a single time limit however it is split into pieces.
        const Clock::time_point deadline = t_Request.start + m_Options.bodyTimeout;
        std::string body;
        bool tooLarge = false;
        const bool whole = reader([&](const char* data, std::size_t size) {
            m_Metrics.CountBodyBytes(size);
            // Checked before appending, so body never grows past the limit. With a limit of 100
            // and 90 bytes held, a piece of 10 is taken and one of 11 stops the read.
            if (body.size() + size > m_Options.maxBodyBytes) {
                tooLarge = true;
                return false;
            }
            body.append(data, size);
            // Returning false ends the read. The last piece is checked too, so a body completed
            // after the deadline is refused.
            return Clock::now() <= deadline;
        });
        if (!whole) {
            // Part of the body may still be unread on the connection, where it would be taken for
            // the start of the next request.
            res.set_header("Connection", "close");
            // The HTTP library sets 413 itself when the declared length is over the limit, without
            // calling the receiver, so tooLarge alone would miss it.
            if (tooLarge || res.status == 413) {
                SendError(res, 413,
                          "the batch is larger than the limit of " +
                              std::to_string(m_Options.maxBodyBytes) +
                              " bytes (TAVLEK_MAX_BATCH_BYTES)");
            } else {
                SendError(res, 408,
                          "the body did not arrive whole within " +
                              std::to_string(m_Options.bodyTimeout.count()) + " s");
            }
            return;
        }

        batchfile::Batch batch;
        try {
            batch = batchfile::ReadBatch(body, kBodySource, m_Options.maxBodyBytes);
        } catch (const batchfile::BadBatch& error) {
            Json answer;
            answer["error"] = error.what();
            answer["line"] = error.line() != 0 ? Json(error.line()) : Json(nullptr);
            answer["column"] = error.line() != 0 ? Json(error.column()) : Json(nullptr);
            answer["path"] = error.line() != 0 ? Json(error.path()) : Json(nullptr);
            res.status = 400;
            res.set_content(answer.dump(-1, ' ', false, Json::error_handler_t::replace), kJson);
            return;
        } catch (const Error& error) {
            // The library refuses the batch as it is built (a null KundeOrdreRef).
            SendError(res, 400, error.what());
            return;
        }
        // Swapping with an empty string gives the memory back, which clear() need not do. Nothing
        // below reads the body, and the thread may now wait a while for the writer.
        std::string().swap(body);
        if (!batchId.empty() && !TavlekDBLink::IsValidBatchId(batchId)) {
            SendError(res, 400, "Idempotency-Key: " + TavlekDBLink::BatchIdProblem(batchId));
            return;
        }
        // Two different ids would leave it unclear which one a retry is matched by. When only one
        // is given, that one counts.
        if (!batchId.empty() && !batch.batchId.empty() && batchId != batch.batchId) {
            SendError(res, 400, "the Idempotency-Key header differs from the batch's \"batchId\"");
            return;
        }
        if (batchId.empty()) {
            batchId = batch.batchId;
            // Keeps the log line in step with the id that the batch is actually saved under.
            t_Request.batchId = batchId;
        }
        // Blocks this pool thread until the writer answers. The batch is a local that outlives the
        // call, as Save requires.
        SendAnswer(res, m_Writer->Save(batch, batchId), batch, batchId);
    });

    http.Get("/healthz", [this](const httplib::Request&, httplib::Response& res) {
        const SaveWriter::Health health = m_Writer->health();
        if (health.up) {
            res.status = 200;
            res.set_content("{\"status\": \"ok\"}", kJson);
        } else {
            res.set_header("Retry-After", "1");
            res.status = 503;
            res.set_content(
                "{\"status\": \"unavailable\", \"reason\": " + JsonText(health.reason) + "}",
                kJson);
        }
    });

    http.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(m_Metrics.PrometheusText(), "text/plain; version=0.0.4");
    });

    // The lambda holds this, so the Server must outlive the HTTP server's last request.
    AddReadRoutes(
        http, {m_Options.databaseDirectory, m_Options.recentErrors, [this] { return Counters(); }});

    http.set_exception_handler(
        [this](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
            // Stays as the text when something other than a std::exception was thrown, since the
            // second catch leaves it alone.
            std::string words = "an unknown error";
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                words = e.what();
            } catch (...) {
            }
            LogLine(m_Logger, "a request failed: " + words, Logging::Logger::LogLevelError);
            // The exception's own words go only to the log; the client gets a fixed sentence.
            SendError(res, 500, "the server failed to answer the request");
        });

    http.set_error_handler(
        httplib::Server::Handler([](const httplib::Request&, httplib::Response& res) {
            // The library calls this for every error status, including those the routes set.
            // Without the check, their detailed bodies would be overwritten by the general words.
            if (res.body.empty()) {
                SendError(res, res.status, ReasonOf(res.status));
            }
        }));

    // Counted before the answer is written, so that a client that asks for
    // /metrics after an answer finds that answer counted.
    http.set_post_routing_handler([this](const httplib::Request&, httplib::Response& res) {
        m_Metrics.CountResponse(res.status);
    });

    // Runs after the answer is written, so the duration includes sending it. The path and batch id
    // come from the client and are quoted before they go into the line.
    http.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
        std::string line =
            req.method + " " + batchfile::Quote(req.path) + " " + std::to_string(res.status);
        if (t_Request.started) {
            char took[32];
            std::snprintf(
                took, sizeof took, " %.1f ms",
                std::chrono::duration<double, std::milli>(Clock::now() - t_Request.start).count());
            line += took;
        }
        if (!t_Request.batchId.empty()) {
            line += " batch " + batchfile::Quote(t_Request.batchId);
        }
        // Cleared so that a later request on this thread that fails before the pre-routing handler
        // does not log this one's time and batch id.
        t_Request = RequestContext{};
        LogLine(
            m_Logger, line,
            res.status >= 500 ? Logging::Logger::LogLevelError : Logging::Logger::LogLevelNotice);
    });
}

}  // namespace tavlek::intake
