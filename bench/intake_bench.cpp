// Figures of the order intake server (intake/server.h), started in this
// process on 127.0.0.1 with a free port, fed by 8 client threads that each
// POST small batches (10 orders, each with a customer and 10 lines, each
// batch with its own Idempotency-Key) over one keep-alive connection:
//
//  20  on a database file: the time per batch of the server against
//      SaveToDb with a batch id called in a loop in one process (the floor
//      for one writer: the server's saves are the same, one after another),
//      a request's p50 and p99 latency against one save of that loop, and
//      the server's time per batch against `tavlek import` run once per
//      batch, a process each, as a user without the server stores batches
//  21  the same with the database on the run's PostgreSQL server
//
// Each side stores into a database of its own that the run's saves fill.
// The facade is one task per process and the server's writer holds it while
// the server lives, so the server is started for each of its turns and
// stopped after it (neither timed); its clients connect and send one batch
// each before the timing starts, as terminals that keep their connection.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "batch_file.h"
#include "bench_server.h"
#include "child_run.h"
#include "facade_database.h"
#include "report.h"
#include "sample_batch.h"
#include "server.h"
#include "tavlek/database_directory.h"
#include "tavlek/dblink.h"
#include "tavlek/logging.h"
#include "temp_dir.h"
#include "turns.h"
#include "workspace.h"

namespace bench {
namespace {

using TavlekDBLink::PelkoImport;
using TavlekDBLink::PelkoOrdreMap;
using TavlekDBLink::Tavlek;

constexpr int kClients = 8;
constexpr int kBatchesPerClient = 25;  // a turn of the server
constexpr int kLoopSaves = kClients * kBatchesPerClient;
constexpr int kImports = 20;  // a turn of `tavlek import`

// The figures of one backend: number is "20" or "21"; server names the
// server and its backend, for the titles.
std::vector<FigureSpec> IntakeFigures(const std::string& number, const std::string& server) {
    const std::string samples = "fig" + number + "/";
    return {
        {number, server + ", 8 clients, a batch vs SaveToDb loop", samples + "server",
         samples + "loop", Statistic::SampleMedian, 1.25},
        {number + " p50", server + ", request p50 vs one save of the loop", samples + "request",
         samples + "loop_save", Statistic::SampleMedian, std::nullopt},
        {number + " p99", server + ", request p99 vs one save of the loop", samples + "request",
         samples + "loop_save", Statistic::SampleP99, std::nullopt},
        {number + " import", server + ", a batch vs tavlek import, a process each",
         samples + "server", samples + "import", Statistic::SampleMedian, std::nullopt},
    };
}

[[maybe_unused]] const bool kRegistered =
    RegisterFigures(IntakeFigures("20", "intake server")) &&
    RegisterFigures(IntakeFigures("21", "intake on PostgreSQL"));

// A new batch id for every batch of the run, on every side: each is stored.
std::string NextBatchId(const std::string& side) {
    static std::atomic<int> batches = 0;
    return "bench/" + side + "/" + std::to_string(++batches);
}

// Makes a database directory at dir: a database file, or with server a
// schema of its own there.
void MakeDatabase(const std::filesystem::path& dir, const std::string& server,
                  const std::string& schema) {
    tavlek::DatabaseDirectoryOptions options;
    if (!server.empty()) {
        options.server = server;
        options.schema = schema;
    }
    tavlek::CreateDatabaseDirectory(dir, options);
}

// One terminal: a keep-alive connection that posts the batch file's bytes.
class Terminal {
  public:
    Terminal(int port, const std::string& body) : m_Client("127.0.0.1", port), m_Body(body) {
        m_Client.set_keep_alive(true);
        // A request goes out in more than one write: with Nagle's algorithm
        // the last would wait about 40 ms for the server's delayed ACK.
        // curl, and the HTTP stacks of terminals, set TCP_NODELAY likewise.
        m_Client.set_tcp_nodelay(true);
    }

    // Posts the batch under a new id and returns the request's seconds;
    // raises std::runtime_error unless it is stored (201).
    double Post() {
        const httplib::Headers headers = {{"Idempotency-Key", NextBatchId("server")}};
        const auto started = std::chrono::steady_clock::now();
        const httplib::Result result =
            m_Client.Post("/v1/batches", headers, m_Body, "application/json");
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (!result) {
            throw std::runtime_error("POST /v1/batches: " + httplib::to_string(result.error()));
        }
        if (result->status != 201) {
            throw std::runtime_error("POST /v1/batches answered " + std::to_string(result->status) +
                                     ": " + result->body);
        }
        return seconds;
    }

  private:
    httplib::Client m_Client;
    const std::string& m_Body;
};

// The server over the database in dir for one turn: started, serving on a
// free port until the object goes, its lines in a log file beside the
// database as `tavlek serve --log` writes them.
class RunningServer {
  public:
    explicit RunningServer(const std::filesystem::path& dir) {
        m_Logger.AddLogWriter(std::make_shared<Logging::FileWriter>(dir.string() + ".log"),
                              Logging::Logger::LogLevelNotice);
        tavlek::intake::ServerOptions options;
        options.databaseDirectory = dir.string();
        options.port = 0;
        m_Server.emplace(options, m_Logger);
        m_Thread = std::thread([this] { m_Server->Run(); });
        try {
            WaitForDatabase();
        } catch (...) {
            Stop();
            throw;
        }
    }
    ~RunningServer() { Stop(); }
    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;

    int Port() const { return m_Server->Port(); }

  private:
    void Stop() {
        m_Server->Stop();
        m_Thread.join();
    }

    // The writer opens the database after the constructor: until then a
    // save is answered 503.
    void WaitForDatabase() const {
        httplib::Client client("127.0.0.1", Port());
        std::string answer;
        for (int tries = 0; tries < 500; ++tries) {
            const httplib::Result result = client.Get("/healthz");
            if (result && result->status == 200) {
                return;
            }
            answer = result ? result->body : httplib::to_string(result.error());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        throw std::runtime_error("the intake server's database did not open within 5 s: " + answer);
    }

    Logging::Logger m_Logger;
    std::optional<tavlek::intake::Server> m_Server;
    std::thread m_Thread;
};

// The server's side of a turn: every client posts its batches at once; the
// turn's wall time per batch is one sample of `server`, every request's time
// one of `request`.
double ServerTurn(const std::filesystem::path& dir, const std::string& body,
                  std::vector<double>& perBatch, std::vector<double>& requests) {
    const RunningServer server(dir);
    std::latch ready(kClients + 1);
    std::mutex mutex;
    std::exception_ptr failure;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            std::vector<double> times;
            bool arrived = false;
            try {
                Terminal terminal(server.Port(), body);
                terminal.Post();  // the connection made and a first save, untimed
                ready.arrive_and_wait();
                arrived = true;
                for (int b = 0; b < kBatchesPerClient; ++b) {
                    times.push_back(terminal.Post());
                }
            } catch (...) {
                const std::lock_guard lock(mutex);
                failure = std::current_exception();
            }
            if (!arrived) {
                ready.count_down();
            }
            const std::lock_guard lock(mutex);
            requests.insert(requests.end(), times.begin(), times.end());
        });
    }
    ready.arrive_and_wait();
    const double seconds = SecondsOf([&] {
        for (std::thread& client : clients) {
            client.join();
        }
    });
    if (failure) {
        std::rethrow_exception(failure);
    }
    perBatch.push_back(seconds / kLoopSaves);
    return seconds;
}

// The loop's side: as many saves as the server's turn stores, one after
// another in this process; its wall time per batch is one sample of `loop`,
// every save's time one of `loop_save`.
double LoopTurn(const std::filesystem::path& dir, const PelkoOrdreMap& batch,
                const PelkoImport& import, std::vector<double>& perBatch,
                std::vector<double>& saves) {
    const FacadeDatabase database(dir);
    Tavlek::SaveToDb(batch, import, NextBatchId("loop"));  // its first save, untimed
    const double seconds = SecondsOf([&] {
        for (int s = 0; s < kLoopSaves; ++s) {
            saves.push_back(
                SecondsOf([&] { Tavlek::SaveToDb(batch, import, NextBatchId("loop")); }));
        }
    });
    perBatch.push_back(seconds / kLoopSaves);
    return seconds;
}

// `tavlek import`'s side: a process per batch, each one sample.
double ImportTurn(const std::filesystem::path& dir, const std::filesystem::path& batchFile,
                  std::vector<double>& perBatch) {
    double seconds = 0;
    for (int i = 0; i < kImports; ++i) {
        const ChildRun run = RunChild({GetWorkspace().tool.string(), "import", dir.string(),
                                       batchFile.string(), "--batch-id", NextBatchId("import")},
                                      dir.string() + ".out");
        perBatch.push_back(run.seconds);
        seconds += run.seconds;
    }
    return seconds;
}

void TimeIntake(benchmark::State& state, const std::string& figure, const std::string& server) {
    static int schemas = 0;
    const std::string schema = "intake_" + std::to_string(++schemas);
    const tavlek::testing::TempDir scratch(GetWorkspace().dataDir);
    const auto batchFile = scratch.path() / "batch.json";
    WriteBatchFile(batchFile, 1, kSmallOrders, kLinesPerOrder);
    const std::string body = tavlek::testing::ReadFile(batchFile);
    const PelkoOrdreMap batch = MakeSampleBatch(1, kSmallOrders, kLinesPerOrder);
    const PelkoImport import = MakeSampleImport(1, 5);
    const auto serverDir = scratch.path() / "server";
    const auto loopDir = scratch.path() / "loop";
    const auto importDir = scratch.path() / "import";
    MakeDatabase(serverDir, server, "tavlek_server_" + schema);
    MakeDatabase(loopDir, server, "tavlek_loop_" + schema);
    MakeDatabase(importDir, server, "tavlek_import_" + schema);

    std::vector<double> serverTimes, requests, loopTimes, loopSaves, importTimes;
    RunInTurns(state, {[&] { return ServerTurn(serverDir, body, serverTimes, requests); },
                       [&] { return LoopTurn(loopDir, batch, import, loopTimes, loopSaves); },
                       [&] { return ImportTurn(importDir, batchFile, importTimes); }});
    AddSamples(figure + "/server", serverTimes);
    AddSamples(figure + "/request", requests);
    AddSamples(figure + "/loop", loopTimes);
    AddSamples(figure + "/loop_save", loopSaves);
    AddSamples(figure + "/import", importTimes);
}

void IntakeEmbedded(benchmark::State& state) {
    TimeIntake(state, "fig20", "");
}

void IntakeOnServer(benchmark::State& state) {
    TimeIntake(state, "fig21", ServerConnection());
}

BENCHMARK(IntakeEmbedded)
    ->Name("fig20/intake_embedded")
    ->Iterations(4)
    ->Apply(OwnTimeInMilliseconds);
BENCHMARK(IntakeOnServer)->Name("fig21/intake_pg")->Iterations(4)->Apply(OwnTimeInMilliseconds);

}  // namespace
}  // namespace bench
