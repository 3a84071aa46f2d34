// The intake server as a business runs it: `tavlek serve` in a child
// process on 127.0.0.1, a real HTTP client, real database directories on the
// backend of the run, and the tool's dump and check to see what is stored.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "chromium.h"
#include "temp_dir.h"
#include "test_server.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace tavlek::testing;
using namespace std::chrono_literals;

constexpr char kDriver[] = RELIABILITY_DRIVER_PATH;

// A run of the tool to its end: its exit code (-1 for a signal) and outputs.
RunResult Tool(const std::vector<std::string>& args, const ChildOptions& options = {}) {
    std::vector<std::string> argv{TAVLEK_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, options);
}

// prefix and the numbers after it, "-" between them ("c3-17"). Appended
// piece by piece: GCC 12 warns (-Wrestrict, wrongly) on a literal added to
// a temporary string where this is inlined.
std::string Named(const char* prefix, int number, std::optional<int> second = std::nullopt) {
    std::string name = prefix;
    name += std::to_string(number);
    if (second) {
        name += '-';
        name += std::to_string(*second);
    }
    return name;
}

// A batch of one order with one line; n names the order.
std::string SmallBatch(int n, const std::string& batchIdMember = "") {
    std::string batch = "{";
    if (!batchIdMember.empty()) {
        batch += "\"batchId\": \"" + batchIdMember + "\", ";
    }
    batch += "\"import\": {\"IdKode\": 1, \"Type\": 5, \"Merknad\": \"t\"}, ";
    batch += Named("\"orders\": [{\"OrdreNr\": ", n);
    batch += ", \"Items\": [{\"PostType\": \"V\", \"Antall\": 1}]}]}";
    return batch;
}

