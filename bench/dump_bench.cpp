// Figures of `tavlek dump` and `tavlek check`, each run as a child process:
//
//  14  the peak resident memory of `tavlek dump --json` of a database of
//      10^6 lines (10^5 imports, one order with its customer and 10 lines
//      each), against the same dump of 10^3 lines: what the dump holds must
//      not grow with the database
//  15  `tavlek dump` and `tavlek check` of 10^5 lines on a PostgreSQL
//      server, against the same commands on the same rows in the embedded
//      database; the two take turns
//
// The dumps write to /dev/null, so that the disk does not time the output.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench_server.h"
#include "child_run.h"
#include "prefilled_database.h"
#include "report.h"
#include "tavlek/database_directory.h"
#include "temp_dir.h"
#include "turns.h"
#include "workspace.h"

namespace bench {
namespace {

constexpr int kLargeImports = 100000;
constexpr int kSmallImports = 100;
constexpr int kServerImports = 10000;
constexpr double kMiB = 1024.0 * 1024.0;

[[maybe_unused]] const bool kRegistered = RegisterFigures({
    {"14", "tavlek dump --json peak memory, 10^6 lines vs 10^3", "fig14/dump_json_large",
     "fig14/dump_json_small", Statistic::SampleMedian, 0.0, Unit::Bytes, 64.0 * kMiB},
    {"15 dump", "tavlek dump of 10^5 lines on PostgreSQL vs embedded", "fig15/dump_server",
     "fig15/dump_embedded", Statistic::SampleMedian, 1.5},
    {"15 check", "tavlek check of 10^5 lines on PostgreSQL vs embedded", "fig15/check_server",
     "fig15/check_embedded", Statistic::SampleMedian, 1.5},
});

const char* const kNoOutput = "/dev/null";

std::vector<std::string> Tool(const char* command, const std::filesystem::path& dir,
                              std::vector<std::string> options = {}) {
    std::vector<std::string> argv = {GetWorkspace().tool.string(), command, dir.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
}

void DumpMemory(benchmark::State& state) {
    const tavlek::testing::TempDir scratch(GetWorkspace().dataDir);
    const auto large = scratch.path() / "large";
    const auto small = scratch.path() / "small";
    CopyPrefilledDatabase(GetWorkspace().cacheDir, kLargeImports, large);
    CopyPrefilledDatabase(GetWorkspace().cacheDir, kSmallImports, small);
    const auto peak = [&](const std::filesystem::path& dir, const char* side) {
        const ChildRun run = RunChild(Tool("dump", dir, {"--json"}), kNoOutput);
        AddSamples(std::string("fig14/") + side, {run.peakBytes});
        return run.seconds;
    };
    RunInTurns(state, {[&] { return peak(large, "dump_json_large"); },
                       [&] { return peak(small, "dump_json_small"); }});
}

void ServerAgainstEmbedded(benchmark::State& state) {
    const tavlek::testing::TempDir scratch(GetWorkspace().dataDir);
    const auto embedded = scratch.path() / "embedded";
    CopyPrefilledDatabase(GetWorkspace().cacheDir, kServerImports, embedded);
    tavlek::DatabaseDirectoryOptions options;
    options.server = ServerConnection();
    static int schemas = 0;  // one a round, on the run's one server
    options.schema = "tavlek_fig15_" + std::to_string(++schemas);
    const auto server = scratch.path() / "server";
    tavlek::CreateDatabaseDirectory(server, options);
    FillPrefilledDatabase(server, kServerImports);
    const auto timed = [&](const char* command, const std::filesystem::path& dir,
                           const std::string& sample) {
        const ChildRun run = RunChild(Tool(command, dir), kNoOutput);
        AddSamples(sample, {run.seconds});
        return run.seconds;
    };
    RunInTurns(state, {[&] { return timed("dump", server, "fig15/dump_server"); },
                       [&] { return timed("dump", embedded, "fig15/dump_embedded"); },
                       [&] { return timed("check", server, "fig15/check_server"); },
                       [&] { return timed("check", embedded, "fig15/check_embedded"); }});
}

BENCHMARK(DumpMemory)->Name("fig14/dump_memory")->Iterations(1)->Apply(OwnTimeInMilliseconds);
BENCHMARK(ServerAgainstEmbedded)
    ->Name("fig15/server_dump_check")
    ->Iterations(2)
    ->Apply(OwnTimeInMilliseconds);

}  // namespace
}  // namespace bench
