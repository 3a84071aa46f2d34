// Saves on a server whose answer to the commit is lost: the proxy cuts the
// connection as the server answers COMMIT, the server ends the session while
// it commits, or the server stops while it commits. The save asks the server
// on a new connection and reports what it learns: confirmed, failed, or
// unknown; a retry with the batch's id then stores every batch exactly once.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "batch.h"
#include "dark_proxy.h"
#include "recording_log.h"
#include "stored_database.h"
#include "tavlek/database_directory.h"
#include "tavlek/dblink.h"
#include "tavlek/schema.h"
#include "temp_dir.h"
#include "test_batch.h"
#include "test_server.h"

namespace {

using namespace TavlekDBLink;
using reliability::ReadStoredDatabase;
using tavlek::test::LogLine;
using tavlek::test::RecordingLog;
using tavlek::testing::TempDir;

constexpr char kConfirmed[] =
    "Tavlek: the answer to the commit was lost with the connection to the database server; the "
    "server, asked again, confirmed that the batch is stored.";
constexpr char kUnknown[] =
    "Tavlek: whether the batch is stored is unknown: the answer to the commit was lost with the "
    "connection to the database server, and no server answered in time. Only a retry with the "
    "batch's id is safe.";

// Every commit of an import sleeps a second in the server before it commits
// (a deferred trigger), so that a test can act while it is under way.
const std::string kImportTable = "r" + std::to_string(PELKOIMPORT);
const char kSlowFunction[] =
    "CREATE FUNCTION slow_commit() RETURNS trigger LANGUAGE plpgsql AS "
    "$$BEGIN PERFORM pg_sleep(1); RETURN NULL; END$$";
const std::string kSlowTrigger = "CREATE CONSTRAINT TRIGGER slow_commit AFTER INSERT ON " +
                                 kImportTable +
                                 " DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION "
                                 "slow_commit()";

// Waits until a session of the test's saver (named by its application name)
// sleeps in its commit, then ends it (or, with terminate false, returns).
// The 60 s loop only proves that it did not hang.
std::string WhenACommitSleeps(const std::string& saver, bool terminate) {
    return std::string(
               "DO $$DECLARE n int; BEGIN FOR i IN 1..6000 LOOP "
               "PERFORM pg_stat_clear_snapshot(); SELECT count(") +
           (terminate ? "pg_terminate_backend(pid)" : "*") +
           ") INTO n FROM pg_stat_activity WHERE wait_event = 'PgSleep' "
           "AND application_name = '" +
           saver +
           "'; IF n > 0 THEN RETURN; END IF; "
           "PERFORM pg_sleep(0.01); END LOOP; RAISE EXCEPTION 'no commit slept'; END$$";
}

// Waits on the server are bounded at 1.5 s (the lock timeout and its margin
// are no longer).
class CommitInDoubtTest : public ::testing::Test {
  protected:
    CommitInDoubtTest() {
        ::setenv("TAVLEK_SERVER_TIMEOUT_MS", "1500", 1);
        ::setenv("TAVLEK_LOCK_TIMEOUT_MS", "500", 1);
    }
    ~CommitInDoubtTest() override {
        Tavlek::CloseDB();
        if (!m_Schema.empty()) {
            tavlek::testing::DropSchema(m_Schema);
        }
        ::unsetenv("TAVLEK_SERVER_TIMEOUT_MS");
        ::unsetenv("TAVLEK_LOCK_TIMEOUT_MS");
    }

    // Makes the database directory on the server of connection, and opens
    // it; its sessions are named by the schema (their application name), so
    // that the test ends only its own, whatever other tests run at once.
    void MakeAndOpen(const std::string& connection, const std::string& schema) {
        tavlek::DatabaseDirectoryOptions options;
        options.server = connection + " application_name=" + schema;
        options.schema = schema;
        tavlek::CreateDatabaseDirectory(m_Dir, options);
        ASSERT_EQ(Open(), 0);
    }
    std::int32_t Open() { return Tavlek::OpenDB(tavlek::text::Utf8ToUtf16(m_Dir.string())); }

    bool Logged(const std::string& line) const {
        for (const LogLine& logged : m_Log.Lines()) {
            if (logged.msg == line) {
                return true;
            }
        }
        return false;
    }
    std::size_t StoredImports() const { return ReadStoredDatabase(m_Dir).imports.size(); }