// A `tavlek serve` process, listening once its first line has said where.
class ServeProcess {
  public:
    ServeProcess(const fs::path& dir, const std::vector<std::string>& extra,
                 const fs::path& errorFile, int port = 0,
                 std::vector<std::pair<std::string, std::string>> environment = {}) {
        std::vector<std::string> argv{TAVLEK_BINARY, "serve", dir.string(), "--listen",
                                      "127.0.0.1:" + std::to_string(port)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        ChildOptions options;
        options.errorFile = errorFile;
        options.environment = std::move(environment);
        // Under ThreadSanitizer: what the uninstrumented HTTP library calls
        // is not checked (tsan.supp says why).
        const char* tsan = std::getenv("TSAN_OPTIONS");
        options.environment.emplace_back("TSAN_OPTIONS",
                                         std::string(tsan != nullptr ? tsan : "") +
                                             ":suppressions=" TAVLEK_INTAKE_TSAN_SUPPRESSIONS);
        m_Child = std::make_unique<ChildProcess>(argv, options);
        const std::optional<std::string> line = m_Child->NextLine();
        const std::size_t colon = line ? line->rfind(':') : std::string::npos;
        if (!line || !line->starts_with("listening on ") || colon == std::string::npos) {
            throw std::runtime_error("tavlek serve did not start: " + ReadFile(errorFile));
        }
        m_Port = std::stoi(line->substr(colon + 1));
    }

    int port() const { return m_Port; }
    ChildProcess& child() { return *m_Child; }

    // Waits until /healthz says 200; false when the hang bound passes first.
    bool WaitUntilHealthy(const httplib::Headers& headers = {}) const {
        httplib::Client client("127.0.0.1", m_Port);
        const Clock::time_point deadline = HangDeadline();
        while (Clock::now() < deadline) {
            if (const auto res = client.Get("/healthz", headers); res && res->status == 200) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // Sends signal and waits for the exit; its wait status, or none when
    // the hang bound passed first.
    std::optional<int> Stop(int signal) {
        m_Child->Kill(signal);
        return m_Child->WaitUntil(HangDeadline());
    }

  private:
    std::unique_ptr<ChildProcess> m_Child;
    int m_Port = 0;
};

class IntakeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::vector<std::string> args{"create", m_Db.string()};
        const std::vector<std::string> backend = CreateArgumentsOnTestBackend();
        args.insert(args.end(), backend.begin(), backend.end());
        const RunResult created = Tool(args);
        ASSERT_EQ(ExitCode(created.status), 0) << created.err;
        if (OnServer()) {
            m_Schema = backend.back();
        }
    }

    // Every import's batch id ("" for none), as dump --json gives them.
    std::vector<std::string> StoredBatchIds() const {
        const RunResult dump = Tool({"dump", m_Db.string(), "--json"});
        EXPECT_EQ(ExitCode(dump.status), 0) << dump.err;
        std::vector<std::string> ids;
        const Json stored = Json::parse(dump.out);
        for (const Json& import : stored.at("imports")) {
            ids.push_back(import.at("batchId").is_null() ? ""
                                                         : import.at("batchId").get<std::string>());
        }
        return ids;
    }

    void ExpectCheckOk() const {
        const RunResult check = Tool({"check", m_Db.string()});
        EXPECT_EQ(check.out, "ok\n") << check.err;
    }

    // A holder of the database's write lock in another process, until released.
    std::unique_ptr<ChildProcess> HoldWriteLock() const {
        ChildOptions options;
        options.inputPipe = true;
        auto holder = std::make_unique<ChildProcess>(
            std::vector<std::string>{kDriver, "hold", m_Db.string()}, options);
        EXPECT_TRUE(holder->WaitForLine("holding")) << holder->err();
        return holder;
    }

    const TempDir m_TempDir;
    const fs::path m_Temp = m_TempDir.path();
    const fs::path m_Db = m_Temp / "db";
    const fs::path m_Log = m_Temp / "serve.log";
    std::string m_Schema;  // on the server backend: the database's schema
};

httplib::Headers Key(const std::string& key) {
    return {{"Idempotency-Key", key}};
}

// Every answer of POST /v1/batches that a client's request alone decides,
// in turn on one server, then what is stored: each stored batch once.
TEST_F(IntakeTest, AnswersEachBatchWithItsStatus) {
    ServeProcess serve(m_Db, {"--max-header-bytes", "2048"}, m_Log, 0,
                       {{"TAVLEK_MAX_BATCH_BYTES", "4096"}});
    ASSERT_TRUE(serve.WaitUntilHealthy());
    httplib::Client client("127.0.0.1", serve.port());

    struct Case {
        const char* what;
        httplib::Headers headers;
        std::string body;
        int status;
        // The members the answer must have (a subset of its JSON).
        Json expected;
    };
    const Json storedA = {{"idkode", 1}, {"type", 5},  {"lopenr", 0},
                          {"orders", 1}, {"lines", 1}, {"batchId", "a"}};
    const std::vector<Case> cases{
        {"stored under its key", Key("a"), SmallBatch(1), 201, storedA},
        {"the same key again", Key("a"), SmallBatch(1), 200, storedA},
        {"the batch's own id", {}, SmallBatch(2, "b"), 201, {{"batchId", "b"}, {"lopenr", 1}}},
        {"header and member agree", Key("b"), SmallBatch(2, "b"), 200, {{"batchId", "b"}}},
        {"header and member differ", Key("c"), SmallBatch(3, "d"), 400, Json::object()},
        {"no id",
         {},
         SmallBatch(4),
         201,
         {{"batchId", nullptr}, {"lopenr", nullptr}, {"idkode", 1}}},
        {"a key too long", Key(std::string(129, 'k')), SmallBatch(5), 400, Json::object()},
        {"invalid JSON",
         Key("e"),
         "{\"import\": {\"IdKode\": 1,}}",
         400,
         {{"line", 1}, {"column", 25}, {"path", "import"}}},
        {"an unknown member",
         Key("f"),
         "{\"orders\": [\n {\"Prise\": 1}]}",
         400,
         {{"line", 2}, {"column", 3}, {"path", "orders[0].Prise"}}},
        {"a null text the library refuses", Key("g"),
         "{\"import\": {\"Merknad\": null}, \"orders\": []}", 400, Json::object()},
        {"larger than TAVLEK_MAX_BATCH_BYTES", Key("h"), std::string(5000, ' ') + "{}", 413,
         Json::object()},
        {"headers past --max-header-bytes",
         {{"X-Pad", std::string(3000, 'x')}},
         SmallBatch(6),
         431,
         Json::object()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto res = client.Post("/v1/batches", c.headers, c.body, "application/json");
        ASSERT_TRUE(res) << httplib::to_string(res.error());
        EXPECT_EQ(res->status, c.status) << res->body;
        const Json answer = Json::parse(res->body);
        for (const auto& [member, value] : c.expected.items()) {
            EXPECT_EQ(answer.value(member, Json()), value) << member << " in " << res->body;
        }
        if (c.status >= 400) {
            EXPECT_TRUE(answer.at("error").is_string()) << res->body;
        }
        EXPECT_EQ(res->get_header_value("Idempotent-Replayed"), c.status == 200 ? "true" : "");
    }
    const auto missing = client.Get("/v1/nothing");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);

    // The metrics count what the table did: the saves that reached the
    // writer by outcome, their times, and every answer by status.
    const auto metrics = client.Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->get_header_value("Content-Type"), "text/plain; version=0.0.4");
    for (const char* line :
         {"tavlek_intake_saves_total{outcome=\"stored\"} 3\n",
          "tavlek_intake_saves_total{outcome=\"replayed\"} 2\n",
          "tavlek_intake_saves_total{outcome=\"refused\"} 1\n",
          "tavlek_intake_save_seconds_bucket{le=\"+Inf\"} 6\n",
          "tavlek_intake_save_seconds_count 6\n", "tavlek_intake_queue_depth 0\n",
          "tavlek_intake_database_up 1\n", "tavlek_intake_responses_total{status=\"201\"} 3\n",
          "tavlek_intake_responses_total{status=\"400\"} 5\n",
          "tavlek_intake_responses_total{status=\"413\"} 1\n",
          "tavlek_intake_responses_total{status=\"431\"} 1\n",
          "tavlek_intake_responses_total{status=\"404\"} 1\n"}) {
        EXPECT_NE(metrics->body.find(line), std::string::npos) << line << metrics->body;
    }
    EXPECT_EQ(metrics->body.find("tavlek_intake_received_bytes_total 0\n"), std::string::npos);

