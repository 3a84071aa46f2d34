// Figures 1 to 3: Tavlek::SaveToDb on the real engine with durable commits.
//
// Each benchmark times two saves per iteration, one of each side, and takes
// turns at which goes first, so that a slow spell of the machine or of the
// disk falls on both sides alike. Every single save's time is kept as a sample.
//
//   1  a batch of 1000 orders (customer, 10 lines each): SaveToDb against the
//      raw SQLite store of the same rows
//   2  a batch of 10 orders with 5 lines each: the same pair, many times
//   3  the batch of figure 1 saved into a database that holds 10^5 imports,
//      against the same save into a database just made (empty)
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "facade_database.h"
#include "prefilled_database.h"
#include "raw_store.h"
#include "report.h"
#include "sample_batch.h"
#include "tavlek/dblink.h"
#include "workspace.h"

namespace bench {
namespace {

using TavlekDBLink::PelkoImport;
using TavlekDBLink::PelkoOrdreMap;
using TavlekDBLink::Tavlek;

constexpr int kLargeOrders = 1000;
constexpr int kLargeLines = 10;
constexpr int kSmallOrders = 10;
constexpr int kSmallLines = 5;

template <typename Action>
double SecondsOf(Action action) {
    const auto started = std::chrono::steady_clock::now();
    action();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// A scratch directory for one run of a benchmark, removed afterwards.
class ScratchDir {
  public:
    explicit ScratchDir(const std::string& name) {
        static int runs = 0;
        m_Path = GetWorkspace().dataDir / (name + "-" + std::to_string(++runs));
        std::filesystem::remove_all(m_Path);
        std::filesystem::create_directories(m_Path);
    }
    ~ScratchDir() { std::filesystem::remove_all(m_Path); }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return m_Path; }

  private:
    std::filesystem::path m_Path;
};

// Times `first` and `second` of each iteration in turns, keeps their samples
// under the two names and reports the pair's time as the iteration's.
template <typename Subject, typename Baseline>
void RunPairs(benchmark::State& state, const std::string& subjectName, Subject subject,
              const std::string& baselineName, Baseline baseline) {
    std::vector<double> subjectTimes, baselineTimes;
    bool subjectFirst = true;
    for (auto _ : state) {
        double subjectTime = 0, baselineTime = 0;
        if (subjectFirst) {
            subjectTime = subject();
            baselineTime = baseline();
        } else {
            baselineTime = baseline();
            subjectTime = subject();
        }
        subjectFirst = !subjectFirst;
        subjectTimes.push_back(subjectTime);
        baselineTimes.push_back(baselineTime);
        state.SetIterationTime(subjectTime + baselineTime);
    }
    AddSamples(subjectName, subjectTimes);
    AddSamples(baselineName, baselineTimes);
}

// Figures 1 and 2: the facade's save against the raw store, each on a
// database of its own that the run's saves fill.
void SaveAgainstRawSqlite(benchmark::State& state, int orders, int lines,
                          const std::string& subjectName, const std::string& baselineName) {
    const ScratchDir scratch("save");
    const PelkoOrdreMap batch = MakeSampleBatch(1, orders, lines);
    const PelkoImport import = MakeSampleImport(1, 5);
    const RawBatch rawBatch = ToRawBatch(batch, import);
    FacadeDatabase database(scratch.path() / "tavlek");
    RawStore raw(scratch.path() / "raw.sqlite");
    // One save of each before the timed ones: the files' first pages, the
    // statements' first use.
    Tavlek::SaveToDb(batch, import);
    raw.Save(rawBatch);
    RunPairs(
        state, subjectName, [&] { return SecondsOf([&] { Tavlek::SaveToDb(batch, import); }); },
        baselineName, [&] { return SecondsOf([&] { raw.Save(rawBatch); }); });
}

void LargeBatch(benchmark::State& state) {
    SaveAgainstRawSqlite(state, kLargeOrders, kLargeLines, "fig1/savetodb", "fig1/raw_sqlite");
}

void SmallBatch(benchmark::State& state) {
    SaveAgainstRawSqlite(state, kSmallOrders, kSmallLines, "fig2/savetodb", "fig2/raw_sqlite");
}

// Figure 3: both databases are opened just before their save and closed after
// it (the facade holds one open database), so both start alike.
void FullDatabase(benchmark::State& state) {
    const ScratchDir scratch("full");
    const auto full = scratch.path() / "full";
    CopyPrefilledDatabase(GetWorkspace().cacheDir, full);
    const PelkoOrdreMap batch = MakeSampleBatch(1, kLargeOrders, kLargeLines);
    const PelkoImport import = MakeSampleImport(kPrefilledMiddleIdKode, kPrefilledMiddleType);
    int emptyDatabases = 0;
    RunPairs(
        state, "fig3/savetodb_full",
        [&] {
            FacadeDatabase database(full);
            return SecondsOf([&] { Tavlek::SaveToDb(batch, import); });
        },
        "fig3/savetodb_empty",
        [&] {
            const auto empty = scratch.path() / ("empty-" + std::to_string(++emptyDatabases));
            double seconds = 0;
            {
                FacadeDatabase database(empty);
                seconds = SecondsOf([&] { Tavlek::SaveToDb(batch, import); });
            }
            std::filesystem::remove_all(empty);
            return seconds;
        });
}

BENCHMARK(LargeBatch)
    ->Name("fig1/savetodb_vs_raw_sqlite")
    ->UseManualTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(SmallBatch)
    ->Name("fig2/savetodb_vs_raw_sqlite")
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(FullDatabase)
    ->Name("fig3/full_vs_empty_database")
    ->UseManualTime()
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench
