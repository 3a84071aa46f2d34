// Several processes saving into one database at once, and a save that meets
// a write lock held past the engine's wait bound.
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "reliability_paths.h"
#include "stored_database.h"
#include "tavlek/database_directory.h"
#include "tavlek/dblink.h"
#include "tavlek/logging.h"
#include "tavlek/text.h"
#include "temp_dir.h"
#include "test_batch.h"
#include "test_server.h"

namespace reliability {
namespace {

using namespace TavlekDBLink;
using namespace tavlek::testing;

// Starts processes that save batches batches each, run by run (see cycle in
// reliability_driver), process i through dirs[i % dirs.size()].
std::vector<std::unique_ptr<ChildProcess>> StartSavers(
    const std::vector<std::filesystem::path>& dirs, int processes, int batches) {
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (int run = 0; run < processes; ++run) {
        children.push_back(std::make_unique<ChildProcess>(
            std::vector<std::string>{kDriver, "cycle", dirs[run % dirs.size()].string(),
                                     std::to_string(run), std::to_string(batches)}));
    }
    return children;
}

std::vector<std::unique_ptr<ChildProcess>> StartSavers(const std::filesystem::path& dir,
                                                       int processes, int batches) {
    return StartSavers(std::vector<std::filesystem::path>{dir}, processes, batches);
}

// The directories through which count machines reach one database: on a
// server, one directory each, all naming one schema; else one directory.
std::vector<std::filesystem::path> MachineDirectories(const std::filesystem::path& parent,
                                                      int count) {
    std::vector<std::filesystem::path> dirs{parent / "db0"};
    tavlek::DatabaseDirectoryOptions options = tavlek::testing::OnTestBackend();
    tavlek::CreateDatabaseDirectory(dirs[0], options);
    if (!tavlek::testing::OnServer()) {
        return dirs;
    }
    options.attach = true;
    for (int i = 1; i < count; ++i) {
        dirs.push_back(parent / ("db" + std::to_string(i)));
        tavlek::CreateDatabaseDirectory(dirs.back(), options);
    }
    return dirs;
}

// Eight processes save 25 batches each of one IdKode and Type. The facade's
// user id "PelkoServer" is fixed and the engine answers -921 while another
// live process holds it, so at most one process has the database open
// through the facade at a time: each driver loops OpenDB (retried on -921
// with a short sleep, bounded), SaveToDb, CloseDB. Every save must succeed
// and the running numbers must come out 0 to 199, each once. On a server
// each process comes through a database directory of its own, as from eight
// machines.
TEST(ConcurrencyTest, EightProcessesSaveTwoHundredBatchesWithDistinctRunningNumbers) {
    constexpr int kProcesses = 8;
    constexpr int kBatches = 25;
    TempDir temp;
    const std::vector<std::filesystem::path> dirs = MachineDirectories(temp.path(), kProcesses);
    const auto& dir = dirs[0];

    const auto children = StartSavers(dirs, kProcesses, kBatches);
    for (int run = 0; run < kProcesses; ++run) {
        ChildProcess& child = *children[run];
        const int status = child.Wait();
        EXPECT_EQ(ExitCode(status), 0)
            << "process " << run << ": " << DescribeStatus(status) << "\n"
            << child.out() << child.err();
        EXPECT_EQ(child.OutLines().size(), static_cast<std::size_t>(kBatches)) << child.out();
    }

    std::map<BatchId, int> found;
    const auto stored = ReadStoredDatabase(dir);
    const auto problems = CheckStoredBatches(stored, &found);
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
    ASSERT_EQ(stored.imports.size(), static_cast<std::size_t>(kProcesses * kBatches));
    std::set<int> runningNumbers;
    for (const StoredImport& import : stored.imports) {
        runningNumbers.insert(import.import.lopenr);
    }
    EXPECT_EQ(runningNumbers.size(), 200u);
    EXPECT_EQ(*runningNumbers.begin(), 0);
    EXPECT_EQ(*runningNumbers.rbegin(), 199);
    for (int run = 0; run < kProcesses; ++run) {
        for (int number = 0; number < kBatches; ++number) {
            EXPECT_EQ((found[BatchId{run, number}]), 1) << BatchName({run, number});
        }
    }
    const RunResult check = RunProgram({kTool, "check", dir.string()});
    EXPECT_EQ(ExitCode(check.status), 0) << check.out << check.err;
}

// check and dump while four processes keep saving: each must read one
// committed state. A check that read each part at another moment would find
// records stored after it counted their owners; a dump would show a batch
// short of orders or lines, or a gap in the running numbers.
TEST(ConcurrencyTest, CheckAndDumpReadOneCommittedStateWhileImportsRun) {
    constexpr int kProcesses = 4;
    constexpr int kBatches = 40;
    constexpr int kRounds = 15;
    TempDir temp;
    const auto dir = temp.path() / "db";
    tavlek::CreateDatabaseDirectory(dir, tavlek::testing::OnTestBackend());

    const auto children = StartSavers(dir, kProcesses, kBatches);
    std::set<std::size_t> importCounts;
    for (int round = 0; round < kRounds; ++round) {
        const RunResult check = RunProgram({kTool, "check", dir.string()});
        EXPECT_EQ(ExitCode(check.status), 0) << check.out << check.err;
        EXPECT_EQ(check.out, "ok\n");

        const RunResult dump = RunProgram({kTool, "dump", dir.string(), "--json"});
        ASSERT_EQ(ExitCode(dump.status), 0) << dump.err;
        const auto imports = nlohmann::json::parse(dump.out)["imports"];
        importCounts.insert(imports.size());
        for (std::size_t i = 0; i < imports.size(); ++i) {
            const auto& import = imports[i];
            EXPECT_EQ(import["lopenr"], i);
            const auto id = ParseBatchName(import["merknad"].get<std::string>());
            ASSERT_TRUE(id) << import["merknad"];
            const TestBatch batch = MakeBatch(*id);
            ASSERT_EQ(import["orders"].size(), batch.expected.size()) << BatchName(*id);
            for (std::size_t o = 0; o < batch.expected.size(); ++o) {
                EXPECT_EQ(import["orders"][o]["items"].size(), batch.expected[o].items.size())
                    << BatchName(*id) << " order " << o;
            }
        }
    }
    for (const auto& child : children) {
        const int status = child->Wait();
        EXPECT_EQ(ExitCode(status), 0) << DescribeStatus(status) << child->err();
    }
    // The reads overlapped the saves: they saw the database grow.
    EXPECT_GT(importCounts.size(), 2u);
}

class RecordingWriter : public Logging::ILogWriter {
  public:
    void WriteToLog(const std::u16string& msg) override {
        lines.push_back(tavlek::text::Utf16ToUtf8(msg));
    }
    std::vector<std::string> lines;
};

bool AnyEndsWith(const std::vector<std::string>& lines, const std::string& end) {
    for (const std::string& line : lines) {
        if (line.ends_with(end)) {
            return true;
        }
    }
    return false;
}

// An engine task of another process, under a user id of its own, holds the
// write lock past the wait bound: the save fails by its status path with the
// lock-timeout status and stores nothing; once the holder ends, the same save
// succeeds.
TEST(ConcurrencyTest, SaveMeetingAHeldWriteLockTimesOutStoresNothingAndSucceedsLater) {
    TempDir temp;
    const auto dir = temp.path() / "db";
    tavlek::CreateDatabaseDirectory(dir, tavlek::testing::OnTestBackend());
    ::setenv("TAVLEK_LOCK_TIMEOUT_MS", "300", 1);

    ChildOptions options;
    options.inputPipe = true;
    ChildProcess holder({kDriver, "hold", dir.string()}, options);
    ASSERT_TRUE(holder.WaitForLine("holding")) << holder.out() << holder.err();

    Logging::Logger logger;
    auto recording = std::make_shared<RecordingWriter>();
    logger.AddLogWriter(recording, Logging::Logger::LogLevelDebug);
    Tavlek::SetLogger(&logger);
    const auto dirText = tavlek::text::Utf8ToUtf16(dir.string());
    ASSERT_EQ(Tavlek::OpenDB(dirText), 0);

    const auto batch = MakeBatch({0, 1});
    const auto start = Clock::now();
    EXPECT_THROW(Tavlek::SaveToDb(batch.orders, batch.import), TavlekDbLinkSaveException);
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    EXPECT_LT(waited, std::chrono::seconds(5));
    EXPECT_TRUE(AnyEndsWith(recording->lines,
                            "Tavlek: Lagring til databasen avbrutt pga. feil. (res = -101)."))
        << ::testing::PrintToString(recording->lines);
    EXPECT_TRUE(ReadStoredDatabase(dir).imports.empty());

    holder.CloseInput();
    const int status = holder.Wait();
    ASSERT_EQ(ExitCode(status), 0) << DescribeStatus(status) << holder.err();
    EXPECT_EQ(holder.OutLines().back(), "released");

    recording->lines.clear();
    Tavlek::SaveToDb(batch.orders, batch.import);
    EXPECT_TRUE(AnyEndsWith(recording->lines, "Tavlek: Lagring til databasen fullf\u00F8rt."))
        << ::testing::PrintToString(recording->lines);
    Tavlek::CloseDB();
    Tavlek::SetLogger(nullptr);

    const auto stored = ReadStoredDatabase(dir);
    EXPECT_TRUE(CheckStoredBatches(stored).empty());
    ASSERT_EQ(stored.imports.size(), 1u);
    EXPECT_EQ(stored.imports[0].import.lopenr, 0);
    ::unsetenv("TAVLEK_LOCK_TIMEOUT_MS");
}

}  // namespace
}  // namespace reliability