    EXPECT_EQ(StoredBatchIds(), (std::vector<std::string>{"a", "b", ""}));
    ASSERT_EQ(serve.Stop(SIGTERM), std::optional<int>(0));
    const std::string log = ReadFile(m_Log);
    EXPECT_NE(log.find("POST \"/v1/batches\" 201 "), std::string::npos) << log;
    EXPECT_NE(log.find(" batch \"a\""), std::string::npos) << log;
    EXPECT_EQ(log.find("xxxxxxxx"), std::string::npos) << "a header value reached the log";
}

// What only a client that sends the bytes itself shows: a body that stops
// coming is 408 once the body's bound has passed; a chunked body (no length
// to refuse it by) is 413 as soon as it passes TAVLEK_MAX_BATCH_BYTES.
TEST_F(IntakeTest, ABodyTooSlowIs408AndAChunkedBodyTooLargeIs413) {
    ServeProcess serve(m_Db, {"--body-timeout", "1"}, m_Log, 0,
                       {{"TAVLEK_MAX_BATCH_BYTES", "4096"}});
    ASSERT_TRUE(serve.WaitUntilHealthy());
    const std::string chunk(4000, ' ');
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    for (const auto& [request, statusLine] : std::vector<std::pair<std::string, std::string>>{
             {"POST /v1/batches HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{\"import\": ",
              "HTTP/1.1 408 "},
             {"POST /v1/batches HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                  std::string(size) + chunk + "\r\n" + size + chunk + "\r\n0\r\n\r\n",
              "HTTP/1.1 413 "}}) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(serve.port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::write(fd, request.data(), request.size()),
                  static_cast<ssize_t>(request.size()));
        std::string answer;
        char buffer[4096];
        // The answer's head is enough; the connection may stay open after it.
        for (ssize_t n; answer.find("\r\n\r\n") == std::string::npos &&
                        (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
            answer.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        EXPECT_TRUE(answer.starts_with(statusLine)) << answer;
    }
    EXPECT_TRUE(StoredBatchIds().empty());
}

// The write lock held by another process past TAVLEK_LOCK_TIMEOUT_MS, and
// the queue full behind it: 503 with Retry-After, nothing stored; once the
// lock is free the batch is stored.
TEST_F(IntakeTest, AHeldLockAndAFullQueueAre503WithRetryAfter) {
    ServeProcess serve(m_Db, {"--queue", "1"}, m_Log, 0, {{"TAVLEK_LOCK_TIMEOUT_MS", "500"}});
    ASSERT_TRUE(serve.WaitUntilHealthy());
    auto holder = HoldWriteLock();

    constexpr int kClients = 6;
    std::vector<std::optional<httplib::Result>> answers(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            httplib::Client client("127.0.0.1", serve.port());
            answers[static_cast<std::size_t>(i)] =
                client.Post("/v1/batches", Key(Named("k", i)), SmallBatch(i), "application/json");
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    int lockTimeouts = 0;
    int queueFull = 0;
    for (const auto& answer : answers) {
        ASSERT_TRUE(answer && *answer);
        EXPECT_EQ((*answer)->status, 503) << (*answer)->body;
        EXPECT_FALSE((*answer)->get_header_value("Retry-After").empty());
        const std::string error = Json::parse((*answer)->body).at("error");
        lockTimeouts += error.find("write lock") != std::string::npos;
        queueFull += error.find("queue is full") != std::string::npos;
    }
    EXPECT_GE(lockTimeouts, 1);
    EXPECT_GE(queueFull, 1);
    EXPECT_TRUE(StoredBatchIds().empty());

    holder->CloseInput();
    EXPECT_EQ(ExitCode(holder->Wait()), 0);
    httplib::Client client("127.0.0.1", serve.port());
    const auto stored = client.Post("/v1/batches", Key("k0"), SmallBatch(0), "application/json");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, 201);
    EXPECT_EQ(StoredBatchIds(), std::vector<std::string>{"k0"});
    ASSERT_EQ(serve.Stop(SIGTERM), std::optional<int>(0));
    // A 5xx answer is an error line; the 503s are among them.
    EXPECT_NE(ReadFile(m_Log).find("POST \"/v1/batches\" 503 "), std::string::npos);
}

// A client that gives up before its answer, which the server then writes to
// a closed connection, ends neither the server nor the save: the batch is
// stored and the server goes on serving.
TEST_F(IntakeTest, AClientThatLeavesBeforeItsAnswerDoesNotEndTheServer) {
    auto holder = HoldWriteLock();
    ServeProcess serve(m_Db, {}, m_Log, 0, {{"TAVLEK_LOCK_TIMEOUT_MS", "60000"}});
    ASSERT_TRUE(serve.WaitUntilHealthy());
    {
        httplib::Client client("127.0.0.1", serve.port());
        client.set_read_timeout(300ms);
        const auto res = client.Post("/v1/batches", Key("gone"), SmallBatch(1), "application/json");
        EXPECT_FALSE(res) << "the save waits for the lock, so no answer comes in time";
    }
    holder->CloseInput();
    EXPECT_EQ(ExitCode(holder->Wait()), 0);
    httplib::Client client("127.0.0.1", serve.port());
    const Clock::time_point deadline = HangDeadline();
    std::optional<int> status;
    while (Clock::now() < deadline) {
        const auto res = client.Post("/v1/batches", Key("gone"), SmallBatch(1), "application/json");
        ASSERT_TRUE(res) << "the server ended: " << ReadFile(m_Log);
        if (res->status == 200) {
            status = res->status;
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(status, std::optional<int>(200));
    ASSERT_EQ(serve.Stop(SIGTERM), std::optional<int>(0));
    EXPECT_EQ(StoredBatchIds(), std::vector<std::string>{"gone"});
}

// A database that another server holds cannot be opened (its user id is
// taken): health and saves are 503 with the reason; once the other server
// ends, the database is opened again on its own and batches are stored.
TEST_F(IntakeTest, ADatabaseNotReachableIs503UntilItOpensAgain) {
    ServeProcess first(m_Db, {}, m_Temp / "first.log");
    ASSERT_TRUE(first.WaitUntilHealthy());
    // Never a port shared with a server that listens on it.
    const RunResult samePort =
        Tool({"serve", m_Db.string(), "--listen", "127.0.0.1:" + std::to_string(first.port())});
    EXPECT_EQ(ExitCode(samePort.status), 2);
    EXPECT_NE(samePort.err.find("cannot listen on 127.0.0.1:"), std::string::npos) << samePort.err;
    ServeProcess second(m_Db, {}, m_Log);
    httplib::Client client("127.0.0.1", second.port());

    const auto health = client.Get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 503);
    EXPECT_NE(health->body.find("status -921"), std::string::npos) << health->body;
    const auto refused = client.Post("/v1/batches", Key("x"), SmallBatch(1), "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503) << refused->body;
    EXPECT_FALSE(refused->get_header_value("Retry-After").empty());

    ASSERT_EQ(first.Stop(SIGTERM), std::optional<int>(0));
    ASSERT_TRUE(second.WaitUntilHealthy()) << ReadFile(m_Log);
    const auto stored = client.Post("/v1/batches", Key("x"), SmallBatch(1), "application/json");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, 201) << stored->body;
    ASSERT_EQ(second.Stop(SIGTERM), std::optional<int>(0));
    EXPECT_EQ(StoredBatchIds(), std::vector<std::string>{"x"});
}

// A save that the database refuses for a cause other than the connection
// or the lock is 500, with the library's failure line and the engine's
// words for the cause. Forced on the server backend: the server's role may
// read the database's tables but not write them.
TEST_F(IntakeTest, AFailedSaveIs500WithTheLibrarysWords) {
    ASSERT_TRUE(OnServer()) << "a role without a privilege is the server's";
    const std::string role = m_Schema + "_reader";
    // Roles are the cluster's superuser's to make (trust on its socket).
    const std::string superuser = ServerConnection() + " user=postgres";
    for (const std::string& sql :
         {"CREATE ROLE " + role + " LOGIN", "GRANT USAGE ON SCHEMA " + m_Schema + " TO " + role,
          "GRANT SELECT ON ALL TABLES IN SCHEMA " + m_Schema + " TO " + role}) {
        ASSERT_EQ(ServerSql(m_Schema, sql, superuser), "") << sql;
    }
    WriteFile(m_Db / "data" / DatabaseFileName(),
              "connection=" + ServerConnection() + " user=" + role + "\nschema=" + m_Schema + "\n");
    {
        ServeProcess serve(m_Db, {}, m_Log);
        ASSERT_TRUE(serve.WaitUntilHealthy()) << ReadFile(m_Log);
        httplib::Client client("127.0.0.1", serve.port());
        const auto res = client.Post("/v1/batches", Key("p"), SmallBatch(1), "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 500) << res->body;
        const Json answer = Json::parse(res->body);
        // The status is the one of the library's failure line.
        const std::string status = std::to_string(answer.at("status").get<int>());
        EXPECT_TRUE(answer.at("error").get<std::string>().starts_with("Tavlek: ")) << res->body;
        EXPECT_NE(answer.at("error").get<std::string>().find("(res = " + status + ")"),
                  std::string::npos)
            << res->body;
        EXPECT_NE(answer.at("cause").get<std::string>().find("permission denied"),
                  std::string::npos)
            << res->body;
        ASSERT_EQ(serve.Stop(SIGTERM), std::optional<int>(0));
    }
    ServerSql(m_Schema, "DROP OWNED BY " + role, superuser);
    ServerSql(m_Schema, "DROP ROLE " + role, superuser);
    WriteFile(m_Db / "data" / DatabaseFileName(),
              "connection=" + ServerConnection() + "\nschema=" + m_Schema + "\n");
    EXPECT_TRUE(StoredBatchIds().empty());
}

// The database server stopped at once under a running intake server:
// saves and health are 503 while it is away, the writer opens the database
// again with back-off, and once the server is back batches are stored.
TEST_F(IntakeTest, ADatabaseServerThatGoesAwayIsOpenedAgainWhenItComesBack) {
    ASSERT_TRUE(OnServer()) << "a database server that stops is the server backend's";
    PrivateCluster cluster;
    const fs::path db = m_Temp / "private";
    const RunResult created =
        Tool({"create", db.string(), "--server", cluster.Connection(), "--schema", "intake"});
    ASSERT_EQ(ExitCode(created.status), 0) << created.err;
    ServeProcess serve(db, {}, m_Log, 0, {{"TAVLEK_SERVER_TIMEOUT_MS", "2000"}});
    ASSERT_TRUE(serve.WaitUntilHealthy());
    httplib::Client client("127.0.0.1", serve.port());
    client.set_read_timeout(kHangLimit);
    const auto post = [&](const std::string& key) {
        const auto res = client.Post("/v1/batches", Key(key), SmallBatch(1), "application/json");
        return res ? res->status : -1;
    };
    ASSERT_EQ(post("before"), 201);

    cluster.Crash();
    EXPECT_EQ(post("away"), 503) << ReadFile(m_Log);
    const auto health = client.Get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 503) << health->body;
    EXPECT_NE(ReadFile(m_Log).find("trying again in"), std::string::npos) << ReadFile(m_Log);

    cluster.Resume();
    ASSERT_TRUE(serve.WaitUntilHealthy()) << ReadFile(m_Log);
    EXPECT_EQ(post("away"), 201);
    ASSERT_EQ(serve.Stop(SIGTERM), std::optional<int>(0));
    const RunResult dump = Tool({"dump", db.string(), "--json"});
    const Json stored = Json::parse(dump.out);
    ASSERT_EQ(stored.at("imports").size(), 2u) << dump.out;
    EXPECT_EQ(stored.at("imports")[1].at("batchId"), "away");
}

// A tokens file that others may read, or that is no regular file, is
// refused at start; with one, every route wants a token, and no token, good
// or bad, reaches the log; the status page and the reads want one too.
TEST_F(IntakeTest, TokensGuardEveryRouteAndNeverReachTheLog) {
    const fs::path tokens = m_Temp / "tokens";
    const std::string good = "good-token-5f2c";
    const std::string wrong = "wrong-token-9d1e";
    WriteFile(tokens, "\n  other-token  \n" + good + "\r\n");

    ::chmod(tokens.c_str(), 0640);
    const fs::path fifo = m_Temp / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path empty = m_Temp / "empty";
    WriteFile(empty, " \n");
    ::chmod(empty.c_str(), 0600);
    for (const auto& [file, words] : std::vector<std::pair<fs::path, std::string>>{
             {tokens, "chmod 600"}, {fifo, "not a regular file"}, {empty, "holds no token"}}) {
        const RunResult refused = Tool({"serve", m_Db.string(), "--tokens", file.string()});
        EXPECT_EQ(ExitCode(refused.status), 2) << file;
        EXPECT_NE(refused.err.find(words), std::string::npos) << refused.err;
    }

    ::chmod(tokens.c_str(), 0600);
    ServeProcess serve(m_Db, {"--tokens", tokens.string(), "--log", (m_Temp / "file.log").string()},
                       m_Log);
    const httplib::Headers goodHeader{{"Authorization", "Bearer " + good}};
    ASSERT_TRUE(serve.WaitUntilHealthy(goodHeader));
    httplib::Client client("127.0.0.1", serve.port());
    for (const auto& [what, headers, allowed] :
         std::vector<std::tuple<const char*, httplib::Headers, bool>>{
             {"no token", {}, false},
             {"a wrong token", {{"Authorization", "Bearer " + wrong}}, false},
             {"not bearer", {{"Authorization", "Basic " + good}}, false},
             {"the good token", goodHeader, true}}) {
        SCOPED_TRACE(what);
        for (const auto& [path, status] :
             std::vector<std::pair<const char*, int>>{{"/healthz", 200},
                                                      {"/metrics", 200},
                                                      {"/", 200},
                                                      {"/v1/imports", 200},
                                                      {"/v1/nothing", 404}}) {
            const auto res = client.Get(path, headers);
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, allowed ? status : 401) << path;
            EXPECT_EQ(res->get_header_value("WWW-Authenticate"), allowed ? "" : "Bearer");
        }
        httplib::Headers post = headers;
        post.emplace("Idempotency-Key", "t");
        const auto res = client.Post("/v1/batches", post, SmallBatch(1), "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, allowed ? 201 : 401) << res->body;
    }
    ASSERT_EQ(serve.Stop(SIGTERM), std::optional<int>(0));
    EXPECT_EQ(StoredBatchIds(), std::vector<std::string>{"t"});
    for (const fs::path& log : {m_Log, m_Temp / "file.log"}) {
        const std::string text = ReadFile(log);
        EXPECT_NE(text.find(" 401 "), std::string::npos) << log;
        EXPECT_EQ(text.find(good), std::string::npos) << log;
        EXPECT_EQ(text.find(wrong), std::string::npos) << log;
    }
}

// The status page as `tavlek serve` serves it, in headless Chromium while a
// client posts batches: the database directory, the server's own counters,
// the imports with their batch ids, and its last error line (a 503 while
// another process held the write lock). The screenshot is the README's.
TEST_F(IntakeTest, ServesTheStatusPageWhileBatchesArrive) {
    ServeProcess serve(m_Db, {}, m_Log, 0, {{"TAVLEK_LOCK_TIMEOUT_MS", "300"}});
    ASSERT_TRUE(serve.WaitUntilHealthy());
    httplib::Client client("127.0.0.1", serve.port());
    {
        const auto holder = HoldWriteLock();
        const auto busy =
            client.Post("/v1/batches", Key("busy"), SmallBatch(0), "application/json");
        ASSERT_TRUE(busy);
        EXPECT_EQ(busy->status, 503) << busy->body;
        holder->CloseInput();
        EXPECT_EQ(ExitCode(holder->Wait()), 0);
    }
    for (const auto& [key, body, status] : std::vector<std::tuple<std::string, std::string, int>>{
             {"terminal-3/0", SmallBatch(1), 201},
             {"terminal-3/0", SmallBatch(1), 200},
             {"",
              "{\"import\": {\"IdKode\": 2, \"Type\": 1, \"Merknad\": \"Bjørvika\"}, "
              "\"orders\": [{\"OrdreNr\": 2, \"Items\": [{\"PostType\": \"V\"}]}, "
              "{\"OrdreNr\": 3, \"Items\": [{\"PostType\": \"W\"}]}]}",
              201},
             {"terminal-3/1", "{\"import\": {\"Merknad\": null}, \"orders\": []}", 400}}) {
        const auto res = client.Post("/v1/batches", key.empty() ? httplib::Headers{} : Key(key),
                                     body, "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, status) << res->body;
    }
    std::atomic<bool> done{false};
    std::atomic<int> arrived{0};
    // At most 15, so that the page's last 20 imports still hold terminal-3/0.
    std::thread arrivals([&] {
        httplib::Client terminal("127.0.0.1", serve.port());
        for (int i = 0; i < 15 && !done; ++i) {
            const auto res = terminal.Post("/v1/batches", Key(Named("terminal-4/", i)),
                                           SmallBatch(10 + i), "application/json");
            arrived += res && res->status == 201;
            // A pace a few terminals might keep, so that the page shows old and new.
            std::this_thread::sleep_for(150ms);
        }
    });
    const std::string page = "http://127.0.0.1:" + std::to_string(serve.port()) + "/";
    const intake_test::LoadedPage loaded =
        intake_test::LoadInChromium(page, intake_test::ScreenshotFile("status_page.png"));
    done = true;
    arrivals.join();
    ASSERT_TRUE(intake_test::Rendered(loaded));
    const std::string& html = loaded.dom.out;
    EXPECT_GT(arrived.load(), 0) << "no batch arrived while the browser read the page";

    const auto counter = [&](const std::string& label) -> std::optional<int> {
        const std::string head = "<th>" + label + "</th><td class=\"n\">";
        const std::size_t at = html.find(head);
        return at == std::string::npos ? std::nullopt
                                       : std::optional<int>(std::atoi(&html[at + head.size()]));
    };
    EXPECT_GE(counter("Batches stored").value_or(0), 2) << html;
    EXPECT_EQ(counter("Batches sent again (nothing stored)"), std::optional<int>(1)) << html;
    EXPECT_EQ(counter("Batches refused"), std::optional<int>(1)) << html;
    EXPECT_EQ(counter("Batches turned away busy"), std::optional<int>(1)) << html;
    for (const std::string& shown :
         {"<td>" + m_Db.string() + "</td>",
          std::string(OnServer() ? "server (PostgreSQL)" : "embedded (SQLite)"),
          std::string("<code>terminal-3/0</code>"), std::string("<code>terminal-4/"),
          std::string("<td class=\"none\">none</td>"), std::string("<td>Bjørvika</td>"),
          // The kind 2/1 counts its one import.
          std::string("<td class=\"n\">2</td><td class=\"n\">1</td><td class=\"n\">1</td>"),
          std::string("POST \"/v1/batches\" 503 ")}) {
        EXPECT_NE(html.find(shown), std::string::npos) << shown << " in " << html;
    }
    EXPECT_EQ(html.find("busy</code>"), std::string::npos) << "a batch turned away is not stored";
    ASSERT_EQ(serve.Stop(SIGTERM), std::optional<int>(0));
}

// HTTPS with a certificate made for the test; the TLS options come as a pair.
TEST_F(IntakeTest, ServesHttpsWithItsCertificate) {
    const auto openssl = FindProgram("openssl");
    const auto curl = FindProgram("curl");
    ASSERT_TRUE(openssl && curl) << "openssl and curl are needed (Makefile PACKAGES)";
    const fs::path cert = m_Temp / "cert.pem";
    const fs::path key = m_Temp / "key.pem";
    const RunResult made =
        RunProgram({openssl->string(), "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days",
                    "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key.string(), "-out", cert.string()});
    ASSERT_EQ(ExitCode(made.status), 0) << made.err;

    const RunResult half = Tool({"serve", m_Db.string(), "--tls-cert", cert.string()});
    EXPECT_EQ(ExitCode(half.status), 2) << half.err;
    const RunResult swapped =
        Tool({"serve", m_Db.string(), "--tls-cert", key.string(), "--tls-key", cert.string()});
    EXPECT_EQ(ExitCode(swapped.status), 2) << swapped.err;
    EXPECT_NE(swapped.err.find("cannot use the TLS certificate"), std::string::npos) << swapped.err;
    // A FIFO in a file's place is refused at once, never waited on for a writer.
    const fs::path fifo = m_Temp / "cert.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const RunResult piped =
        Tool({"serve", m_Db.string(), "--tls-cert", fifo.string(), "--tls-key", key.string()});
    EXPECT_EQ(ExitCode(piped.status), 2) << piped.err;
    EXPECT_NE(piped.err.find("cannot read the TLS certificate: cannot open " + fifo.string() +
                             ": not a regular file"),
              std::string::npos)
        << piped.err;

    ServeProcess serve(m_Db, {"--tls-cert", cert.string(), "--tls-key", key.string()}, m_Log);
    const std::string url = "https://127.0.0.1:" + std::to_string(serve.port()) + "/v1/batches";
    RunResult posted;
    const Clock::time_point deadline = HangDeadline();
    do {
        posted = RunProgram({curl->string(), "-s", "--cacert", cert.string(), "-H",
                             "Idempotency-Key: tls", "--data-binary", SmallBatch(1), "-w",
                             " %{http_code}", url});
    } while (posted.out.ends_with(" 503") && Clock::now() < deadline);
    EXPECT_EQ(ExitCode(posted.status), 0) << posted.err;
    EXPECT_TRUE(posted.out.ends_with(" 201")) << posted.out;
    EXPECT_EQ(Json::parse(posted.out.substr(0, posted.out.rfind(' '))).at("batchId"), "tls");

    httplib::Client plain("127.0.0.1", serve.port());
    const auto refused = plain.Get("/healthz");
    EXPECT_FALSE(refused && refused->status == 200);
    ASSERT_EQ(serve.Stop(SIGTERM), std::optional<int>(0));
    EXPECT_EQ(StoredBatchIds(), std::vector<std::string>{"tls"});
}

// SIGTERM while saves wait behind a held write lock: the server stops
// accepting, stores and answers every save under way and queued once the
// lock is free, and exits 0. A second signal ends it at once, with 128 +
// the signal, and what is stored is whole.
TEST_F(IntakeTest, SigtermFinishesTheSavesUnderWayASecondEndsAtOnce) {
    constexpr int kClients = 4;
    auto holder = HoldWriteLock();
    auto serve = std::make_unique<ServeProcess>(
        m_Db, std::vector<std::string>{}, m_Log, 0,
        std::vector<std::pair<std::string, std::string>>{{"TAVLEK_LOCK_TIMEOUT_MS", "60000"}});
    ASSERT_TRUE(serve->WaitUntilHealthy());
    auto watcher = std::make_unique<httplib::Client>("127.0.0.1", serve->port());
    // Waits until the metrics hold (or lack) a line.
    const auto metricsShow = [&](const std::string& line, bool shown) {
        const Clock::time_point deadline = HangDeadline();
        while (Clock::now() < deadline) {
            const auto metrics = watcher->Get("/metrics");
            if (metrics && (metrics->body.find(line + "\n") != std::string::npos) == shown) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };

    std::vector<int> statuses(kClients, 0);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            httplib::Client client("127.0.0.1", serve->port());
            client.set_read_timeout(kHangLimit);
            const auto res =
                client.Post("/v1/batches", Key(Named("s", i)), SmallBatch(i), "application/json");
            statuses[static_cast<std::size_t>(i)] = res ? res->status : -1;
        });
    }
    // One save waits for the lock, the others in the queue.
    ASSERT_TRUE(metricsShow("tavlek_intake_queue_depth " + std::to_string(kClients - 1), true));
    serve->child().Kill(SIGTERM);
    std::this_thread::sleep_for(200ms);
    holder->CloseInput();
    EXPECT_EQ(ExitCode(holder->Wait()), 0);
    for (std::thread& client : clients) {
        client.join();
    }
    EXPECT_EQ(statuses, std::vector<int>(kClients, 201));
    EXPECT_EQ(serve->child().WaitUntil(HangDeadline()), std::optional<int>(0));
    EXPECT_EQ(StoredBatchIds().size(), static_cast<std::size_t>(kClients));

    holder = HoldWriteLock();
    serve = std::make_unique<ServeProcess>(
        m_Db, std::vector<std::string>{}, m_Log, 0,
        std::vector<std::pair<std::string, std::string>>{{"TAVLEK_LOCK_TIMEOUT_MS", "60000"}});
    ASSERT_TRUE(serve->WaitUntilHealthy());
    watcher = std::make_unique<httplib::Client>("127.0.0.1", serve->port());
    std::thread waiting([&] {
        httplib::Client client("127.0.0.1", serve->port());
        client.Post("/v1/batches", Key("cut"), SmallBatch(9), "application/json");
    });
    // The batch has come; its save waits for the lock.
    ASSERT_TRUE(metricsShow("tavlek_intake_received_bytes_total 0", false));
    std::this_thread::sleep_for(100ms);
    serve->child().Kill(SIGTERM);
    std::this_thread::sleep_for(100ms);
    const std::optional<int> status = serve->Stop(SIGTERM);
    waiting.join();
    ASSERT_TRUE(status && WIFEXITED(*status)) << DescribeStatus(status.value_or(0));
    EXPECT_EQ(WEXITSTATUS(*status), 128 + SIGTERM) << ReadFile(m_Log);
    holder->CloseInput();
    holder->Wait();
    EXPECT_EQ(StoredBatchIds().size(), static_cast<std::size_t>(kClients));
    ExpectCheckOk();
}

// 32 clients send 50 batches each under their keys, retrying on any error
// or lost connection until 200 or 201, while the server is SIGKILLed and
// started again 5 times: every batch is then stored exactly once.
TEST_F(IntakeTest, EveryBatchIsStoredExactlyOnceThroughKillsAndRetries) {
    constexpr int kClients = 32;
    constexpr int kBatches = 50;
    constexpr int kKills = 5;
    constexpr int kTotal = kClients * kBatches;
    auto serve =
        std::make_unique<ServeProcess>(m_Db, std::vector<std::string>{"--threads", "40"}, m_Log);
    const int port = serve->port();
    std::atomic<int> answered{0};
    std::atomic<bool> gaveUp{false};

    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            httplib::Client client("127.0.0.1", port);
            client.set_connection_timeout(2s);
            client.set_read_timeout(kHangLimit);
            for (int b = 0; b < kBatches && !gaveUp; ++b) {
                const std::string key = Named("c", c, b);
                const Clock::time_point deadline = HangDeadline();
                for (;;) {
                    const auto res = client.Post("/v1/batches", Key(key),
                                                 SmallBatch(c * kBatches + b), "application/json");
                    if (res && (res->status == 200 || res->status == 201)) {
                        break;
                    }
                    if (Clock::now() > deadline) {
                        gaveUp = true;  // the server never came back: a hang, not a figure
                        return;
                    }
                    std::this_thread::sleep_for(10ms);
                }
                ++answered;
            }
        });
    }
    for (int kill = 1; kill <= kKills && !gaveUp; ++kill) {
        const Clock::time_point deadline = HangDeadline();
        while (answered < kill * kTotal / (kKills + 1) && Clock::now() < deadline && !gaveUp) {
            std::this_thread::sleep_for(5ms);
        }
        serve->child().Kill(SIGKILL);
        serve->child().Wait();
        serve = std::make_unique<ServeProcess>(m_Db, std::vector<std::string>{"--threads", "40"},
                                               m_Log, port);
    }
    for (std::thread& client : clients) {
        client.join();
    }
    ASSERT_FALSE(gaveUp) << ReadFile(m_Log);
    EXPECT_EQ(answered, kTotal);
    ASSERT_EQ(serve->Stop(SIGTERM), std::optional<int>(0));

    std::map<std::string, int> stored;
    for (const std::string& id : StoredBatchIds()) {
        ++stored[id];
    }
    EXPECT_EQ(stored.size(), static_cast<std::size_t>(kTotal));
    for (int c = 0; c < kClients; ++c) {
        for (int b = 0; b < kBatches; ++b) {
            const std::string key = Named("c", c, b);
            EXPECT_EQ(stored[key], 1) << key;
        }
    }
    ExpectCheckOk();
}

}  // namespace
