/*
 * Runs statements on a PostgreSQL server through libpq's pipeline mode. Prepare, Send and SendText
 * only queue a statement and push a flag to m_Expected that says whether its rows are wanted; Sync
 * then sends the queue, reads the results in the same order, matches them to the flags and answers
 * the first failure. The waits for the socket during Sync share one deadline, and a connection
 * that misses it is dropped. Params and BinaryArray build the values sent, mostly in PostgreSQL's
 * big-endian binary format, and Rows decodes what comes back.
 */
#include "pg/connection.h"

#include <endian.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "failure_note.h"
#include "tavlek/error.h"
#include "tavlek/settings.h"

namespace tavlek::engine::pg {

namespace {

// A Sync that may wait for the write lock waits this much past the lock
// timeout: the server's answer and the statements after the lock.
constexpr std::chrono::milliseconds kLockMargin{1000};
// Unanswered keepalive probes after which TCP gives the connection up.
constexpr int kKeepaliveProbes = 3;

std::atomic<uint64_t> round_trips_of_process{0};

bool StateIs(const char* state, const char* code) {
    return state != nullptr && std::strcmp(state, code) == 0;
}

void PutBigEndian32(std::string* out, uint32_t value) {
    uint32_t be = htobe32(value);
    out->append(reinterpret_cast<const char*>(&be), 4);
}

std::string BigEndian64(int64_t value) {
    uint64_t be = htobe64(static_cast<uint64_t>(value));
    return std::string(reinterpret_cast<const char*>(&be), 8);
}

// Whole seconds of part/parts of timeout, at least one.
std::string SecondsOf(std::chrono::milliseconds timeout, int parts = 1) {
    // Rounded up, since libpq takes whole seconds, and kept at one or more because zero means no
    // limit or the system's default. With 10000 ms and 6 parts, 1666 ms becomes "2".
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(timeout / parts);
    return std::to_string(std::max<std::chrono::seconds::rep>(seconds.count(), 1));
}

// libpq's words, on one line.
std::string OneLine(const char* words) {
    std::string line = words != nullptr ? words : "";
    for (char& c : line) {
        if (c == '\n' || c == '\r' || c == '\t') {
            c = ' ';
        }
    }
    // libpq ends its messages with a newline, which the loop above has turned into a space.
    while (!line.empty() && line.back() == ' ') {
        line.pop_back();
    }
    return line;
}

}  // namespace

// Maps a result to the few failures that callers tell apart, by its SQLSTATE. A statement skipped
// in an aborted pipeline carries no SQLSTATE and would count as a lost connection here, so Sync
// passes over those results before it asks.
Failure FailureOf(const PGresult* result) {
    if (result == nullptr) {
        return Failure::kLost;
    }
    switch (Pq().resultStatus(result)) {
        case PGRES_COMMAND_OK:
        case PGRES_TUPLES_OK:
        case PGRES_PIPELINE_SYNC:
            return Failure::kNone;
        default:
            break;
    }
    const char* state = Pq().resultErrorField(result, PG_DIAG_SQLSTATE);
    if (state == nullptr) {
        return Failure::kLost;  // libpq's own error: the connection is gone
    }
    if (StateIs(state, "55P03")) {
        return Failure::kLockTimeout;
    }
    if (StateIs(state, "40001")) {
        return Failure::kSerialization;
    }
    if (StateIs(state, "23505") || StateIs(state, "42P06")) {
        return Failure::kExists;
    }
    if (StateIs(state, "42501")) {
        return Failure::kPrivilege;
    }
    // Class 08 is a connection exception; 57P01 and its neighbours tell of a shutdown or a server
    // not accepting sessions. A cancelled statement, 57014, does not match and stays kOther, as
    // its session lives on.
    if (std::strncmp(state, "08", 2) == 0 || std::strncmp(state, "57P", 3) == 0) {
        return Failure::kLost;
    }
    return Failure::kOther;
}

std::unique_ptr<Connection> Connection::Open(const std::string& conninfo, bool checkSession) {
    if (LoadClient() == nullptr) {
        return nullptr;
    }
    std::chrono::milliseconds serverTimeout, lockTimeout;
    try {
        serverTimeout = ServerTimeout();
        lockTimeout = LockTimeout();
    } catch (const Error&) {
        return nullptr;
    }
    // TCP gives a silent peer up within about the server timeout: idle for
    // half of it, then kKeepaliveProbes probes across the other half. libpq
    // ignores these on a Unix socket.
    const std::string connectTimeout = SecondsOf(serverTimeout);
    // With a server timeout of 10000 ms this gives 5 s idle and probes 2 s apart, so three
    // unanswered probes end at about 11 s.
    const std::string keepaliveIdle = SecondsOf(serverTimeout, 2);
    const std::string keepaliveInterval = SecondsOf(serverTimeout, 2 * kKeepaliveProbes);
    const std::string keepaliveProbes = std::to_string(kKeepaliveProbes);
    // Unlike the settings above, tcp_user_timeout is in milliseconds.
    const std::string userTimeout = std::to_string(serverTimeout.count());
    // Keywords given later win: the connection string's own settings
    // override ours, and our connect_timeout is given only without
    // PGCONNECT_TIMEOUT.
    const char* timeout_env = std::getenv("PGCONNECT_TIMEOUT");
    const bool own_timeout = timeout_env == nullptr || *timeout_env == '\0';
    // These hold bare pointers into the strings above, which must stay alive and unchanged until
    // connectdbParams returns.
    std::vector<const char*> keywords, values;
    if (own_timeout) {
        keywords.push_back("connect_timeout");
        values.push_back(connectTimeout.c_str());
    }
    const std::pair<const char*, const char*> settings[] = {
        {"keepalives", "1"},
        {"keepalives_idle", keepaliveIdle.c_str()},
        {"keepalives_interval", keepaliveInterval.c_str()},
        {"keepalives_count", keepaliveProbes.c_str()},
        {"tcp_user_timeout", userTimeout.c_str()},
        {"application_name", "tavlek"},
        {"dbname", conninfo.c_str()},
    };
    for (const auto& [keyword, value] : settings) {
        keywords.push_back(keyword);
        values.push_back(value);
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    // The final 1 lets libpq expand dbname as a whole connection string; without it the conninfo
    // would be taken for a database's name.
    ConnHandle conn(Pq().connectdbParams(keywords.data(), values.data(), 1));
    if (!conn || Pq().status(conn.get()) != CONNECTION_OK) {
        NoteFailure(conn ? OneLine(Pq().errorMessage(conn.get())) : "libpq: out of memory");
        return nullptr;
    }
    // The server's notices and warnings are no failure of their own: they
    // go with the words of a call that fails, never to standard error.
    Pq().setNoticeProcessor(
        conn.get(),
        [](void*, const char* message) {
            try {
                NoteFailure("the server said: " + OneLine(message));
            } catch (...) {
                // Called from libpq: nothing may pass; the notice is lost.
            }
        },
        nullptr);
    // Non-blocking, so that a large queue cannot leave both ends stuck writing while neither
    // reads; Flush does the waiting instead.
    if (Pq().setnonblocking(conn.get(), 1) != 0 || Pq().enterPipelineMode(conn.get()) != 1) {
        return nullptr;
    }
    // A wait for the lock must outlast the server's own lock timeout, or a sound connection would
    // be dropped before the refusal arrives. With a server timeout of 10 s, a lock timeout of 15 s
    // gives 16 s and one of 5 s gives 10 s.
    const std::chrono::milliseconds waitBound = std::max(serverTimeout, lockTimeout + kLockMargin);
    std::unique_ptr<Connection> connection(new Connection(std::move(conn), waitBound));
    if (checkSession && !connection->CheckSession(conninfo)) {
        return nullptr;
    }
    return connection;
}

// Answers before the server has seen the text: the name can be used in Send at once, and an error
// in the SQL shows at the next Sync. The flag is pushed only when libpq took the statement, so
// that flags and results stay in step.
Statement Connection::Prepare(const std::string& sql) {
    std::string name = "s";  // appended: GCC 12 at -O3 warns of "s" + (-Wrestrict)
    name += std::to_string(++m_Statements);
    Statement statement(std::move(name));
    if (Pq().sendPrepare(m_Conn.get(), statement.m_Name.c_str(), sql.c_str(), 0, nullptr) == 1) {
        m_Expected.push_back(false);
    }
    return statement;
}

void Connection::Send(const Statement& statement, const Params& bound, bool keep) {
    const std::vector<Param>& params = bound.get();
    std::vector<const char*> values(params.size());
    std::vector<int> lengths(params.size()), formats(params.size());
    for (size_t i = 0; i < params.size(); ++i) {
        values[i] = params[i].data;
        lengths[i] = params[i].length;
        formats[i] = params[i].format;
    }
    // The final 1 asks for binary results, which the getters of Rows rely on.
    if (Pq().sendQueryPrepared(m_Conn.get(), statement.m_Name.c_str(),
                               static_cast<int>(params.size()), values.data(), lengths.data(),
                               formats.data(), 1) == 1) {
        m_Expected.push_back(keep);
    }
}

// Goes through the extended protocol even without parameters, as pipeline mode refuses simple
// queries; sql must therefore hold a single command.
void Connection::SendText(const std::string& sql, bool keep) {
    if (Pq().sendQueryParams(m_Conn.get(), sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1) ==
        1) {
        m_Expected.push_back(keep);
    }
}

// Answers the events that came, 0 at the deadline and -1 on failure. An error or hang-up on the
// socket counts as an event too, and the libpq call that follows finds out what it was.
int Connection::AwaitSocket(short events, Clock::time_point deadline) {
    pollfd entry{Pq().socket(m_Conn.get()), events, 0};
    if (entry.fd < 0) {
        return -1;
    }
    for (;;) {
        // Computed anew on each turn, so that signals do not stretch the wait. Rounding up makes
        // 0.4 ms left a wait of 1 ms; rounding down would give up early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return 0;
        }
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready > 0) {
            return entry.revents;
        }
        if (ready < 0 && errno != EINTR) {
            return -1;
        }
    }
}

