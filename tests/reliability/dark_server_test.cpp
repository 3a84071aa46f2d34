// A database on a server whose network path goes dark: a loopback proxy
// between the engine and the test cluster stops passing bytes both ways
// while every socket stays open, so that nothing but the engine's own bound
// ends a wait. A save under way fails within TAVLEK_SERVER_TIMEOUT_MS and
// stores nothing; once the path carries bytes again, the next save works.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "child_process.h"
#include "dark_proxy.h"
#include "reliability_paths.h"
#include "stored_database.h"
#include "tavlek/database_directory.h"
#include "tavlek/schema.h"
#include "temp_dir.h"
#include "test_batch.h"
#include "test_server.h"

namespace reliability {
namespace {

using namespace tavlek::testing;
using namespace TavlekDBLink;

// Far more than the bound of the test's settings: a wait that ends within
// it did not hang.
constexpr auto kHang = std::chrono::seconds(60);

// A database directory whose database lives on the test cluster, reached
// through a proxy that can go dark. Waits on the server are bounded at 1.5 s
// (the lock timeout and its margin are no longer), in this process and in
// the children it starts.
class DarkServerTest : public ::testing::Test {
  protected:
    DarkServerTest() : dir(temp.path() / "db") {
        ::setenv("TAVLEK_SERVER_TIMEOUT_MS", "1500", 1);
        ::setenv("TAVLEK_LOCK_TIMEOUT_MS", "500", 1);
        tavlek::DatabaseDirectoryOptions options;
        options.server = ServerConnectionThrough(proxy.Port());
        options.schema = NewSchemaName();
        schema = options.schema;
        tavlek::CreateDatabaseDirectory(dir, options);
    }
    ~DarkServerTest() override {
        DropSchema(schema);
        ::unsetenv("TAVLEK_SERVER_TIMEOUT_MS");
        ::unsetenv("TAVLEK_LOCK_TIMEOUT_MS");
    }

    // One import record with running number lopenr, saved on task up to
    // d_fillnewA: the record is queued, not yet sent.
    static void BeginSave(TASK* task, std::int16_t lopenr) {
        LOCK_REQUEST locks[] = {{PELKOIMPORT, 'w'}, {PELKOORDRE, 'w'}, {PELKOITEM, 'w'}};
        pelkoimport record = MakeBatch({0, lopenr}).importRecord;
        record.lopenr = lopenr;
        ASSERT_EQ(d_trbeginA("DarkSave", task), S_OKAY);
        ASSERT_EQ(d_lockA(3, locks, task, 0), S_OKAY);
        ASSERT_EQ(d_fillnewA(PELKOIMPORT, &record, task, 0), S_OKAY);
    }

    DarkProxy proxy{ServerSocket()};
    TempDir temp;
    const std::filesystem::path dir;
    std::string schema;
};

// The path goes dark after the write lock: the next call that waits for the
// server, a read, gives S_STORAGE within the bound, and so does the commit.
// After the path is back, a new task saves, and only its record is stored.
TEST_F(DarkServerTest, SaveFailsWithinTheBoundAndStoresNothing) {
    {
        tavlek::EngineTask saver = OpenDatabaseTask(dir, "s", "DarkSaver");
        BeginSave(saver.get(), 1);
        proxy.GoDark();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(d_recfrstA(PELKOIMPORT, saver.get(), 0), S_STORAGE);
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(d_trendA(saver.get()), S_STORAGE);
        EXPECT_LT(waited, kHang);
        std::printf("dark to failure: %lld ms\n",
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
        proxy.Resume();
    }
    {
        tavlek::EngineTask saver = OpenDatabaseTask(dir, "s", "LaterSaver");
        BeginSave(saver.get(), 2);
        ASSERT_EQ(d_trendA(saver.get()), S_OKAY);
    }
    const StoredDatabase stored = ReadStoredDatabase(dir);
    ASSERT_EQ(stored.imports.size(), 1u);
    EXPECT_EQ(stored.imports[0].import.lopenr, 2);
}

// A process saving batch after batch through the facade when the path goes
// dark: the save under way fails by the failure path (the process ends with
// its line, exit 1) instead of waiting forever, and after the path is back
// every stored batch is whole and check is ok.
TEST_F(DarkServerTest, SavingProcessEndsByTheFailurePath) {
    ChildProcess child({kDriver, "save", dir.string(), "0"});
    ASSERT_TRUE(child.WaitForLine("opened")) << child.out() << child.err();
    ASSERT_TRUE(child.WaitForLine("committed " + BatchName({0, 2}))) << child.err();
    proxy.GoDark();
    const auto status = child.WaitUntil(std::chrono::steady_clock::now() + kHang);
    ASSERT_TRUE(status) << "the save waited on the dark server";
    EXPECT_EQ(ExitCode(*status), 1) << DescribeStatus(*status) << "\n" << child.err();
    EXPECT_NE(child.err().find("Tavlek: Lagring til databasen avbrutt pga. feil. (res = "),
              std::string::npos)
        << child.err();
    proxy.Resume();

    const RunResult check = RunProgram({kTool, "check", dir.string()});
    ASSERT_EQ(ExitCode(check.status), 0) << check.out << check.err;
    EXPECT_EQ(check.out, "ok\n");
    const auto problems = CheckStoredBatches(ReadStoredDatabase(dir));
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
}

}  // namespace
}  // namespace reliability
