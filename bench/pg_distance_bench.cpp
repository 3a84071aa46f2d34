// Figures of Tavlek::SaveToDb with the database on a PostgreSQL server at a
// distance: the run's own server (bench_server.h) reached through a proxy on
// 127.0.0.1 that holds each direction's bytes back by half the round-trip
// time (RTT; testing/dark_proxy.h), against the save a user who counts
// round trips would write by hand with libpq: lock, running number, rows and
// commit in one pipelined round trip (pg_hand_written_store.h).
//
//  16  a batch of 10 orders (customer, 10 lines each) at RTT 0, 1 and 5 ms,
//      median
//  17  round trips per save of figure 16's batch, with a batch id and without
//  18  8 savers at RTT 5 ms, each a process with a database directory of its
//      own and a user id of its own on one server database: the time per
//      save of all of them together against the floor, RTT + one commit
//      (every save holds the write lock across at least the one round trip
//      its commit needs, and the server's WAL flush); and the p50 and p99 of
//      a save's latency against the savers written by hand
//
// The floor of a single save is its round trips and one WAL flush: two round
// trips for ours (the lock with the running number's search, then the rows
// with the commit), one for the save by hand.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_server.h"
#include "dark_proxy.h"
#include "facade_database.h"
#include "pg/connection.h"
#include "pg_hand_written_store.h"
#include "report.h"
#include "sample_batch.h"
#include "saver_processes.h"
#include "tavlek/database_directory.h"
#include "tavlek/dblink.h"
#include "temp_dir.h"
#include "turns.h"
#include "workspace.h"