bool Connection::Flush(Clock::time_point deadline) {
    for (;;) {
        const int unsent = Pq().flush(m_Conn.get());
        if (unsent <= 0) {
            return unsent == 0;
        }
        // Input is awaited as well as room to write: a server whose results are not read may stop
        // reading, and the rest of the queue would then never go out.
        const int ready = AwaitSocket(POLLIN | POLLOUT, deadline);
        if (ready <= 0 || ((ready & POLLIN) != 0 && Pq().consumeInput(m_Conn.get()) != 1)) {
            return false;
        }
    }
}

// Once this answers true, getResult does not block.
bool Connection::AwaitResult(Clock::time_point deadline) {
    while (Pq().isBusy(m_Conn.get()) == 1) {
        if (AwaitSocket(POLLIN, deadline) <= 0 || Pq().consumeInput(m_Conn.get()) != 1) {
            return false;
        }
    }
    return true;
}

bool Connection::Ended() {
    if (Lost()) {
        return true;
    }
    // An idle session is sent nothing but its end (the server's last words,
    // then the end of the stream) and, rarely, a setting's new value: input
    // that does not end the stream is asked about in a round trip.
    pollfd entry{Pq().socket(m_Conn.get()), POLLIN, 0};
    // No input means that the session counts as alive, at no round trip; a server that went silent
    // without closing shows only at the next Sync.
    if (::poll(&entry, 1, 0) <= 0) {
        return false;
    }
    if (Pq().consumeInput(m_Conn.get()) != 1) {
        NoteFailure(OneLine(Pq().errorMessage(m_Conn.get())));
        m_Conn.reset();
        return true;
    }
    SendText("SELECT 1");
    return Sync() != Failure::kNone || Lost();
}

// Only for a failed wait or send: a status still good means that the deadline passed. The words
// are taken before the reset, since they belong to the connection.
Failure Connection::Lose() {
    NoteFailure(Pq().status(m_Conn.get()) == CONNECTION_OK
                    ? "the server did not answer within " + std::to_string(m_WaitBound.count()) +
                          " ms"
                    : OneLine(Pq().errorMessage(m_Conn.get())));
    m_Conn.reset();
    return Failure::kLost;
}

// Each statement's results end with a null, which moves index to the next flag. With flags {false,
// true, false}, the second statement's rows go to kept[0]. After a failure the server skips the
// rest of the queue, so the slots not yet filled keep what the caller put there.
Failure Connection::Sync(Rows* kept, size_t keptCount) {
    // The list keeps its room, so that a rollback after the first round
    // trip allocates nothing (it may run where an allocation failed).
    const size_t count = m_Expected.size();
    // Emptied on every way out, or the next round trip would match its results against old flags.
    struct ClearOnExit {
        std::vector<bool>& list;
        ~ClearOnExit() { list.clear(); }
    } clear{m_Expected};
    const std::vector<bool>& expected = m_Expected;
    ++m_RoundTrips;
    round_trips_of_process.fetch_add(1, std::memory_order_relaxed);
    const Clock::time_point deadline = Clock::now() + m_WaitBound;
    if (Pq().pipelineSync(m_Conn.get()) != 1 || !Flush(deadline)) {
        return Lose();
    }
    Failure first = Failure::kNone;
    size_t index = 0;
    size_t keptIndex = 0;
    for (;;) {
        if (!AwaitResult(deadline)) {
            return Lose();
        }
        Result result(Pq().getResult(m_Conn.get()));
        if (!result) {
            if (Lost()) {
                return Failure::kLost;
            }
            ++index;  // the end of one statement's results
            // Without this bound, a connection with nothing more to answer would give nulls
            // forever.
            if (index > count + 1) {
                return Failure::kLost;  // out of step with the server
            }
            continue;
        }
        ExecStatusType status = Pq().resultStatus(result.get());
        if (status == PGRES_PIPELINE_SYNC) {
            break;
        }
        if (status == PGRES_PIPELINE_ABORTED) {
            continue;  // after the first failure, which is already noted
        }
        Failure failure = FailureOf(result.get());
        if (failure != Failure::kNone) {
            if (first == Failure::kNone) {
                // Reading goes on to the sync point after a failure, so that the next Sync does
                // not meet leftovers of this one.
                first = failure;
                NoteFailure(OneLine(Pq().resultErrorMessage(result.get())));
            }
        } else if (keptIndex < keptCount && index < count && expected[index]) {
            kept[keptIndex++] = Rows(std::move(result));
        }
    }
    return Lost() ? Failure::kLost : first;
}

Params& Params::Add(const Param& param) {
    m_Params.push_back(param);
    return *this;
}

// The Param points into m_Ints or m_More, so these bytes must stay where they are until Send has
// run; growth of m_More must not move its earlier elements.
Params& Params::Int64(int64_t value) {
    const uint64_t be = htobe64(static_cast<uint64_t>(value));
    char* bytes;
    if (m_IntCount < kInlineInts) {
        bytes = m_Ints[m_IntCount++];
    } else {
        bytes = m_More.emplace_back().data();
    }
    std::memcpy(bytes, &be, 8);
    return Add(Param{bytes, 8, 1});
}

// Not copied: the data must outlive the Send. A null pointer is sent as SQL NULL even with length
// 0, so an empty value needs a pointer that is not null.
Params& Params::Bytes(const void* data, size_t length) {
    return Add(Param{static_cast<const char*>(data), static_cast<int>(length), 1});
}

// Sent in text format, where libpq ignores the length and reads up to the terminating zero. The
// server parses it, which suits a number passed as a string, such as a transaction id.
Params& Params::Text(const std::string& text) {
    return Add(Param{text.data(), static_cast<int>(text.size()), 0});
}

Params& Params::Null() {
    return Add(Param{nullptr, 0, 1});
}

int Rows::Count() const {
    return Pq().ntuples(m_Result.get());
}

