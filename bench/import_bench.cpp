// Figures of the tavlek tool as a whole process, each run as a child:
//
//   6  the peak resident memory of `tavlek import` storing 10^5 order lines,
//      against the size of the batch file
//   7  `tavlek import` of a batch of 1000 orders x 10 lines into a database
//      directory, against hand_written_import storing the same batch file in
//      the hand-written schema; the two take turns, each into its own
//      database that the run's imports fill
//   8  the bytes each of the two sends to the disk per record byte
//   9  the fsyncs of each import (under strace, in a run of its own)
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "batch_file.h"
#include "child_run.h"
#include "report.h"
#include "sample_batch.h"
#include "tavlek/database_directory.h"
#include "temp_dir.h"
#include "turns.h"
#include "workspace.h"

namespace bench {
namespace {

constexpr int kMemoryOrders = 10000;
constexpr int kMemoryLines = 10;
constexpr int kImportOrders = 1000;
constexpr int kImportLines = 10;

[[maybe_unused]] const bool kRegistered = RegisterFigures({
    {"6", "tavlek import peak memory, 10^5 lines, vs batch file size", "fig6/import_peak_rss",
     "fig6/batch_file_size", Statistic::SampleMedian, 2.0, Unit::Bytes, 10.0 * 1024 * 1024},
    {"7", "tavlek import 1000 x 10, whole process, vs hand-written", "fig7/tavlek_import",
     "fig7/hand_written_import", Statistic::SampleMedian, 1.5},
    {"8 import", "bytes written per record byte, fig 7's processes", "fig8/tavlek_import",
     "fig8/hand_written_import", Statistic::SampleMedian, std::nullopt, Unit::Count},
    {"9 import", "fsyncs per import, fig 7's processes (strace)", "fig9/tavlek_import",
     "fig9/hand_written_import", Statistic::SampleMedian, std::nullopt, Unit::Count},
});

void ImportMemory(benchmark::State& state) {
    const tavlek::testing::TempDir scratch(GetWorkspace().dataDir);
    const auto batchFile = scratch.path() / "batch.json";
    WriteBatchFile(batchFile, 1, kMemoryOrders, kMemoryLines);
    const double fileSize = static_cast<double>(std::filesystem::file_size(batchFile));
    int databases = 0;
    for (auto _ : state) {
        const auto database = scratch.path() / ("db-" + std::to_string(++databases));
        tavlek::CreateDatabaseDirectory(database);
        const ChildRun run = RunChild(
            {GetWorkspace().tool.string(), "import", database.string(), batchFile.string()},
            scratch.path() / "import.out");
        state.SetIterationTime(run.seconds);
        AddSamples("fig6/import_peak_rss", {run.peakBytes});
        AddSamples("fig6/batch_file_size", {fileSize});
        std::filesystem::remove_all(database);
    }
}

void ImportProcess(benchmark::State& state) {
    const tavlek::testing::TempDir scratch(GetWorkspace().dataDir);
    const auto batchFile = scratch.path() / "batch.json";
    WriteBatchFile(batchFile, 1, kImportOrders, kImportLines);
    const auto directory = scratch.path() / "tavlek";
    tavlek::CreateDatabaseDirectory(directory);
    const auto output = scratch.path() / "import.out";
    const std::vector<std::string> tavlekImport = {GetWorkspace().tool.string(), "import",
                                                   directory.string(), batchFile.string()};
    const std::vector<std::string> handWrittenImport = {
        GetWorkspace().handWrittenImport.string(),
        (scratch.path() / "hand-written.sqlite").string(), batchFile.string()};
    const double recordBytes = RecordBytes(kImportOrders, kImportLines);

    // One import of each before the timed ones: the files' first pages.
    RunChild(tavlekImport, output);
    RunChild(handWrittenImport, output);
    const auto timed = [&](const std::vector<std::string>& argv, const char* side) {
        const ChildRun run = RunChild(argv, output);
        AddSamples(std::string("fig7/") + side, {run.seconds});
        AddSamples(std::string("fig8/") + side, {run.writtenBytes / recordBytes});
        return run.seconds;
    };
    RunInTurns(state, {[&] { return timed(tavlekImport, "tavlek_import"); },
                       [&] { return timed(handWrittenImport, "hand_written_import"); }});

    const auto syncs = [&](const std::vector<std::string>& argv, const char* side) {
        if (const auto count = CountChildSyncs(argv, output)) {
            AddSamples(std::string("fig9/") + side, {static_cast<double>(*count)});
        }
    };
    syncs(tavlekImport, "tavlek_import");
    syncs(handWrittenImport, "hand_written_import");
}

BENCHMARK(ImportMemory)->Name("fig6/import_memory")->Iterations(1)->Apply(OwnTimeInMilliseconds);
BENCHMARK(ImportProcess)->Name("fig7/import_process")->Iterations(6)->Apply(OwnTimeInMilliseconds);

}  // namespace
}  // namespace bench
