// Figure 19: 16 processes saving small batches (10 x (1 + 10)) into one
// embedded database as fast as they can (saver_processes.h), each through a
// task of its own under a user id of its own (engine_saver.h). Were the
// write lock handed on in the order it was asked for, every save would wait
// for the 15 others once: its time would be 16 x the time per save of all
// the savers together (the "fair" time), whatever else happens. The figures
// set each round's p99 (the median of the rounds') and the median of all
// saves against it, the fewest batches one saver stored against the most,
// and the time per save of all against one saver's alone on the same
// database (what the lock's hand-over costs). The physical floor of each
// save is one fsync (the WAL's) under the write lock, which no ordering of
// the savers shortens.
//
// A run of 16 savers and a run of one saver take turns; every save's time
// is one sample of the first.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "report.h"
#include "saver_processes.h"
#include "tavlek/database_directory.h"
#include "temp_dir.h"
#include "turns.h"
#include "workspace.h"

namespace bench {
namespace {

constexpr int kSavers = 16;
constexpr double kManySeconds = 2.0;
constexpr double kAloneSeconds = 1.0;

[[maybe_unused]] const bool kRegistered = RegisterFigures({
    {"19", "16 savers on one embedded database: p99 save vs 16 x time per save", "fig19/p99",
     "fig19/fair", Statistic::SampleMedian, 1.5},
    {"19 p50", "16 savers on one embedded database: median save vs 16 x time per save",
     "fig19/saves", "fig19/fair", Statistic::SampleMedian, std::nullopt},
    {"19 share", "16 savers on one embedded database: fewest batches of one saver vs most",
     "fig19/fewest", "fig19/most", Statistic::SampleMedian, std::nullopt, Unit::Count},
    {"19 rate", "16 savers on one embedded database: time per save vs one saver alone",
     "fig19/interval", "fig19/alone", Statistic::SampleMedian, std::nullopt},
});

// The 99th percentile of the values (the value at its rank).
double P99(std::vector<double> values) {
    const auto rank = values.begin() + static_cast<std::ptrdiff_t>(0.99 * (values.size() - 1));
    std::nth_element(values.begin(), rank, values.end());
    return *rank;
}

// The arguments of `savers` savers of the engine on dir, for `saving`.
std::vector<std::vector<std::string>> EngineSavers(const std::filesystem::path& dir, int savers,
                                                   double saving) {
    std::vector<std::vector<std::string>> arguments;
    for (int i = 0; i < savers; ++i) {
        arguments.push_back(
            {"engine", dir.string(), "saver-" + std::to_string(i), std::to_string(saving)});
    }
    return arguments;
}

void ManySavers(benchmark::State& state) {
    const tavlek::testing::TempDir scratch(GetWorkspace().dataDir);
    const std::filesystem::path dir = scratch.path() / "tavlek";
    tavlek::CreateDatabaseDirectory(dir);
    const auto many = EngineSavers(dir, kSavers, kManySeconds);
    const auto alone = EngineSavers(dir, 1, kAloneSeconds);
    RunInTurns(state, {[&] {
                           const auto saves = RunSaverProcesses(many);
                           std::vector<double> all;
                           double fewest = 1e18, most = 0;
                           for (const std::vector<double>& seconds : saves) {
                               all.insert(all.end(), seconds.begin(), seconds.end());
                               fewest = std::min(fewest, static_cast<double>(seconds.size()));
                               most = std::max(most, static_cast<double>(seconds.size()));
                           }
                           const double interval = TimePerSave(saves);
                           // The round's p99 against the round's fair time.
                           AddSamples("fig19/saves", all);
                           AddSamples("fig19/p99", {P99(all)});
                           AddSamples("fig19/fair", {kSavers * interval});
                           AddSamples("fig19/interval", {interval});
                           AddSamples("fig19/fewest", {fewest});
                           AddSamples("fig19/most", {most});
                           return kManySeconds;
                       },
                       [&] {
                           AddSamples("fig19/alone", {TimePerSave(RunSaverProcesses(alone))});
                           return kAloneSeconds;
                       }});
}

BENCHMARK(ManySavers)->Name("fig19/sixteen_savers")->Iterations(1)->Apply(OwnTimeInMilliseconds);

}  // namespace
}  // namespace bench
