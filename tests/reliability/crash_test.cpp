// A process that saves batches in a loop, each under its batch id, is killed
// with SIGKILL at random moments; after every kill the database must hold
// every batch the process reported as committed, each one whole, and nothing
// half-stored. Then the batch the kill cut off is sent again under its id,
// as a host that starts again does: afterwards every batch is stored exactly
// once, under its id. The kills go to a fresh database every ten.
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
// A killed saver's server session may hold the user id a moment longer.
constexpr int kRetrySessions = 250;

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
    int alreadyStored = 0;
    int storedTwice = 0;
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
        const BatchId cutOff{run, lastReported + 1};
        for (const auto& [id, count] : found) {
            ASSERT_EQ(count, 1) << BatchName(id) << " stored " << count << " times";
            if (id.run == run && !reported.contains(id)) {
                ASSERT_EQ(id, cutOff) << BatchName(id);
                ++storedUnreported;
            }
        }

        const SaveWithIdResult retry = SaveWithId(dir, cutOff, kRetrySessions);
        ASSERT_TRUE(retry.returned) << retry.failures;
        // A killed saver's server session may still commit after the read
        // above; the retry then waits for it and finds the batch stored.
        if (found.contains(cutOff) || !OnServer()) {
            EXPECT_EQ(retry.alreadyStored, found.contains(cutOff)) << BatchName(cutOff);
        }
        alreadyStored += retry.alreadyStored ? 1 : 0;
        reported.insert(cutOff);
        // The next kill's check above finds a retry that stored twice; the
        // ids are checked once a database has had its last kill.
        if (run % kKillsPerDatabase == kKillsPerDatabase - 1 || run == kills - 1) {
            const auto once = CheckStoredOnce(ReadStoredDatabase(dir), reported, &storedTwice);
            ASSERT_TRUE(once.empty()) << ::testing::PrintToString(once);
            batchesChecked += stored.imports.size();
            ordersChecked += stored.orderRecords;
            linesChecked += stored.itemRecords;
        }
    }
    std::printf(
        "kills survived %d (%d after commits), batches reported %zu, stored and checked whole "
        "%zu (%d committed just before a kill, before their report), orders %zu, lines %zu; "
        "retries under their ids %d, of them already stored %d, batches stored twice %d\n",
        kills, killsAfterCommits, batchesReported, batchesChecked, storedUnreported, ordersChecked,
        linesChecked, kills, alreadyStored, storedTwice);
    EXPECT_EQ(storedTwice, 0);
    EXPECT_GT(killsAfterCommits, kills / 2) << "too few kills landed while saving";
}

}  // namespace
}  // namespace reliability