    TempDir m_Temp;
    const std::filesystem::path m_Dir = m_Temp.path() / "db";
    std::string m_Schema;  // on the test cluster
    RecordingLog m_Log;
    const tavlek::test::WorkedRoad m_Road;
};

TEST_F(CommitInDoubtTest, ACommitWhoseAnswerIsCutIsConfirmedOnANewConnection) {
    tavlek::testing::DarkProxy proxy(tavlek::testing::ServerSocket());
    m_Schema = tavlek::testing::NewSchemaName();
    MakeAndOpen(tavlek::testing::ServerConnectionThrough(proxy.Port()), m_Schema);
    proxy.CutAtCommitAnswer();
    const SaveOutcome saved = Tavlek::SaveToDb(m_Road.Map(), m_Road.import, "cut");
    EXPECT_EQ(proxy.Cuts(), 1);
    EXPECT_FALSE(saved.AlreadyStored);
    EXPECT_TRUE(Logged(kConfirmed));

    // The new connection serves on: the batch sent again stores nothing,
    // and another batch stores.
    EXPECT_TRUE(Tavlek::SaveToDb(m_Road.Map(), m_Road.import, "cut").AlreadyStored);
    Tavlek::SaveToDb(m_Road.Map(), m_Road.import);
    EXPECT_EQ(StoredImports(), 2u);
}

// The path goes dark while the server commits: the answer never comes, and
// neither does a new connection within the bound, so the save raises with
// the outcome unknown. The batch was committed: the retry with its id,
// once the path is back, stores nothing more.
TEST_F(CommitInDoubtTest, APathThatGoesDarkWhileTheServerCommitsLeavesTheOutcomeUnknown) {
    tavlek::testing::DarkProxy proxy(tavlek::testing::ServerSocket());
    m_Schema = tavlek::testing::NewSchemaName();
    MakeAndOpen(tavlek::testing::ServerConnectionThrough(proxy.Port()), m_Schema);
    ASSERT_EQ(tavlek::testing::ServerSql(m_Schema, kSlowFunction), "");
    ASSERT_EQ(tavlek::testing::ServerSql(m_Schema, kSlowTrigger), "");
    std::thread cutter([&] {
        tavlek::testing::ServerSql(m_Schema, WhenACommitSleeps(m_Schema, false));
        proxy.GoDark();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(Tavlek::SaveToDb(m_Road.Map(), m_Road.import, "dark"), TavlekDbLinkSaveException);
    const auto waited = std::chrono::steady_clock::now() - start;
    cutter.join();
    EXPECT_TRUE(Logged(kUnknown));
    // Far more than the bounds (1.5 s for the answer, then 1.5 s and one
    // connect timeout of 2 s for the question): it did not hang.
    EXPECT_LT(waited, std::chrono::seconds(60));
    std::printf("dark while committing to the failure: %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));

    proxy.Resume();
    Tavlek::CloseDB();
    ASSERT_EQ(Open(), 0);
    EXPECT_TRUE(Tavlek::SaveToDb(m_Road.Map(), m_Road.import, "dark").AlreadyStored);
    EXPECT_EQ(StoredImports(), 1u);
}

TEST_F(CommitInDoubtTest, ASessionEndedWhileItCommitsFailsTheSaveAndTheRetryStoresOnce) {
    m_Schema = tavlek::testing::NewSchemaName();
    MakeAndOpen(tavlek::testing::ServerConnection(), m_Schema);
    ASSERT_EQ(tavlek::testing::ServerSql(m_Schema, kSlowFunction), "");
    ASSERT_EQ(tavlek::testing::ServerSql(m_Schema, kSlowTrigger), "");
    std::string ended;
    std::thread terminator(
        [&] { ended = tavlek::testing::ServerSql(m_Schema, WhenACommitSleeps(m_Schema, true)); });
    EXPECT_THROW(Tavlek::SaveToDb(m_Road.Map(), m_Road.import, "ended"), TavlekDbLinkSaveException);
    terminator.join();
    ASSERT_EQ(ended, "");
    EXPECT_TRUE(Logged("Tavlek: Lagring til databasen avbrutt pga. feil. (res = -110)."));
    EXPECT_EQ(StoredImports(), 0u);

    // The server said the transaction did not commit: the retry stores it.
    EXPECT_FALSE(Tavlek::SaveToDb(m_Road.Map(), m_Road.import, "ended").AlreadyStored);
    EXPECT_TRUE(Tavlek::SaveToDb(m_Road.Map(), m_Road.import, "ended").AlreadyStored);
    EXPECT_EQ(StoredImports(), 1u);
}

TEST_F(CommitInDoubtTest, AServerStoppedWhileItCommitsLeavesTheOutcomeUnknownUntilTheRetry) {
    tavlek::testing::PrivateCluster cluster;
    MakeAndOpen(cluster.Connection(), "tavlek");
    ASSERT_EQ(tavlek::testing::ServerSql("tavlek", kSlowFunction, cluster.Connection()), "");
    ASSERT_EQ(tavlek::testing::ServerSql("tavlek", kSlowTrigger, cluster.Connection()), "");
    std::thread stopper([&] {
        tavlek::testing::ServerSql("tavlek", WhenACommitSleeps("tavlek", false),
                                   cluster.Connection());
        cluster.Crash();
    });
    EXPECT_THROW(Tavlek::SaveToDb(m_Road.Map(), m_Road.import, "stopped"),
                 TavlekDbLinkSaveException);
    stopper.join();
    EXPECT_TRUE(Logged(kUnknown));

    // A host retries with the id once the server is back, as often as it
    // takes: the batch is then stored once, whatever the first commit did.
    cluster.Resume();
    Tavlek::CloseDB();
    ASSERT_EQ(Open(), 0);
    Tavlek::SaveToDb(m_Road.Map(), m_Road.import, "stopped");
    EXPECT_TRUE(Tavlek::SaveToDb(m_Road.Map(), m_Road.import, "stopped").AlreadyStored);
    EXPECT_EQ(StoredImports(), 1u);
}

// Sessions ended at random moments of saves, the commit among them: every
// save that raised is retried with its id (after reopening, as a host
// would) until it returns, and then every batch is stored exactly once.
// TAVLEK_DOUBT_TRIALS sets the number of saves (default 30).
TEST_F(CommitInDoubtTest, SessionsEndedAtRandomMomentsStoreEveryBatchOnceWhenRetriedWithItsId) {
    m_Schema = tavlek::testing::NewSchemaName();
    MakeAndOpen(tavlek::testing::ServerConnection(), m_Schema);
    const char* setting = std::getenv("TAVLEK_DOUBT_TRIALS");
    const int trials = setting != nullptr && *setting != '\0' ? std::atoi(setting) : 30;
    const unsigned seed = std::random_device()();
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    int returned = 0, raised = 0, retries = 0, alreadyStored = 0;
    for (int n = 0; n < trials; ++n) {
        const reliability::BatchId batchId{1, n, 20};
        const reliability::TestBatch batch = reliability::MakeBatch(batchId);
        const std::string id = reliability::BatchName(batchId);
        // Waits for the saver's session (the one not idle: the user id's
        // session is), then ends it after a random pause of up to 6 ms;
        // gives up after 20000 looks.
        const std::string pause = std::to_string((random() % 6000) / 1e6);
        const std::string endSaver =
            "DO $$DECLARE n int; BEGIN FOR i IN 1..20000 LOOP PERFORM pg_stat_clear_snapshot(); "
            "SELECT count(*) INTO n FROM pg_stat_activity WHERE application_name = '" +
            m_Schema +
            "' "
            "AND state <> 'idle' AND pid <> pg_backend_pid(); IF n > 0 THEN PERFORM pg_sleep(" +
            pause +
            "); PERFORM pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
            "application_name = '" +
            m_Schema +
            "' AND state <> 'idle' AND pid <> pg_backend_pid(); "
            "RETURN; END IF; END LOOP; END$$";
        std::thread killer([&] { tavlek::testing::ServerSql(m_Schema, endSaver); });
        // Time for the killer to connect and look (it only makes the trial count).
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        bool stored = false;
        try {
            Tavlek::SaveToDb(batch.orders, batch.import, id);
            stored = true;
            ++returned;
        } catch (const TavlekDbLinkSaveException&) {
            ++raised;
        }
        killer.join();
        for (int attempt = 0; !stored; ++attempt) {
            ASSERT_LT(attempt, 20) << id << " was never stored";
            Tavlek::CloseDB();
            if (Open() != 0) {
                continue;
            }
            try {
                alreadyStored += Tavlek::SaveToDb(batch.orders, batch.import, id).AlreadyStored;
                stored = true;
                ++retries;
            } catch (const TavlekDbLinkSaveException&) {
            }
        }
    }
    int confirmed = 0;
    for (const LogLine& line : m_Log.Lines()) {
        confirmed += line.msg == kConfirmed;
    }
    std::map<reliability::BatchId, int> found;
    const auto problems = reliability::CheckStoredBatches(ReadStoredDatabase(m_Dir), &found);
    int twice = 0;
    for (const auto& [batchId, count] : found) {
        twice += count > 1;
    }
    std::printf(
        "%d saves: %d returned (%d of them confirmed after reconnecting), %d raised; "
        "%d retries returned, %d of them already stored; %d stored twice\n",
        trials, returned, confirmed, raised, retries, alreadyStored, twice);
    EXPECT_EQ(found.size(), static_cast<std::size_t>(trials));
    EXPECT_EQ(twice, 0);
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
}

// A primary and its synchronous standby, the database on whichever takes
// writes; the standby is stopped, so that a commit on the primary waits for
// it: the primary has the commit, the standby does not.
class StandbyCommitTest : public CommitInDoubtTest {
  protected:
    void Start(const char* serverTimeoutMs) {
        ::setenv("TAVLEK_SERVER_TIMEOUT_MS", serverTimeoutMs, 1);
        MakeAndOpen(tavlek::testing::ConnectionToWritable({&m_Primary, &m_Standby}), "tavlek");
        m_Standby.Crash();
    }

    // Saves in a thread of its own, runs then once the commit waits for the
    // standby, and answers whether the save raised.
    bool SaveWhile(const std::optional<std::string>& batchId, const std::function<void()>& then) {
        bool raised = false;
        std::thread saver([&] { raised = !Save(batchId); });
        // The 60 s loop only proves that it did not hang.
        const std::string waits =
            "DO $$BEGIN FOR i IN 1..6000 LOOP PERFORM pg_stat_clear_snapshot(); "
            "IF EXISTS (SELECT 1 FROM pg_stat_activity WHERE wait_event = 'SyncRep') THEN "
            "RETURN; END IF; PERFORM pg_sleep(0.01); END LOOP; "
            "RAISE EXCEPTION 'no commit waited for the standby'; END$$";
        EXPECT_EQ(tavlek::testing::ServerSql("tavlek", waits, m_Primary.Connection()), "");
        then();
        saver.join();
        return raised;
    }
    // Whether the save returned.
    bool Save(const std::optional<std::string>& batchId) {
        try {
            if (batchId) {
                Tavlek::SaveToDb(m_Road.Map(), m_Road.import, *batchId);
            } else {
                Tavlek::SaveToDb(m_Road.Map(), m_Road.import);
            }
            return true;
        } catch (const TavlekDbLinkSaveException&) {
            return false;
        }
    }

    tavlek::testing::PrivateCluster m_Primary;
    tavlek::testing::PrivateCluster m_Standby{tavlek::testing::StandbyOf{m_Primary}};
};

class FailoverCommitTest : public StandbyCommitTest,
                           public ::testing::WithParamInterface<std::optional<std::string>> {};

// The primary fails while the commit waits for the standby, and the standby
// is promoted: the new primary never had the batch, and the save, asking it,
// fails as not stored (-110), with a batch id or without: not confirmed by
// the transaction's number, which the new primary may give out again, nor
// left unknown once the bound has passed. The retry stores the batch once.
TEST_P(FailoverCommitTest, ACommitTheStandbyNeverGotFailsTheSaveOnceTheStandbyTakesOver) {
    Start("20000");
    EXPECT_TRUE(SaveWhile(GetParam(), [&] {
        m_Primary.Crash();
        m_Standby.Resume();
        m_Standby.Promote();
    }));
    EXPECT_TRUE(Logged("Tavlek: Lagring til databasen avbrutt pga. feil. (res = -110)."));
    EXPECT_FALSE(Logged(kConfirmed));
    EXPECT_FALSE(Logged(kUnknown));
    EXPECT_EQ(StoredImports(), 0u);

    Tavlek::CloseDB();
    ASSERT_EQ(Open(), 0);
    EXPECT_TRUE(Save(GetParam()));
    EXPECT_EQ(StoredImports(), 1u);
}

INSTANTIATE_TEST_SUITE_P(BatchId, FailoverCommitTest,
                         ::testing::Values(std::optional<std::string>("lost"), std::nullopt),
                         [](const auto& info) { return info.param ? "WithId" : "WithoutId"; });

// The session whose commit waits for the standby is ended, and the
// primary, asked again, shows the transaction committed: that is not yet a
// stored batch, since the primary may fail before the standby has it. The
// outcome is unknown; once the standby is back, the retry finds the batch
// stored.
TEST_F(StandbyCommitTest, ACommitTheStandbyHasNotConfirmedIsNotReportedStored) {
    Start("1500");
    EXPECT_TRUE(SaveWhile("held", [&] {
        EXPECT_EQ(tavlek::testing::ServerSql("tavlek",
                                             "SELECT pg_terminate_backend(pid) FROM "
                                             "pg_stat_activity WHERE wait_event = 'SyncRep'",
                                             m_Primary.Connection()),
                  "");
    }));
    EXPECT_TRUE(Logged(kUnknown));
    EXPECT_FALSE(Logged(kConfirmed));

    m_Standby.Resume();
    Tavlek::CloseDB();
    ASSERT_EQ(Open(), 0);
    EXPECT_TRUE(Tavlek::SaveToDb(m_Road.Map(), m_Road.import, "held").AlreadyStored);
    EXPECT_EQ(StoredImports(), 1u);
}

}  // namespace
