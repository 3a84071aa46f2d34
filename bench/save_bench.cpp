// Figures of Tavlek::SaveToDb on the real engine with durable commits, each
// side on a database of its own that the run's saves fill:
//
//   1  a batch of 1000 orders (customer, 10 lines each): SaveToDb against the
//      hand-written schema converting the same order objects and storing
//      their records; against the same schema storing records converted
//      before the timing (the storage alone, "plain"); and against the same
//      rows written by hand into the engine's own tables
//   2  a batch of 10 orders (customer, 10 lines each): the same, many times,
//      and beside them the floor of any durable commit: one page written in
//      place and synced, and the same save naming its batch by an id (into
//      the same database, a new id each time)
//   3  the batch of figure 1 saved into a database holding 10^6 lines against
//      the same save into one holding 10^3, both prefilled the same way
//   8  bytes sent to the disk per record byte stored, by the saves of figures
//      1 and 2 (closing the database counted with them)
//   9  the fsyncs per save of figures 1 and 2 (closing counted likewise)
//  10  the database file per order line stored, after figure 1's saves
//
// Every timed save runs on SQLite's own VFS; figures 8 to 10 come from runs
// of their own that repeat the saves of figures 1 and 2 on the counting VFS.
// The timed sides take turns (see turns.h); every save's time is one sample.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "encoded_batch.h"
#include "facade_database.h"
#include "hand_written_store.h"
#include "io_counters.h"
#include "prefilled_database.h"
#include "raw_store.h"
#include "report.h"
#include "sample_batch.h"
#include "tavlek/dblink.h"
#include "tavlek/directory_layout.h"
#include "temp_dir.h"
#include "turns.h"
#include "workspace.h"

namespace bench {
namespace {

using TavlekDBLink::PelkoImport;
using TavlekDBLink::PelkoOrdreMap;
using TavlekDBLink::Tavlek;

constexpr int kGrownImports = 100000;  // 10^6 lines
constexpr int kSmallImports = 100;     // 10^3 lines

// Saves per round after the first, untimed one of each side: the timed runs
// and the counting runs make as many.
constexpr int kLargeSaves = 8;
constexpr int kSmallSaves = 200;

[[maybe_unused]] const bool kRegistered = RegisterFigures({
    {"1", "SaveToDb 1000 x (1 + 10) vs hand-written schema", "fig1/savetodb", "fig1/hand_written",
     Statistic::SampleMedian, 1.15},
    {"1 plain", "SaveToDb 1000 x (1 + 10) vs hand-written, records encoded before", "fig1/savetodb",
     "fig1/hand_written_storage", Statistic::SampleMedian, 1.1},
    {"1 raw", "SaveToDb 1000 x (1 + 10) vs its own tables by hand", "fig1/savetodb",
     "fig1/engine_tables", Statistic::SampleMedian, std::nullopt},
    {"2", "SaveToDb 10 x (1 + 10) vs hand-written schema, median", "fig2/savetodb",
     "fig2/hand_written", Statistic::SampleMedian, 1.15},
    {"2 p99", "SaveToDb 10 x (1 + 10) vs hand-written schema, p99", "fig2/savetodb",
     "fig2/hand_written", Statistic::SampleP99, std::nullopt},
    {"2 plain", "SaveToDb 10 x (1 + 10) vs hand-written, records encoded before", "fig2/savetodb",
     "fig2/hand_written_storage", Statistic::SampleMedian, 1.1},
    {"2 raw", "SaveToDb 10 x (1 + 10) vs its own tables by hand", "fig2/savetodb",
     "fig2/engine_tables", Statistic::SampleMedian, std::nullopt},
    {"2 floor", "SaveToDb 10 x (1 + 10) vs one 4 KiB write + fdatasync", "fig2/savetodb",
     "fig2/sync_floor", Statistic::SampleMedian, std::nullopt},
    {"2 id", "SaveToDb 10 x (1 + 10) with a batch id vs without", "fig2/savetodb_with_id",
     "fig2/savetodb", Statistic::SampleMedian, 1.05},
    {"3", "SaveToDb 1000 x (1 + 10) on 10^6 lines stored vs on 10^3", "fig3/savetodb_1e6",
     "fig3/savetodb_1e3", Statistic::SampleMedian, 1.1},
    {"8", "bytes written per record byte, fig 1 vs hand-written", "fig8/large_savetodb",
     "fig8/large_hand_written", Statistic::SampleMedian, 1.1, Unit::Count},
    {"8 small", "bytes written per record byte, fig 2 vs hand-written", "fig8/small_savetodb",
     "fig8/small_hand_written", Statistic::SampleMedian, 1.1, Unit::Count},
    {"9", "fsyncs per save, fig 1 vs hand-written", "fig9/large_savetodb",
     "fig9/large_hand_written", Statistic::SampleMedian, std::nullopt, Unit::Count},
    {"9 small", "fsyncs per save, fig 2 vs hand-written", "fig9/small_savetodb",
     "fig9/small_hand_written", Statistic::SampleMedian, std::nullopt, Unit::Count},
    {"10", "database file per line stored, fig 1 vs hand-written", "fig10/savetodb",
     "fig10/hand_written", Statistic::SampleMedian, std::nullopt, Unit::Bytes},
});

std::uintmax_t FilesSize(const std::filesystem::path& path) {
    if (std::filesystem::is_regular_file(path)) {
        return std::filesystem::file_size(path);
    }
    std::uintmax_t size = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
        if (entry.is_regular_file()) {
            size += entry.file_size();
        }
    }
    return size;
}

// The physical floor of a durable commit: one page written in place and
// made durable with fdatasync, in the directory of the databases.
class SyncFloor {
  public:
    explicit SyncFloor(const std::filesystem::path& path)
        : m_Descriptor(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {
        if (m_Descriptor < 0) {
            throw std::runtime_error("cannot make " + path.string());
        }
        Commit();  // the page exists before the timed commits
    }
    ~SyncFloor() { close(m_Descriptor); }
    SyncFloor(const SyncFloor&) = delete;
    SyncFloor& operator=(const SyncFloor&) = delete;

    void Commit() {
        m_Page[0] = static_cast<char>(m_Page[0] + 1);
        if (pwrite(m_Descriptor, m_Page, sizeof m_Page, 0) != static_cast<ssize_t>(sizeof m_Page) ||
            fdatasync(m_Descriptor) != 0) {
            throw std::runtime_error("the write or fdatasync of the sync floor failed");
        }
    }

  private:
    int m_Descriptor;
    char m_Page[4096] = {};
};

// The batch of a save figure and the scratch directory of its databases.
struct SaveFixture {
    explicit SaveFixture(int orders)
        : scratch(GetWorkspace().dataDir),
          batch(MakeSampleBatch(1, orders, kLinesPerOrder)),
          import(MakeSampleImport(1, 5)) {}

