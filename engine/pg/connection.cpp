#include "pg/connection.h"

#include <endian.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace tavlek::engine::pg {

namespace {

constexpr const char* kDefaultConnectTimeoutSeconds = "10";

std::atomic<uint64_t> round_trips_of_process{0};

bool StateIs(const char* state, const char* code) {
    return state != nullptr && std::strcmp(state, code) == 0;
}

void PutBigEndian32(std::string* out, uint32_t value) {
    uint32_t be = htobe32(value);
    out->append(reinterpret_cast<const char*>(&be), 4);
}

}  // namespace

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
    if (std::strncmp(state, "08", 2) == 0 || std::strncmp(state, "57P", 3) == 0) {
        return Failure::kLost;
    }
    return Failure::kOther;
}

std::unique_ptr<Connection> Connection::Open(const std::string& conninfo) {
    if (LoadClient() == nullptr) {
        return nullptr;
    }
    // Keywords given later win: the connection string's own connect_timeout
    // overrides ours, and ours is given only without PGCONNECT_TIMEOUT.
    const char* timeout_env = std::getenv("PGCONNECT_TIMEOUT");
    const bool own_timeout = timeout_env == nullptr || *timeout_env == '\0';
    std::vector<const char*> keywords, values;
    if (own_timeout) {
        keywords.push_back("connect_timeout");
        values.push_back(kDefaultConnectTimeoutSeconds);
    }
    keywords.push_back("application_name");
    values.push_back("tavlek");
    keywords.push_back("dbname");
    values.push_back(conninfo.c_str());
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    ConnHandle conn(Pq().connectdbParams(keywords.data(), values.data(), 1));
    if (!conn || Pq().status(conn.get()) != CONNECTION_OK) {
        return nullptr;
    }
    if (Pq().enterPipelineMode(conn.get()) != 1) {
        return nullptr;
    }
    return std::unique_ptr<Connection>(new Connection(std::move(conn)));
}

void Connection::Prepare(const std::string& name, const std::string& sql) {
    if (Pq().sendPrepare(m_Conn.get(), name.c_str(), sql.c_str(), 0, nullptr) == 1) {
        m_Expected.push_back(false);
    }
}

void Connection::Send(const std::string& name, const std::vector<Param>& params, bool keep) {
    std::vector<const char*> values(params.size());
    std::vector<int> lengths(params.size()), formats(params.size());
    for (size_t i = 0; i < params.size(); ++i) {
        values[i] = params[i].data;
        lengths[i] = params[i].length;
        formats[i] = params[i].format;
    }
    if (Pq().sendQueryPrepared(m_Conn.get(), name.c_str(), static_cast<int>(params.size()),
                               values.data(), lengths.data(), formats.data(), 1) == 1) {
        m_Expected.push_back(keep);
    }
}

void Connection::SendText(const std::string& sql) {
    if (Pq().sendQueryParams(m_Conn.get(), sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1) ==
        1) {
        m_Expected.push_back(false);
    }
}

bool Connection::Flush() {
    // In blocking mode PQflush writes everything, reading the server's
    // answers meanwhile, or fails.
    return Pq().flush(m_Conn.get()) == 0;
}

Failure Connection::Sync(Result* kept) {
    const size_t count = m_Expected.size();
    std::vector<bool> expected;
    expected.swap(m_Expected);
    ++m_RoundTrips;
    round_trips_of_process.fetch_add(1, std::memory_order_relaxed);
    if (Pq().pipelineSync(m_Conn.get()) != 1 || !Flush()) {
        return Failure::kLost;
    }
    Failure first = Failure::kNone;
    size_t index = 0;
    for (;;) {
        Result result(Pq().getResult(m_Conn.get()));
        if (!result) {
            if (Lost()) {
                return Failure::kLost;
            }
            ++index;  // the end of one statement's results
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
                first = failure;
            }
        } else if (kept != nullptr && index < count && expected[index]) {
            *kept = std::move(result);
        }
    }
    return Lost() ? Failure::kLost : first;
}

uint64_t RoundTripsOfProcess() {
    return round_trips_of_process.load(std::memory_order_relaxed);
}

std::string BigEndian64(int64_t value) {
    uint64_t be = htobe64(static_cast<uint64_t>(value));
    return std::string(reinterpret_cast<const char*>(&be), 8);
}

BinaryArray::BinaryArray(uint32_t element_oid) : m_ElementOid(element_oid) {}

void BinaryArray::Add(const void* data, uint32_t length) {
    PutBigEndian32(&m_Bytes, length);
    m_Bytes.append(static_cast<const char*>(data), length);
    ++m_Count;
}

void BinaryArray::AddInt64(int64_t value) {
    PutBigEndian32(&m_Bytes, 8);
    m_Bytes += BigEndian64(value);
    ++m_Count;
}

void BinaryArray::AddNull() {
    PutBigEndian32(&m_Bytes, 0xFFFFFFFFu);
    m_HasNull = true;
    ++m_Count;
}

Param BinaryArray::AsParam() {
    // ndim, has-null flag, element type, then per dimension its length and
    // lower bound, then the elements (each its length, -1 for null, and bytes).
    m_Whole.clear();
    m_Whole.reserve(20 + m_Bytes.size());
    PutBigEndian32(&m_Whole, 1);
    PutBigEndian32(&m_Whole, m_HasNull ? 1 : 0);
    PutBigEndian32(&m_Whole, m_ElementOid);
    PutBigEndian32(&m_Whole, m_Count);
    PutBigEndian32(&m_Whole, 1);
    m_Whole += m_Bytes;
    return Param{m_Whole.data(), static_cast<int>(m_Whole.size()), 1};
}

void BinaryArray::Clear() {
    m_Bytes.clear();
    m_Whole.clear();
    m_Count = 0;
    m_HasNull = false;
}

}  // namespace tavlek::engine::pg
