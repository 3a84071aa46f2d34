// A database on a server reached through a connection pooler (pgbouncer)
// that the test starts in front of a cluster of its own. In session mode
// each client keeps one server session, and everything works; a pool that
// shares sessions between clients (transaction or statement mode) is
// refused at the open, with the reason, and leaves nothing held.
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "child_process.h"
#include "pooler.h"
#include "reliability_paths.h"
#include "stored_database.h"
#include "tavlek/database_directory.h"
#include "tavlek/dblink.h"
#include "tavlek/engine.h"
#include "temp_dir.h"
#include "test_batch.h"
#include "test_server.h"

namespace reliability {
namespace {

using namespace tavlek::testing;
using TavlekDBLink::Tavlek;

// Raises when any session of the cluster holds an advisory lock (a user id).
constexpr char kNoUserIdHeld[] =
    "DO $$BEGIN IF EXISTS (SELECT 1 FROM pg_locks WHERE locktype = 'advisory') THEN "
    "RAISE EXCEPTION 'a session holds a user id'; END IF; END$$";

std::int32_t Open(const std::filesystem::path& dir) {
    return Tavlek::OpenDB(tavlek::text::Utf8ToUtf16(dir.string()));
}

class PoolerTest : public ::testing::Test {
  protected:
    // A directory for the database in the schema "tavlek", reached through
    // connection.
    std::filesystem::path Directory(const std::string& name, const std::string& connection,
                                    bool attach) {
        tavlek::DatabaseDirectoryOptions options;
        options.server = connection;
        options.attach = attach;
        const std::filesystem::path dir = temp.path() / name;
        tavlek::CreateDatabaseDirectory(dir, options);
        return dir;
    }

    PrivateCluster cluster;
    TempDir temp;
};

// Through a session pool: the tool imports and dumps, the library saves
// under a batch id, and the user id is held through the pooler (a second
// holder gets -921) and free again once the holder closes.
TEST_F(PoolerTest, ASessionPoolServesEverything) {
    Pooler pooler("session", cluster.SocketDir());
    const std::filesystem::path dir = Directory("db", pooler.Connection(), false);
    const BatchId first{0, 0}, second{0, 1};
    ASSERT_TRUE(SaveWithId(dir, first).returned);
    const SaveWithIdResult again = SaveWithId(dir, first);
    ASSERT_TRUE(again.returned) << again.failures;
    EXPECT_TRUE(again.alreadyStored);
    const RunResult cycle = RunProgram({kDriver, "cycle", dir.string(), "1", "1"});
    EXPECT_EQ(ExitCode(cycle.status), 0) << cycle.err;

    const RunResult dump = RunProgram({kTool, "dump", dir.string(), "--json"});
    ASSERT_EQ(ExitCode(dump.status), 0) << dump.err;
    EXPECT_NE(dump.out.find(BatchName(first)), std::string::npos) << dump.out;
    std::map<BatchId, int> found;
    const auto problems = CheckStoredBatches(ReadStoredDatabase(dir), &found);
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
    EXPECT_EQ(found, (std::map<BatchId, int>{{first, 1}, {{1, 0}, 1}}));

    ASSERT_EQ(Open(dir), 0);
    const RunResult held = RunProgram({kDriver, "save", dir.string(), "2"});
    EXPECT_EQ(ExitCode(held.status), 3) << held.err;
    EXPECT_EQ(held.out, "open failed " + std::to_string(S_USERIDHELD) + "\n");
    Tavlek::CloseDB();
    const SaveWithIdResult after = SaveWithId(dir, second);
    EXPECT_TRUE(after.returned) << after.failures;
}

class SharingPoolTest : public PoolerTest, public ::testing::WithParamInterface<const char*> {};

// Through a pool that shares server sessions, making a directory, OpenDB
// and the tool are refused with the reason, before anything is taken or
// prepared in a pooled session: no session holds a user id, and a direct
// connection then opens the database and saves.
TEST_P(SharingPoolTest, IsRefusedWithTheReasonAndLeavesNothingHeld) {
    const std::filesystem::path direct = Directory("direct", cluster.Connection(), false);
    const std::filesystem::path pooled = temp.path() / "pooled";
    Pooler pooler(GetParam(), cluster.SocketDir());
    const std::string reason = "a pooler that shares server sessions between its clients";
    {
        tavlek::DatabaseDirectoryOptions options;
        options.server = pooler.Connection();
        options.attach = true;
        EXPECT_THROW(tavlek::CreateDatabaseDirectory(pooled, options), std::exception);
    }
    std::filesystem::copy(direct, pooled, std::filesystem::copy_options::recursive);
    WriteFile(pooled / "data" / "ss.server",
              "connection=" + pooler.Connection() + "\nschema=tavlek\n");

    EXPECT_NE(Open(pooled), 0);
    EXPECT_NE(Tavlek::LastFailureText().find(reason), std::string::npos)
        << Tavlek::LastFailureText();
    Tavlek::CloseDB();
    const RunResult dump = RunProgram({kTool, "dump", pooled.string()});
    EXPECT_EQ(ExitCode(dump.status), 3) << dump.out << dump.err;
    EXPECT_NE(dump.err.find(reason), std::string::npos) << dump.err;
    EXPECT_EQ(ServerSql("public", kNoUserIdHeld, cluster.Connection()), "");

    const SaveWithIdResult saved = SaveWithId(direct, {0, 0});
    EXPECT_TRUE(saved.returned) << saved.failures;
}

INSTANTIATE_TEST_SUITE_P(Mode, SharingPoolTest, ::testing::Values("transaction", "statement"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace reliability
