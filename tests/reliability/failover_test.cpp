// A database on a primary server with a synchronous standby, reached by a
// connection string that names both (the one that takes writes serves): the
// primary is stopped at once while a process saves, and the standby is
// promoted in its place.
#include <signal.h>

#include <algorithm>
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
#include "tavlek/dblink.h"
#include "tavlek/engine.h"
#include "temp_dir.h"
#include "test_server.h"

namespace reliability {
namespace {

using namespace tavlek::testing;

// Waits on the server end within 10 s (the save's question about a lost
// commit among them), so that the promotion comes within the bound.
constexpr char kServerTimeoutMs[] = "10000";

class FailoverTest : public ::testing::Test {
  protected:
    FailoverTest() : dir(temp.path() / "db") {
        ::setenv("TAVLEK_SERVER_TIMEOUT_MS", kServerTimeoutMs, 1);
        tavlek::DatabaseDirectoryOptions options;
        options.server = ConnectionToWritable({&primary, &standby});
        tavlek::CreateDatabaseDirectory(dir, options);
    }
    ~FailoverTest() override { ::unsetenv("TAVLEK_SERVER_TIMEOUT_MS"); }

    PrivateCluster primary;
    PrivateCluster standby{StandbyOf{primary}};
    TempDir temp;
    const std::filesystem::path dir;
};

// Three times, the primary is stopped with pg_ctl stop -m immediate while a
// process saves batch after batch under their ids, and the standby is
// promoted (the old primary then becomes its standby). Every save that
// returned is on the new primary. The save under way fails by the failure
// path, or, where its commit was cut off and the new primary has the batch,
// returns and the saver saves on there until it is killed; the batch after
// the last one reported, sent again under its id as a host does (a session
// of its own: OpenDB, SaveToDb, CloseDB), is then stored exactly once, by
// the first OpenDB after the promotion. The new primary then holds the user
// id: a second holder gets -921.
TEST_F(FailoverTest, APromotedStandbyHasEverySavedBatchAndTheRetryStoresTheCutOneOnce) {
    constexpr int kFailovers = 3;
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delayMs(100, 400);
    std::set<BatchId> reported;
    int storedUnreported = 0, savedOn = 0, unknown = 0, storedTwice = 0;
    std::chrono::steady_clock::duration slowestRetry{};
    PrivateCluster* clusters[] = {&primary, &standby};
    for (int run = 0; run < kFailovers; ++run) {
        SCOPED_TRACE("failover " + std::to_string(run));
        PrivateCluster& from = *clusters[run % 2];
        PrivateCluster& to = *clusters[(run + 1) % 2];
        ChildProcess child({kDriver, "save", dir.string(), std::to_string(run)});
        ASSERT_TRUE(child.WaitForLine("opened")) << child.out() << child.err();
        child.ReadUntil(Clock::now() + std::chrono::milliseconds(delayMs(random)));
        from.Crash();
        to.Promote();
        // A saver whose commit was cut off asks the new primary, which
        // confirms it, and saves on there: it is stopped after a while.
        if (child.ReadUntil(Clock::now() + std::chrono::seconds(2))) {
            const int status = child.Wait();
            EXPECT_EQ(ExitCode(status), 1) << DescribeStatus(status) << "\n" << child.err();
            EXPECT_NE(child.err().find("Tavlek: Lagring til databasen avbrutt pga. feil. (res = "),
                      std::string::npos)
                << child.err();
            unknown +=
                child.err().find("whether the batch is stored is unknown") != std::string::npos;
        } else {
            child.Kill(SIGKILL);
            child.Wait();
            ++savedOn;
        }

        std::string stray;
        const std::vector<BatchId> saved = CommittedBatches(child.OutLines(), run, &stray);
        ASSERT_TRUE(stray.empty()) << stray;
        const int lastReported = saved.empty() ? -1 : saved.back().number;
        reported.insert(saved.begin(), saved.end());
        ASSERT_GE(lastReported, 0) << "no batch was saved before the stop";
        std::map<BatchId, int> found;
        const auto problems = CheckStoredBatches(ReadStoredDatabase(dir), &found);
        ASSERT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
        for (const BatchId& id : reported) {
            EXPECT_EQ(found.count(id), 1u) << BatchName(id) << " was reported but is missing";
        }
        // Only the batch whose save was cut off may be there unreported.
        const BatchId raised{run, lastReported + 1};
        for (const auto& [id, count] : found) {
            EXPECT_TRUE(reported.contains(id) || id == raised) << BatchName(id);
        }
        storedUnreported += found.contains(raised);

        const auto start = std::chrono::steady_clock::now();
        const SaveWithIdResult retry = SaveWithId(dir, raised);
        slowestRetry = std::max(slowestRetry, std::chrono::steady_clock::now() - start);
        ASSERT_TRUE(retry.returned) << retry.failures;
        EXPECT_EQ(retry.alreadyStored, found.contains(raised));
        reported.insert(raised);
        const auto once = CheckStoredOnce(ReadStoredDatabase(dir), reported, &storedTwice);
        EXPECT_TRUE(once.empty()) << ::testing::PrintToString(once);
        from.BecomeStandbyOf(to);
    }
    // Far more than a connect to the new primary takes: it did not wait for
    // the old one.
    EXPECT_LT(slowestRetry, std::chrono::seconds(10));
    EXPECT_EQ(storedTwice, 0);

    ASSERT_EQ(TavlekDBLink::Tavlek::OpenDB(tavlek::text::Utf8ToUtf16(dir.string())), 0);
    const RunResult second = RunProgram({kDriver, "save", dir.string(), "99"});
    TavlekDBLink::Tavlek::CloseDB();
    EXPECT_EQ(ExitCode(second.status), 3) << DescribeStatus(second.status) << second.err;
    EXPECT_EQ(second.out, "open failed " + std::to_string(S_USERIDHELD) + "\n");
    std::printf(
        "failovers %d, batches stored %zu, savers that saved on on the new primary %d, cut saves "
        "stored though unreported %d, outcomes unknown %d, stored twice %d, slowest first save "
        "after a promotion %lld ms\n",
        kFailovers, reported.size(), savedOn, storedUnreported, unknown, storedTwice,
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(slowestRetry).count()));
}

}  // namespace
}  // namespace reliability
