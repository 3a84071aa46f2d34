// A database on a server that goes away: the server stopped at once while a
// process saves, a server that never answers, and imports killed mid-save. Each test runs its own
// cluster, so that stopping it disturbs no other test.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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

namespace reliability {
namespace {

using namespace tavlek::testing;

// A database directory whose database lives on a cluster of the test's own.
class ServerStopTest : public ::testing::Test {
  protected:
    ServerStopTest() : dir(temp.path() / "db") {
        tavlek::DatabaseDirectoryOptions options;
        options.server = cluster.Connection();
        tavlek::CreateDatabaseDirectory(dir, options);
    }

    tavlek::testing::PrivateCluster cluster;
    TempDir temp;
    const std::filesystem::path dir;
};

// The server is stopped with pg_ctl stop -m immediate while a process saves
// batch after batch, each under its batch id, five times. Each time the save
// under way fails with a status by the failure path (the process ends with
// its line, not a crash), and after the server is back every batch reported
// is stored whole, none partial, and check is ok. Then, as the host does,
// the batch whose save raised is sent again under its id in a session of its
// own, whose OpenDB connects again: it comes back stored already when its
// commit had gone through, else it is stored now; either way every batch is
// then stored exactly once, under its id.
TEST_F(ServerStopTest, ImmediateStopsMidSaveLeaveEveryBatchWholeAndItsRetryStoresItOnce) {
    constexpr int kStops = 5;
    constexpr int kRetrySessions = 50;

    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delayMs(50, 300);
    std::set<BatchId> reported;
    int committed = 0, storedUnreported = 0, unknown = 0, alreadyStored = 0, storedTwice = 0;
    for (int run = 0; run < kStops; ++run) {
        SCOPED_TRACE("stop " + std::to_string(run));
        ChildProcess child({kDriver, "save", dir.string(), std::to_string(run)});
        ASSERT_TRUE(child.WaitForLine("opened")) << child.out() << child.err();
        child.ReadUntil(Clock::now() + std::chrono::milliseconds(delayMs(random)));
        cluster.Crash();
        const int status = child.Wait();
        EXPECT_EQ(ExitCode(status), 1) << DescribeStatus(status) << "\n" << child.err();
        EXPECT_NE(child.err().find("Tavlek: Lagring til databasen avbrutt pga. feil. (res = "),
                  std::string::npos)
            << child.err();
        if (child.err().find("whether the batch is stored is unknown") != std::string::npos) {
            ++unknown;
        }
        std::string stray;
        const std::vector<BatchId> saved = CommittedBatches(child.OutLines(), run, &stray);
        ASSERT_TRUE(stray.empty()) << stray;
        const int lastReported = saved.empty() ? -1 : saved.back().number;
        reported.insert(saved.begin(), saved.end());
        committed += static_cast<int>(saved.size());
        EXPECT_GE(lastReported, 0) << "no batch was saved before the stop";
        cluster.Resume();

        const RunResult check = RunProgram({kTool, "check", dir.string()});
        ASSERT_EQ(ExitCode(check.status), 0) << check.out << check.err;
        ASSERT_EQ(check.out, "ok\n");
        std::map<BatchId, int> found;
        const auto problems = CheckStoredBatches(ReadStoredDatabase(dir), &found);
        ASSERT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
        for (const BatchId& id : reported) {
            ASSERT_EQ(found.count(id), 1u) << BatchName(id) << " was reported but is missing";
        }
        // A commit whose answer the stop cut off may have been stored: only
        // the batch after the last one reported.
        const BatchId raised{run, lastReported + 1};
        for (const auto& [id, count] : found) {
            ASSERT_EQ(count, 1) << BatchName(id);
            if (id.run == run && !reported.contains(id)) {
                ASSERT_EQ(id, raised) << BatchName(id);
                ++storedUnreported;
            }
        }

        const SaveWithIdResult retry = SaveWithId(dir, raised, kRetrySessions);
        ASSERT_TRUE(retry.returned) << retry.failures;
        EXPECT_EQ(retry.alreadyStored, found.contains(raised)) << BatchName(raised);
        alreadyStored += retry.alreadyStored ? 1 : 0;
        reported.insert(raised);
        const auto once = CheckStoredOnce(ReadStoredDatabase(dir), reported, &storedTwice);
        EXPECT_TRUE(once.empty()) << ::testing::PrintToString(once);
    }
    std::printf(
        "stops %d, saves raised %d (outcome unknown %d), batches reported %d, stored though cut "
        "off %d, retries under their ids %d, of them already stored %d, batches stored twice %d\n",
        kStops, kStops, unknown, committed, storedUnreported, kStops, alreadyStored, storedTwice);
    EXPECT_EQ(storedTwice, 0);
}

// A server that takes the connection and never answers (a loopback socket
// that listens and never accepts): OpenDB gives a status and its failure line
// within the connect timeout, and no line shows the connection string.
TEST_F(ServerStopTest, ServerThatNeverAnswersFailsTheOpenWithinTheConnectTimeout) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

