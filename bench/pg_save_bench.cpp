// Figures of Tavlek::SaveToDb with the database on a PostgreSQL server, a
// cluster the run starts for itself (fsync and synchronous_commit on, on a
// Unix socket of its own), against the same records saved by hand with
// libpq into a hand-written schema on the same server
// (pg_hand_written_store.h):
//
//  11  a batch of 1000 orders (customer, 10 lines each)
//  12  a batch of 10 orders (customer, 10 lines each), median, and the same
//      save naming its batch by an id (a new one each time) against it
//  13  round trips to the server per save of figure 11's batch, and of
//      figure 12's with a batch id and without
//
// The sides take turns (see turns.h); every save's time is one sample. The
// floor of either side is one WAL flush per commit and, for the small save,
// its round trips.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "bench_server.h"
#include "facade_database.h"
#include "pg/connection.h"
#include "pg_hand_written_store.h"
#include "report.h"
#include "sample_batch.h"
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

[[maybe_unused]] const bool kRegistered = RegisterFigures({
    {"11", "SaveToDb 1000 x (1 + 10) on PostgreSQL vs libpq by hand", "fig11/savetodb",
     "fig11/libpq", Statistic::SampleMedian, 1.25},
    {"12", "SaveToDb 10 x (1 + 10) on PostgreSQL vs libpq by hand, median", "fig12/savetodb",
     "fig12/libpq", Statistic::SampleMedian, 1.25},
    {"12 id", "SaveToDb 10 x (1 + 10) on PostgreSQL with a batch id vs without",
     "fig12/savetodb_with_id", "fig12/savetodb", Statistic::SampleMedian, 1.05},
    {"13", "round trips per save of fig 11, vs libpq by hand", "fig13/savetodb", "fig13/libpq",
     Statistic::SampleMedian, std::nullopt, Unit::Count},
    {"13 id", "round trips per save of fig 12, with a batch id vs without",
     "fig13/small_savetodb_with_id", "fig13/small_savetodb", Statistic::SampleMedian, std::nullopt,
     Unit::Count},
});

void SaveOnServer(benchmark::State& state, int orders, const std::string& figure) {
    static int schemas = 0;
    const std::string schema = figure + "_" + std::to_string(++schemas);
    const tavlek::testing::TempDir scratch(GetWorkspace().dataDir);
    const PelkoOrdreMap batch = MakeSampleBatch(1, orders, kLinesPerOrder);
    const PelkoImport import = MakeSampleImport(1, 5);
    tavlek::DatabaseDirectoryOptions options;
    options.server = ServerConnection();
    options.schema = "tavlek_" + schema;
    const auto dir = scratch.path() / "tavlek";
    tavlek::CreateDatabaseDirectory(dir, options);
    FacadeDatabase facade(dir);
    PgHandWrittenStore handWritten(ServerConnection(), "hand_" + schema);

    std::vector<double> facadeTimes, handWrittenTimes, facadeTrips, handWrittenTrips, withIdTimes,
        withIdTrips;
    const auto saveFacade = [&] {
        const auto before = tavlek::engine::pg::RoundTripsOfProcess();
        Tavlek::SaveToDb(batch, import);
        facadeTrips.push_back(
            static_cast<double>(tavlek::engine::pg::RoundTripsOfProcess() - before));
    };
    int ids = 0;
    const auto saveWithId = [&] {
        const auto before = tavlek::engine::pg::RoundTripsOfProcess();
        Tavlek::SaveToDb(batch, import, "terminal-1/" + std::to_string(++ids));
        withIdTrips.push_back(
            static_cast<double>(tavlek::engine::pg::RoundTripsOfProcess() - before));
    };
    const bool small = figure == "fig12";
    const auto saveHandWritten = [&] {
        const long before = handWritten.RoundTrips();
        handWritten.Save(batch, import);
        handWrittenTrips.push_back(static_cast<double>(handWritten.RoundTrips() - before));
    };
    // One save of each before the timed ones: the statements' first use,
    // whose preparing round trips are not a save's.
    saveFacade();
    saveHandWritten();
    facadeTrips.clear();
    handWrittenTrips.clear();
    std::vector<std::function<double()>> turns = {TimedSide(saveFacade, &facadeTimes),
                                                  TimedSide(saveHandWritten, &handWrittenTimes)};
    if (small) {
        saveWithId();
        withIdTrips.clear();
        turns.push_back(TimedSide(saveWithId, &withIdTimes));
    }
    RunInTurns(state, turns);
    AddSamples(figure + "/savetodb", facadeTimes);
    AddSamples(figure + "/libpq", handWrittenTimes);
    if (small) {
        AddSamples(figure + "/savetodb_with_id", withIdTimes);
        AddSamples("fig13/small_savetodb", facadeTrips);
        AddSamples("fig13/small_savetodb_with_id", withIdTrips);
    }
    if (figure == "fig11") {
        AddSamples("fig13/savetodb", facadeTrips);
        AddSamples("fig13/libpq", handWrittenTrips);
    }
}

void LargeBatchOnServer(benchmark::State& state) {
    SaveOnServer(state, kLargeOrders, "fig11");
}

void SmallBatchOnServer(benchmark::State& state) {
    SaveOnServer(state, kSmallOrders, "fig12");
}

BENCHMARK(LargeBatchOnServer)
    ->Name("fig11/pg_save_1000_orders")
    ->Iterations(8)
    ->Apply(OwnTimeInMilliseconds);
BENCHMARK(SmallBatchOnServer)
    ->Name("fig12/pg_save_10_orders")
    ->Iterations(200)
    ->Apply(OwnTimeInMilliseconds);

}  // namespace
}  // namespace bench
