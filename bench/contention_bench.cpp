// Figure 19: 16 processes saving small batches (10 x (1 + 10)) into one
// embedded database as fast as they can, each through a task of its own
// under a user id of its own (engine_saver.h). Were the write lock handed on
// in the order it was asked for, every save would wait for the 15 others
// once: its time would be 16 x the mean time between two saves of the run
// (the "fair" time; the whole run's time over its saves), whatever else
// happens. The figures set the saves' p99 and median against it, the
// fewest batches one saver stored against the most, and the mean time
// between saves against one saver's mean save alone on the same database
// (what the lock's hand-over costs or saves). The physical floor of each
// save is one fsync (the WAL's) under the write lock, which no ordering of
// the savers shortens.
//
// A run of 16 savers and a run of one saver take turns; every save's time
// is one sample of the first.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.h"
#include "encoded_batch.h"
#include "engine_saver.h"
#include "report.h"
#include "sample_batch.h"
#include "tavlek/database_directory.h"
#include "temp_dir.h"
#include "turns.h"
#include "workspace.h"

namespace bench {
namespace {

using tavlek::testing::ChildProcess;
using Clock = std::chrono::steady_clock;

constexpr int kSavers = 16;
constexpr std::chrono::milliseconds kManySaving{2000};
constexpr std::chrono::milliseconds kAloneSaving{1000};

[[maybe_unused]] const bool kRegistered = RegisterFigures({
    {"19", "16 savers on one embedded database: p99 save vs 16 x mean interval", "fig19/saves",
     "fig19/fair", Statistic::SampleP99, 1.5},
    {"19 p50", "16 savers on one embedded database: median save vs 16 x mean interval",
     "fig19/saves", "fig19/fair", Statistic::SampleMedian, std::nullopt},
    {"19 share", "16 savers on one embedded database: fewest batches of one saver vs most",
     "fig19/fewest", "fig19/most", Statistic::SampleMedian, std::nullopt, Unit::Count},
    {"19 rate", "16 savers on one embedded database: mean interval vs one saver alone",
     "fig19/interval", "fig19/alone", Statistic::SampleMedian, std::nullopt},
});

double Now() {
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// The body of one saver process: opens, saves once untimed, says "ready",
// waits for a line on its input, saves for `saving`, then prints the start
// of its first timed save and the end of its last (steady clock, shared by
// the machine's processes) and each save's seconds.
int SaveFor(const std::filesystem::path& dir, const std::string& userid, const EncodedBatch& batch,
            std::chrono::milliseconds saving) {
    try {
        EngineSaver saver(dir, userid);
        saver.Save(batch);
        std::printf("ready\n");
        std::fflush(stdout);
        char go;
        if (::read(0, &go, 1) != 1) {
            return 1;
        }
        std::vector<double> seconds;
        const double first = Now();
        const Clock::time_point end = Clock::now() + saving;
        double last = first;
        while (Clock::now() < end) {
            const double started = Now();
            saver.Save(batch);
            last = Now();
            seconds.push_back(last - started);
        }
        std::printf("%.9f %.9f\n", first, last);
        for (double s : seconds) {
            std::printf("%.9f\n", s);
        }
        std::fflush(stdout);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        std::fflush(stderr);
        return 1;
    }
}

struct SaverRun {
    double first = 0, last = 0;
    std::vector<double> seconds;
};

// Runs `savers` processes on dir at once; their runs.
std::vector<SaverRun> RunSavers(const std::filesystem::path& dir, int savers,
                                const EncodedBatch& batch, std::chrono::milliseconds saving) {
    tavlek::testing::ChildOptions options;
    options.inputPipe = true;
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (int i = 0; i < savers; ++i) {
        const std::string userid = "saver-" + std::to_string(i);
        children.push_back(std::make_unique<ChildProcess>(
            [&, userid] { return SaveFor(dir, userid, batch, saving); }, options));
    }
    for (auto& child : children) {
        if (!child->WaitForLine("ready")) {
            child->Wait();
            throw std::runtime_error("a saver did not start: " + child->err());
        }
    }
    for (auto& child : children) {
        child->Write("g");
    }
    std::vector<SaverRun> runs;
    for (auto& child : children) {
        const int status = child->Wait();
        if (tavlek::testing::ExitCode(status) != 0) {
            throw std::runtime_error("a saver failed: " + child->err());
        }
        std::vector<std::string> lines = child->OutLines();
        SaverRun run;
        std::istringstream(lines.at(1)) >> run.first >> run.last;
        for (size_t i = 2; i < lines.size(); ++i) {
            run.seconds.push_back(std::stod(lines[i]));
        }
        runs.push_back(std::move(run));
    }
    return runs;
}

// The whole run's time over its saves.
double MeanInterval(const std::vector<SaverRun>& runs) {
    double first = runs[0].first, last = runs[0].last;
    size_t saves = 0;
    for (const SaverRun& run : runs) {
        first = std::min(first, run.first);
        last = std::max(last, run.last);
        saves += run.seconds.size();
    }
    return (last - first) / static_cast<double>(saves);
}

void ManySavers(benchmark::State& state) {
    const tavlek::testing::TempDir scratch(GetWorkspace().dataDir);
    const std::filesystem::path dir = scratch.path() / "tavlek";
    tavlek::CreateDatabaseDirectory(dir);
    EncodedBatch batch;
    EncodeBatch(MakeSampleBatch(1, kSmallOrders, kLinesPerOrder), MakeSampleImport(1, 5), &batch);
    RunInTurns(state, {[&] {
                           const auto runs = RunSavers(dir, kSavers, batch, kManySaving);
                           std::vector<double> all;
                           double fewest = 1e18, most = 0;
                           for (const SaverRun& run : runs) {
                               all.insert(all.end(), run.seconds.begin(), run.seconds.end());
                               fewest = std::min(fewest, static_cast<double>(run.seconds.size()));
                               most = std::max(most, static_cast<double>(run.seconds.size()));
                           }
                           const double interval = MeanInterval(runs);
                           AddSamples("fig19/saves", all);
                           AddSamples("fig19/fair", {kSavers * interval});
                           AddSamples("fig19/interval", {interval});
                           AddSamples("fig19/fewest", {fewest});
                           AddSamples("fig19/most", {most});
                           return std::chrono::duration<double>(kManySaving).count();
                       },
                       [&] {
                           AddSamples("fig19/alone",
                                      {MeanInterval(RunSavers(dir, 1, batch, kAloneSaving))});
                           return std::chrono::duration<double>(kAloneSaving).count();
                       }});
}

BENCHMARK(ManySavers)->Name("fig19/sixteen_savers")->Iterations(1)->Apply(OwnTimeInMilliseconds);

}  // namespace
}  // namespace bench
