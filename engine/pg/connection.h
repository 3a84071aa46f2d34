// One libpq connection to a database server, in pipeline mode: statements
// prepared once, each with fixed text and every value bound, sent without
// waiting, and their results collected at the next synchronisation point.
// A round trip is one Sync; the connection counts them. Statements are
// named by the connection (Statement), values are bound through Params and
// results read through Rows, in binary.
//
// Every wait on the server is bounded: the connect by libpq's
// connect_timeout, and each Sync by one deadline (see Open). A Sync that
// passes it closes the connection, which then counts as lost: a server that
// stops answering, or a network path that stops delivering without a reset,
// fails the work under way instead of holding it forever.
//
// Not thread-safe: owned by one storage or one user-id hold.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pg/client.h"

namespace tavlek::engine::pg {

struct ResultDeleter {
    void operator()(PGresult* result) const { Pq().clear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

struct ConnDeleter {
    void operator()(PGconn* conn) const { Pq().finish(conn); }
};
using ConnHandle = std::unique_ptr<PGconn, ConnDeleter>;

// SQLSTATE classes the storage tells apart.
// kExists: a unique index or the name of a new object already holds the value.
// kPrivilege: the server refused the user a privilege.
enum class Failure { kNone, kLockTimeout, kSerialization, kExists, kPrivilege, kLost, kOther };

// The failure of a result (kNone for a command or rows).
Failure FailureOf(const PGresult* result);

// One bound value: text (format 0) or binary (format 1).
struct Param {
    const char* data;
    int length;
    int format;
};

// A statement prepared on one connection, under a name the connection gave it.
class Statement {
  public:
    Statement() = default;

  private:
    friend class Connection;
    explicit Statement(std::string name) : m_Name(std::move(name)) {}
    std::string m_Name;
};

// The values bound to one statement: integers as binary bigint, bytes as
// binary bytea, texts as text. Keeps what it binds alive until it goes.
class Params {
  public:
    Params() = default;
    Params(const Params&) = delete;
    Params& operator=(const Params&) = delete;
    Params& Int64(int64_t value);
    Params& Bytes(const void* data, size_t length);
    Params& Text(const std::string& text);
    Params& Null();
    Params& Add(const Param& param);
    const std::vector<Param>& get() const { return m_Params; }

  private:
    static constexpr size_t kInlineInts = 8;
    std::vector<Param> m_Params;
    char m_Ints[kInlineInts][8];
    size_t m_IntCount = 0;
    std::list<std::array<char, 8>>
        m_More;  // integers past the inline ones (a list: it allocates nothing until used)
};

// The rows of a kept result, read in binary by column type.
class Rows {
  public:
    Rows() = default;
    explicit Rows(Result result) : m_Result(std::move(result)) {}
    explicit operator bool() const { return m_Result != nullptr; }
    int Count() const;
    bool IsNull(int row, int column) const;
    int64_t Int64(int row, int column) const;  // a bigint
    int32_t Int32(int row, int column) const;  // an integer
    bool Bool(int row, int column) const;
    std::string_view Bytes(int row, int column) const;  // a bytea or text
    // The rows the command changed (UPDATE, INSERT).
    int64_t Changed() const;

  private:
    Result m_Result;
};

class Connection {
  public:
    // Connects with the connection string within a bounded time (libpq's
    // connect_timeout: the string's own, PGCONNECT_TIMEOUT, or
    // TAVLEK_SERVER_TIMEOUT_MS in whole seconds), with TCP keepalives and
    // tcp_user_timeout from that setting too, and enters non-blocking
    // pipeline mode. Each Sync then waits at most the server timeout, or the
    // lock timeout (TAVLEK_LOCK_TIMEOUT_MS) and a margin where that is
    // longer: the server answers a lock wait by itself when it ends. Null
    // when the server cannot be reached, a setting is refused, or (unless
    // checkSession is false) a pooler shares the session (CheckSession).
    static std::unique_ptr<Connection> Open(const std::string& conninfo, bool checkSession = true);

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() = default;

    PGconn* get() const { return m_Conn.get(); }
    // A connection that a Sync gave up on is closed: null, and lost.
    bool Lost() const { return !m_Conn || Pq().status(m_Conn.get()) != CONNECTION_OK; }
    // Whether the server has ended the idle session (its last words or the
    // end of the stream wait on the socket), without waiting: a connection
    // that nothing is sent on learns of its end no other way.
    bool Ended();

    // Prepares the statement (queued; checked at the next Sync).
    Statement Prepare(const std::string& sql);
    // Queues a prepared statement; keep marks the one result the caller wants.
    void Send(const Statement& statement, const Params& params = {}, bool keep = false);
    // Queues a statement of fixed text without parameters (DDL, or one
    // that must leave nothing prepared in the session); keep as Send's.
    void SendText(const std::string& sql, bool keep = false);
    // Sends what is queued, waits for every result, and answers the first
    // failure (kNone when all succeeded). The kept results, in the order
    // their statements were queued, in kept[0] to kept[keptCount - 1].
    // kLost when the connection is lost, or was given up on at the deadline.
    Failure Sync(Rows* kept, size_t keptCount);
    Failure Sync(Rows* kept = nullptr) { return Sync(kept, kept != nullptr ? 1 : 0); }
    // Queued statements not yet synchronised.
    size_t Pending() const { return m_Expected.size(); }

    // Round trips so far.
    uint64_t RoundTrips() const { return m_RoundTrips; }

    // When the server that serves this session started (its
    // pg_postmaster_start_time): another value on a later connection means
    // another server, or this one restarted, since.
    const std::string& ServerStart() const { return m_ServerStart; }

  private:
    using Clock = std::chrono::steady_clock;

    Connection(ConnHandle conn, std::chrono::milliseconds waitBound)
        : m_Conn(std::move(conn)), m_WaitBound(waitBound) {}
    // Writes libpq's output buffer out, reading results meanwhile so that the
    // server never blocks on a full socket. False when the connection failed
    // or the deadline passed.
    bool Flush(Clock::time_point deadline);
    // Waits until a result can be taken without blocking. False as Flush.
    bool AwaitResult(Clock::time_point deadline);
    // Waits until the socket is ready for events or the deadline passes;
    // the events that are ready, 0 at the deadline, -1 on an error.
    int AwaitSocket(short events, Clock::time_point deadline);
    // Gives the connection up: closed, so that every later call fails at once.
    Failure Lose();
    // Learns the server's start time, and checks that the session is this
    // connection's own for its whole life: the user id is a session lock
    // and the statements are prepared. A pooler that shares server sessions
    // between its clients (a transaction or statement pool) is refused,
    // before anything is taken or prepared through it. False, noted, when
    // it is refused or the server does not answer (pg/session_check.cpp).
    bool CheckSession(const std::string& conninfo);

    ConnHandle m_Conn;
    const std::chrono::milliseconds m_WaitBound;  // of one Sync
    std::vector<bool> m_Expected;  // per queued statement: whether its result is kept
    uint64_t m_RoundTrips = 0;
    uint64_t m_Statements = 0;  // statements prepared, for their names
    std::string m_ServerStart;
};

// Round trips of every connection of this process so far (for measuring).
uint64_t RoundTripsOfProcess();

// A one-dimensional array in PostgreSQL's binary array format, built element
// by element: the value of an unnest() parameter.
class BinaryArray {
  public:
    explicit BinaryArray(uint32_t element_oid);
    void Add(const void* data, uint32_t length);
    void AddInt64(int64_t value);
    void AddNull();
    size_t Size() const { return m_Count; }
    size_t Bytes() const { return m_Bytes.size(); }
    // The finished array (valid until the next Add).
    Param AsParam();
    void Clear();

  private:
    uint32_t m_ElementOid;
    uint32_t m_Count = 0;
    bool m_HasNull = false;
    std::string m_Bytes;  // the elements; the header is put in front by AsParam
    std::string m_Whole;
};

constexpr uint32_t kInt8Oid = 20;
constexpr uint32_t kByteaOid = 17;

}  // namespace tavlek::engine::pg
