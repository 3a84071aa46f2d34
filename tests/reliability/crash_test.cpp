// A process that saves batches in a loop is killed with SIGKILL at random
// moments; after every kill the database must hold every batch the process
// reported as committed, each one whole, and nothing half-stored. The kills
// go to a fresh database every ten.
//
// TAVLEK_CRASH_KILLS sets the number of kills (default 30) and
// TAVLEK_CRASH_SEED the random seed (printed, so that a failing run can be
// repeated).
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "child_process.h"
#include "reliability_paths.h"
#include "stored_database.h"
#include "tavlek/database_directory.h"
#include "temp_dir.h"
#include "test_server.h"

using namespace tavlek::testing;

namespace reliability {
namespace {

constexpr int kKillsPerDatabase = 10;

int EnvInt(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value ? std::atoi(value) : fallback;
}

TEST(CrashTest, KilledSaverLosesNoCommittedBatchAndLeavesNoneHalfStored) {
    const int kills = EnvInt("TAVLEK_CRASH_KILLS", 30);
    const unsigned seed = static_cast<unsigned>(
        EnvInt("TAVLEK_CRASH_SEED", static_cast<int>(std::random_device{}() & 0x7fffffff)));
    std::printf("kills %d, seed %u\n", kills, seed);
    std::mt19937 random(seed);
    // Most kills land while batches are being saved; some during start-up.
    std::uniform_int_distribution<int> delayMs(0, 400);

    TempDir temp;
    std::filesystem::path dir;
    std::set<BatchId> reported;
    std::size_t batchesReported = 0;
    std::size_t batchesChecked = 0;
    std::size_t ordersChecked = 0;
    std::size_t linesChecked = 0;
    int killsAfterCommits = 0;
    int storedUnreported = 0;
    for (int run = 0; run < kills; ++run) {
        SCOPED_TRACE("run " + std::to_string(run) + ", seed " + std::to_string(seed));
        // Each check reads the whole database; a fresh one every so many
        // kills keeps a long stress run from growing quadratically.
        if (run % kKillsPerDatabase == 0) {
            dir = temp.path() / ("db" + std::to_string(run / kKillsPerDatabase));
            tavlek::CreateDatabaseDirectory(dir, tavlek::testing::OnTestBackend());
            reported.clear();
        }
        ChildProcess child({kDriver, "save", dir.string(), std::to_string(run)});
        const bool ended =
            child.ReadUntil(Clock::now() + std::chrono::milliseconds(delayMs(random)));
        ASSERT_FALSE(ended) << "the saver ended by itself:\n" << child.out() << child.err();
        child.Kill(SIGKILL);
        const int status = child.Wait();
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << DescribeStatus(status) << "\n"
            << child.out() << child.err();

        int lastReported = -1;
        for (const std::string& line : child.OutLines()) {
            ASSERT_TRUE(line == "opened" || line.starts_with("committed ")) << line << "\n"
                                                                            << child.err();
            if (line.starts_with("committed ")) {
                const auto id = ParseBatchName(line.substr(10));
                ASSERT_TRUE(id && id->run == run && id->number == lastReported + 1) << line;
                lastReported = id->number;
                reported.insert(*id);
                ++batchesReported;
            }
        }
        if (lastReported >= 0) {
            ++killsAfterCommits;
        }

        const RunResult check = RunProgram({kTool, "check", dir.string()});
        ASSERT_EQ(ExitCode(check.status), 0) << DescribeStatus(check.status) << "\n"
                                             << check.out << check.err;
        ASSERT_EQ(check.out, "ok\n");

        std::map<BatchId, int> found;
        const auto stored = ReadStoredDatabase(dir);
        const auto problems = CheckStoredBatches(stored, &found);
        ASSERT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
        for (const BatchId& id : reported) {
            ASSERT_EQ(found.count(id), 1u) << BatchName(id) << " was reported but is missing";
        }
        // A batch of this run stored but not reported was committed just
        // before the kill, before its line was written: at most one, the next.
        for (const auto& [id, count] : found) {
            ASSERT_EQ(count, 1) << BatchName(id) << " stored " << count << " times";
            if (id.run == run && !reported.contains(id)) {
                ASSERT_EQ(id.number, lastReported + 1) << BatchName(id);
                ++storedUnreported;
            }
        }
        if (run % kKillsPerDatabase == kKillsPerDatabase - 1 || run == kills - 1) {
            batchesChecked += stored.imports.size();
            ordersChecked += stored.orderRecords;
            linesChecked += stored.itemRecords;
        }
    }
    std::printf(
        "kills survived %d (%d after commits), batches reported %zu, stored and checked whole "
        "%zu (%d committed just before a kill, before their report), orders %zu, lines %zu\n",
        kills, killsAfterCommits, batchesReported, batchesChecked, storedUnreported, ordersChecked,
        linesChecked);
    EXPECT_GT(killsAfterCommits, kills / 2) << "too few kills landed while saving";
}

}  // namespace
}  // namespace reliability