namespace bench {
namespace {

using TavlekDBLink::PelkoImport;
using TavlekDBLink::PelkoOrdreMap;
using TavlekDBLink::Tavlek;

constexpr int kSavers = 8;
constexpr double kSaverSeconds = 2.0;
constexpr int kLoadRttMs = 5;

[[maybe_unused]] const bool kRegistered = RegisterFigures({
    {"16 0 ms", "SaveToDb 10 x (1 + 10), RTT 0 ms, vs pipelined libpq by hand", "fig16/savetodb_0",
     "fig16/libpq_0", Statistic::SampleMedian, std::nullopt},
    {"16 1 ms", "SaveToDb 10 x (1 + 10), RTT 1 ms, vs pipelined libpq by hand", "fig16/savetodb_1",
     "fig16/libpq_1", Statistic::SampleMedian, std::nullopt},
    {"16 5 ms", "SaveToDb 10 x (1 + 10), RTT 5 ms, vs pipelined libpq by hand", "fig16/savetodb_5",
     "fig16/libpq_5", Statistic::SampleMedian, 1.25},
    {"17", "round trips per save of fig 16, vs pipelined libpq by hand", "fig17/savetodb",
     "fig17/libpq", Statistic::SampleMedian, 2.0, Unit::Count},
    {"17 id", "round trips per save of fig 16 with a batch id, vs pipelined libpq by hand",
     "fig17/savetodb_with_id", "fig17/libpq", Statistic::SampleMedian, 2.0, Unit::Count},
    // At least 0.6 x the floor's saves per second: at most 1 / 0.6 x its time.
    {"18", "8 savers at RTT 5 ms, time per save of all, vs the floor RTT + commit",
     "fig18/savetodb_per_save", "fig18/floor", Statistic::SampleMedian, 1.0 / 0.6},
    {"18 libpq", "8 pipelined libpq savers at RTT 5 ms, time per save, vs the floor",
     "fig18/libpq_per_save", "fig18/floor", Statistic::SampleMedian, std::nullopt},
    {"18 p50", "8 savers at RTT 5 ms, a save's latency, vs pipelined libpq by hand, p50",
     "fig18/savetodb_latency", "fig18/libpq_latency", Statistic::SampleMedian, std::nullopt},
    {"18 p99", "8 savers at RTT 5 ms, a save's latency, vs pipelined libpq by hand, p99",
     "fig18/savetodb_latency", "fig18/libpq_latency", Statistic::SampleP99, std::nullopt},
});

// A schema name of its own for each use in the run.
std::string NewSchema(const std::string& figure) {
    static int schemas = 0;
    return figure + "_" + std::to_string(++schemas);
}

void SmallSaveAtDistance(benchmark::State& state, int rttMs) {
    ServerConnection();  // started before the proxy points at its socket
    const tavlek::testing::DarkProxy proxy(ServerSocket(), std::chrono::microseconds(rttMs * 500));
    const std::string through = ServerConnectionThrough(proxy.Port());
    const std::string schema = NewSchema("fig16");
    const tavlek::testing::TempDir scratch(GetWorkspace().dataDir);
    const PelkoOrdreMap batch = MakeSampleBatch(1, kSmallOrders, kLinesPerOrder);
    const PelkoImport import = MakeSampleImport(1, 5);
    tavlek::DatabaseDirectoryOptions options;
    options.server = through;
    options.schema = "tavlek_" + schema;
    const auto dir = scratch.path() / "tavlek";
    tavlek::CreateDatabaseDirectory(dir, options);
    FacadeDatabase facade(dir);
    PgHandWrittenStore handWritten(through, "hand_" + schema);

    std::vector<double> facadeTimes, handWrittenTimes, facadeTrips, withIdTrips, handWrittenTrips;
    const auto facadeTrip = [](const auto& save, std::vector<double>* trips) {
        const auto before = tavlek::engine::pg::RoundTripsOfProcess();
        save();
        trips->push_back(static_cast<double>(tavlek::engine::pg::RoundTripsOfProcess() - before));
    };
    const auto saveFacade = [&] {
        facadeTrip([&] { Tavlek::SaveToDb(batch, import); }, &facadeTrips);
    };
    int ids = 0;
    const auto saveWithId = [&] {
        facadeTrip([&] { Tavlek::SaveToDb(batch, import, "terminal-1/" + std::to_string(++ids)); },
                   &withIdTrips);
    };
    const auto saveHandWritten = [&] {
        const long before = handWritten.RoundTrips();
        handWritten.SavePipelined(batch, import);
        handWrittenTrips.push_back(static_cast<double>(handWritten.RoundTrips() - before));
    };
    // One save of each before the timed ones: the statements' first use.
    saveFacade();
    saveWithId();
    saveHandWritten();
    facadeTrips.clear();
    withIdTrips.clear();
    handWrittenTrips.clear();
    RunInTurns(state,
               {TimedSide(saveFacade, &facadeTimes), TimedSide(saveHandWritten, &handWrittenTimes),
                [&] { return SecondsOf(saveWithId); }});
    const std::string rtt = std::to_string(rttMs);
    AddSamples("fig16/savetodb_" + rtt, facadeTimes);
    AddSamples("fig16/libpq_" + rtt, handWrittenTimes);
    AddSamples("fig17/savetodb", facadeTrips);
    AddSamples("fig17/savetodb_with_id", withIdTrips);
    AddSamples("fig17/libpq", handWrittenTrips);
}

// Runs kSavers savers (tavlek_pg_saver, one process each) with the
// arguments of each, started together; adds every save's latency to the
// samples `latency` and answers the time per save of all of them together.
double RunSavers(const std::vector<std::vector<std::string>>& arguments,
                 const std::string& latency) {
    const std::vector<std::vector<double>> saves = RunSaverProcesses(arguments);
    for (const std::vector<double>& seconds : saves) {
        AddSamples(latency, seconds);
    }
    return TimePerSave(saves);
}

void EightSaversAtDistance(benchmark::State& state) {
    ServerConnection();
    const tavlek::testing::DarkProxy proxy(ServerSocket(),
                                           std::chrono::microseconds(kLoadRttMs * 500));
    const std::string through = ServerConnectionThrough(proxy.Port());
    const std::string schema = NewSchema("fig18");
    const tavlek::testing::TempDir scratch(GetWorkspace().dataDir);
    const std::string seconds = std::to_string(kSaverSeconds);
    // One database on the server, a directory and a user id per order server.
    std::vector<std::vector<std::string>> facadeSavers, handWrittenSavers;
    for (int i = 0; i < kSavers; ++i) {
        tavlek::DatabaseDirectoryOptions options;
        options.server = through;
        options.schema = "tavlek_" + schema;
        options.attach = i > 0;
        options.userId = "ORDER" + std::to_string(i + 1);
        const auto dir = scratch.path() / ("order" + std::to_string(i + 1));
        tavlek::CreateDatabaseDirectory(dir, options);
        facadeSavers.push_back({"facade", dir.string(), seconds});
        handWrittenSavers.push_back({"libpq", through, "hand_" + schema, seconds});
    }
    // Near the server, on its socket: what one commit costs it. Its tables
    // are made before the savers' stores look for them.
    PgHandWrittenStore probe(ServerConnection(), "hand_" + schema);
    static int runs = 0;
    const bool facadeFirst = runs++ % 2 == 0;
    for (auto _ : state) {
        const std::function<void()> facade = [&] {
            AddSamples("fig18/savetodb_per_save",
                       {RunSavers(facadeSavers, "fig18/savetodb_latency")});
        };
        const std::function<void()> handWritten = [&] {
            AddSamples("fig18/libpq_per_save",
                       {RunSavers(handWrittenSavers, "fig18/libpq_latency")});
        };
        double elapsed = SecondsOf(facadeFirst ? facade : handWritten);
        elapsed += SecondsOf(facadeFirst ? handWritten : facade);
        std::vector<double> commits;
        for (int i = 0; i < 50; ++i) {
            commits.push_back(SecondsOf([&] { probe.CommitOneRow(); }));
        }
        std::nth_element(commits.begin(), commits.begin() + 25, commits.end());
        AddSamples("fig18/floor", {kLoadRttMs / 1000.0 + commits[25]});
        state.SetIterationTime(elapsed);
    }
}

BENCHMARK_CAPTURE(SmallSaveAtDistance, rtt_0ms, 0)
    ->Name("fig16/pg_save_10_orders_rtt_0ms")
    ->Iterations(200)
    ->Apply(OwnTimeInMilliseconds);
BENCHMARK_CAPTURE(SmallSaveAtDistance, rtt_1ms, 1)
    ->Name("fig16/pg_save_10_orders_rtt_1ms")
    ->Iterations(150)
    ->Apply(OwnTimeInMilliseconds);
BENCHMARK_CAPTURE(SmallSaveAtDistance, rtt_5ms, 5)
    ->Name("fig16/pg_save_10_orders_rtt_5ms")
    ->Iterations(80)
    ->Apply(OwnTimeInMilliseconds);
BENCHMARK(EightSaversAtDistance)
    ->Name("fig18/pg_8_savers_rtt_5ms")
    ->Iterations(1)
    ->Apply(OwnTimeInMilliseconds);

}  // namespace
}  // namespace bench