bool Rows::IsNull(int row, int column) const {
    return Pq().getisnull(m_Result.get(), row, column) != 0;
}

// Answers 0 for any value that is not 8 bytes long: a NULL, or a 4-byte integer, which needs
// Int32. Where NULL and 0 differ, ask IsNull first.
int64_t Rows::Int64(int row, int column) const {
    uint64_t be = 0;
    if (Pq().getlength(m_Result.get(), row, column) == 8) {
        std::memcpy(&be, Pq().getvalue(m_Result.get(), row, column), 8);
    }
    return static_cast<int64_t>(be64toh(be));
}

int32_t Rows::Int32(int row, int column) const {
    uint32_t be = 0;
    if (Pq().getlength(m_Result.get(), row, column) == 4) {
        std::memcpy(&be, Pq().getvalue(m_Result.get(), row, column), 4);
    }
    return static_cast<int32_t>(be32toh(be));
}

// A NULL has length 0 and so reads as false.
bool Rows::Bool(int row, int column) const {
    return Pq().getlength(m_Result.get(), row, column) == 1 &&
           Pq().getvalue(m_Result.get(), row, column)[0] != 0;
}

// The view points into the result's memory and is valid only while that result lives. NULL and an
// empty value both give an empty view.
std::string_view Rows::Bytes(int row, int column) const {
    return std::string_view(Pq().getvalue(m_Result.get(), row, column),
                            static_cast<size_t>(Pq().getlength(m_Result.get(), row, column)));
}

// libpq gives an empty string for a command that counts no rows, which becomes 0.
int64_t Rows::Changed() const {
    return std::strtoll(Pq().cmdTuples(m_Result.get()), nullptr, 10);
}

uint64_t RoundTripsOfProcess() {
    return round_trips_of_process.load(std::memory_order_relaxed);
}

BinaryArray::BinaryArray(uint32_t element_oid) : m_ElementOid(element_oid) {}

void BinaryArray::Add(const void* data, uint32_t length) {
    PutBigEndian32(&m_Bytes, length);
    m_Bytes.append(static_cast<const char*>(data), length);
    ++m_Count;
}

// A value of 5 takes 12 bytes: the length 8 in four bytes, then the eight of the number.
void BinaryArray::AddInt64(int64_t value) {
    PutBigEndian32(&m_Bytes, 8);
    m_Bytes += BigEndian64(value);
    ++m_Count;
}

// A length of -1 with no bytes after it; the header's flag must agree, hence m_HasNull.
void BinaryArray::AddNull() {
    PutBigEndian32(&m_Bytes, 0xFFFFFFFFu);
    m_HasNull = true;
    ++m_Count;
}

// The Param points into m_Whole, so it holds only until the next AsParam or Clear.
Param BinaryArray::AsParam() {
    // ndim, has-null flag, element type, then per dimension its length and
    // lower bound, then the elements (each its length, -1 for null, and bytes).
    m_Whole.clear();
    // The header is five numbers of 4 bytes. One 64-bit element and one null add 12 and 4 bytes,
    // 36 in all.
    m_Whole.reserve(20 + m_Bytes.size());
    PutBigEndian32(&m_Whole, 1);
    PutBigEndian32(&m_Whole, m_HasNull ? 1 : 0);
    PutBigEndian32(&m_Whole, m_ElementOid);
    PutBigEndian32(&m_Whole, m_Count);
    PutBigEndian32(&m_Whole, 1);
    m_Whole += m_Bytes;
    return Param{m_Whole.data(), static_cast<int>(m_Whole.size()), 1};
}

// Readies the array for new elements of the same type; the element type stays.
void BinaryArray::Clear() {
    m_Bytes.clear();
    m_Whole.clear();
    m_Count = 0;
    m_HasNull = false;
}

}  // namespace tavlek::engine::pg