    const std::string silent = "host=127.0.0.1 port=" + std::to_string(ntohs(address.sin_port)) +
                               " connect_timeout=2 user=nobody_here dbname=nothing_here";
    std::ofstream(dir / "data" / "ss.server") << "connection=" << silent << "\nschema=tavlek\n";

    const auto start = std::chrono::steady_clock::now();
    const RunResult version = RunProgram({kTool, "version", dir.string()});
    const auto waited = std::chrono::steady_clock::now() - start;
    ::close(listener);
    EXPECT_EQ(ExitCode(version.status), 3) << DescribeStatus(version.status) << version.err;
    EXPECT_NE(version.err.find("Tavlek: Feil ved åpning av databasen. (res = "), std::string::npos)
        << version.err;
    EXPECT_EQ(version.err.find("nobody_here"), std::string::npos) << version.err;
    EXPECT_LT(waited, std::chrono::seconds(15));
}

// A batch file of orders orders with lines lines each, no customer.
std::string BatchFile(int orders, int lines) {
    std::string line =
        R"({"PostType": "V", "MedarbNr": 7, "VareNr": "A-100", "PunktNr": "1", "Antall": 2.5,)"
        R"( "Beskrivelse": "Skrue", "Enhet": "pk", "Pris": 200.0, "Dato": "2014-11-26T10:00:00"})";
    std::string items;
    for (int i = 0; i < lines; ++i) {
        items += (i ? ", " : "") + line;
    }
    std::string text =
        R"({"import": {"IdKode": 1, "Type": 5, "Merknad": "kill", "DatoOgTid": "2014-11-26T13:33:45"},)"
        R"( "orders": [)";
    for (int i = 0; i < orders; ++i) {
        text += std::string(i ? ", " : "") + R"({"OrdreNr": )" + std::to_string(i + 1) +
                R"(, "MedarbNr": 7, "Type": 2, "AutofaktDate": "2014-11-26T00:00:00",)"
                R"( "StartDate": "2014-11-26T08:00:00", "EndDate": "2014-11-26T16:30:00",)"
                R"( "KundeOrdreRef": "", "KundeBestillingsNr": "", "KundeProsjektNr": "",)"
                R"( "Kunde": null, "Items": [)" +
                items + "]}";
    }
    return text + "]}";
}

// tavlek import killed with SIGKILL at random moments, 30 times: after the
// kills every stored batch is whole (all its orders and lines), the running
// numbers have no gap, and check is ok.
TEST_F(ServerStopTest, KilledImportsLeaveEveryStoredBatchWhole) {
    constexpr int kKills = 30;
    constexpr int kOrders = 300;
    constexpr int kLines = 5;
    const auto batch = temp.path() / "batch.json";
    std::ofstream(batch) << BatchFile(kOrders, kLines);
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delayMs(0, 150);
    int finished = 0;
    for (int kill = 0; kill < kKills;) {
        ChildProcess child({kTool, "import", dir.string(), batch.string()});
        if (child.ReadUntil(Clock::now() + std::chrono::milliseconds(delayMs(random)))) {
            const int status = child.Wait();
            ASSERT_EQ(ExitCode(status), 0) << DescribeStatus(status) << child.err();
            ++finished;
            continue;
        }
        child.Kill(SIGKILL);
        child.Wait();
        ++kill;
    }
    const RunResult check = RunProgram({kTool, "check", dir.string()});
    ASSERT_EQ(ExitCode(check.status), 0) << check.out << check.err;
    const StoredDatabase stored = ReadStoredDatabase(dir);
    ASSERT_GE(stored.imports.size(), static_cast<std::size_t>(finished));
    for (std::size_t i = 0; i < stored.imports.size(); ++i) {
        const StoredImport& import = stored.imports[i];
        EXPECT_EQ(import.import.lopenr, static_cast<int>(i));
        ASSERT_EQ(import.orders.size(), static_cast<std::size_t>(kOrders)) << "batch " << i;
        for (const StoredOrder& order : import.orders) {
            ASSERT_EQ(order.items.size(), static_cast<std::size_t>(kLines)) << "batch " << i;
        }
    }
    EXPECT_EQ(stored.orderRecords, stored.imports.size() * kOrders);
    EXPECT_EQ(stored.itemRecords, stored.imports.size() * kOrders * kLines);
    std::printf("kills %d, imports finished %d, batches stored whole %zu\n", kKills, finished,
                stored.imports.size());
}

}  // namespace
}  // namespace reliability