    void SaveToDb() const { Tavlek::SaveToDb(batch, import); }

    const tavlek::testing::TempDir scratch;
    const PelkoOrdreMap batch;
    const PelkoImport import;
};

// Figures 1 and 2: the facade's save against the hand-written schema (with
// the conversion and without), the engine's own tables and, for the small
// batch, the sync floor and the save with a batch id, all on SQLite's own VFS.
void TimeSaves(benchmark::State& state, int orders, const std::string& figure, bool small) {
    const SaveFixture fixture(orders);
    const std::filesystem::path& dir = fixture.scratch.path();
    EncodedBatch encoded, reencoded;
    EncodeBatch(fixture.batch, fixture.import, &encoded);
    const FacadeDatabase facade(dir / "tavlek");
    HandWrittenStore handWritten(dir / "hand-written.sqlite");
    HandWrittenStore storage(dir / "hand-written-storage.sqlite");
    RawStore engineTables(dir / "engine-tables");
    std::optional<SyncFloor> floor;

    struct Side {
        std::string sample;
        std::function<void()> save;
        std::vector<double> times;
    };
    std::vector<Side> sides = {
        {"savetodb", [&] { fixture.SaveToDb(); }, {}},
        {"hand_written",
         [&] {
             EncodeBatch(fixture.batch, fixture.import, &reencoded);
             handWritten.Save(reencoded);
         },
         {}},
        {"hand_written_storage", [&] { storage.Save(encoded); }, {}},
        {"engine_tables", [&] { engineTables.Save(encoded); }, {}},
    };
    int ids = 0;
    if (small) {
        floor.emplace(dir / "sync-floor");
        sides.push_back({"sync_floor", [&] { floor->Commit(); }, {}});
        sides.push_back({"savetodb_with_id",
                         [&] {
                             Tavlek::SaveToDb(fixture.batch, fixture.import,
                                              "terminal-1/" + std::to_string(++ids));
                         },
                         {}});
    }
    // One save of each before the timed ones: the files' first pages, the
    // statements' first use.
    std::vector<std::function<double()>> turns;
    for (Side& side : sides) {
        side.save();
        turns.push_back([&side] {
            const double seconds = SecondsOf(side.save);
            side.times.push_back(seconds);
            return seconds;
        });
    }
    RunInTurns(state, turns);
    for (const Side& side : sides) {
        AddSamples(figure + "/" + side.sample, side.times);
    }
}

void LargeBatch(benchmark::State& state) {
    TimeSaves(state, kLargeOrders, "fig1", false);
}

void SmallBatch(benchmark::State& state) {
    TimeSaves(state, kSmallOrders, "fig2", true);
}

// Figures 8, 9 and 10: the saves of figure 1 or 2 by the facade and the
// hand-written schema, as many as there are timed, each side counted alone,
// with the closing of its database, where a checkpoint may fall.
void CountSaves(benchmark::State& state, int orders, const std::string& traffic) {
    const SaveFixture fixture(orders);
    const auto facadeDir = fixture.scratch.path() / "tavlek";
    const auto handWrittenFile = fixture.scratch.path() / "hand-written.sqlite";
    const SyncCounting counting;
    std::optional<FacadeDatabase> facade(std::in_place, facadeDir);
    std::optional<HandWrittenStore> handWritten(std::in_place, handWrittenFile);

    IoCount facadeIo, handWrittenIo;
    const auto counted = [](IoCount& io, auto action) {
        const IoCount before = IoCount::Now();
        action();
        io += IoCount::Now() - before;
    };
    const auto saveFacade = [&] { fixture.SaveToDb(); };
    EncodedBatch encoded;
    const auto saveHandWritten = [&] {
        EncodeBatch(fixture.batch, fixture.import, &encoded);
        handWritten->Save(encoded);
    };
    counted(facadeIo, saveFacade);
    counted(handWrittenIo, saveHandWritten);
    for (auto _ : state) {
        counted(facadeIo, saveFacade);
        counted(handWrittenIo, saveHandWritten);
    }
    counted(facadeIo, [&] { facade.reset(); });
    counted(handWrittenIo, [&] { handWritten.reset(); });
    const auto saves = static_cast<double>(state.iterations() + 1);

    const double recordBytes = RecordBytes(orders, kLinesPerOrder) * saves;
    AddSamples("fig8/" + traffic + "_savetodb",
               {static_cast<double>(facadeIo.bytes) / recordBytes});
    AddSamples("fig8/" + traffic + "_hand_written",
               {static_cast<double>(handWrittenIo.bytes) / recordBytes});
    AddSamples("fig9/" + traffic + "_savetodb", {static_cast<double>(facadeIo.syncs) / saves});
    AddSamples("fig9/" + traffic + "_hand_written",
               {static_cast<double>(handWrittenIo.syncs) / saves});
    if (traffic == "large") {
        const double lines = saves * orders * kLinesPerOrder;
        AddSamples("fig10/savetodb",
                   {static_cast<double>(FilesSize(facadeDir / tavlek::directory::kDataDirectory)) /
                    lines});
        AddSamples("fig10/hand_written", {static_cast<double>(FilesSize(handWrittenFile)) / lines});
    }
}

void LargeBatchTraffic(benchmark::State& state) {
    CountSaves(state, kLargeOrders, "large");
}

void SmallBatchTraffic(benchmark::State& state) {
    CountSaves(state, kSmallOrders, "small");
}

// Figure 3: both databases are opened just before their save and closed after
// it (the facade holds one open database), so both start alike. The small one
// is copied afresh for every save, so that it keeps holding 10^3 lines; the
// grown one gains 1 % per save.
void GrownDatabase(benchmark::State& state) {
    const tavlek::testing::TempDir scratch(GetWorkspace().dataDir);
    const PelkoOrdreMap batch = MakeSampleBatch(1, kLargeOrders, kLinesPerOrder);
    const auto save = [&](const std::filesystem::path& dir, int imports, const char* sample) {
        FacadeDatabase database(dir);
        const PelkoImport import = MiddleImport(imports);
        const double seconds = SecondsOf([&] { Tavlek::SaveToDb(batch, import); });
        AddSamples(sample, {seconds});
        return seconds;
    };
    const auto grown = scratch.path() / "grown";
    const auto small = scratch.path() / "small";
    CopyPrefilledDatabase(GetWorkspace().cacheDir, kGrownImports, grown);
    RunInTurns(state, {[&] { return save(grown, kGrownImports, "fig3/savetodb_1e6"); },
                       [&] {
                           std::filesystem::remove_all(small);
                           CopyPrefilledDatabase(GetWorkspace().cacheDir, kSmallImports, small);
                           return save(small, kSmallImports, "fig3/savetodb_1e3");
                       }});
}

BENCHMARK(LargeBatch)
    ->Name("fig1/save_1000_orders")
    ->Iterations(kLargeSaves)
    ->Apply(OwnTimeInMilliseconds);
BENCHMARK(SmallBatch)
    ->Name("fig2/save_10_orders")
    ->Iterations(kSmallSaves)
    ->Apply(OwnTimeInMilliseconds);
BENCHMARK(GrownDatabase)->Name("fig3/grown_database")->Iterations(6)->Apply(OwnTimeInMilliseconds);
BENCHMARK(LargeBatchTraffic)
    ->Name("fig8/count_1000_orders")
    ->Iterations(kLargeSaves)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(SmallBatchTraffic)
    ->Name("fig8/count_10_orders")
    ->Iterations(kSmallSaves)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench
