// The facade on the real engine, on database directories made in temporary
// directories: open, version and close; the worked road read back whole with
// the engine's read calls; running numbers from the stored imports; failed
// saves that leave nothing behind.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "batch.h"
#include "dark_proxy.h"
#include "pg/connection.h"
#include "recording_log.h"
#include "stored_database.h"
#include "tavlek/database_directory.h"
#include "tavlek/dblink.h"
#include "tavlek/engine.h"
#include "tavlek/error.h"
#include "tavlek/records.h"
#include "temp_dir.h"
#include "test_server.h"

namespace {

using namespace TavlekDBLink;
using reliability::ReadStoredDatabase;
using reliability::StoredDatabase;
using tavlek::test::BytesOf;
using tavlek::test::LogLine;
using tavlek::test::RecordingLog;
using tavlek::testing::TempDir;

// The fields that tell one import from another, in the order the tests sort by. The defaulted
// equality lets whole lists of keys be compared.
struct ImportKey {
    std::int16_t idkode;
    std::int16_t type;
    std::int16_t lopenr;
    bool operator==(const ImportKey&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in ImportKey's namespace.
// Without it a failed comparison would print raw bytes.
void PrintTo(const ImportKey& key, std::ostream* out) {
    *out << "(" << key.idkode << ", " << key.type << ", " << key.lopenr << ")";
}

// Raises rather than asserts: an ASSERT inside a helper such as Seed would return from the helper
// only, and the test would run on with half its data.
void Check(std::int32_t status, const char* call) {
    if (status != S_OKAY) {
        throw std::runtime_error(std::string(call) + " gave status " + std::to_string(status));
    }
}

// Gives each test a database directory and a log of its own. The database is left closed, so that
// a test can seed it or damage its files before it calls Open. Open, Seed and Stored look at m_Dir
// when called, so a test that assigns another path moves all three to that database.
class EndToEndTest : public ::testing::Test {
  protected:
    EndToEndTest() : m_Dir(m_Temp.path() / "db") {
        tavlek::DatabaseDirectoryOptions options;
        options.dbVersion = -2;
        tavlek::CreateDatabaseDirectory(m_Dir, tavlek::testing::OnTestBackend(options));
    }
    // The open database belongs to the facade's static functions, not to the fixture, so it would
    // outlive a test that an ASSERT ended early. TearDown runs before the members are destroyed,
    // thus while the directory still exists.
    void TearDown() override { Tavlek::CloseDB(); }

    std::int32_t Open() { return Tavlek::OpenDB(tavlek::text::Utf8ToUtf16(m_Dir.string())); }

    // Stores import records with these keys in one transaction of a task of
    // its own.
    void Seed(const std::vector<ImportKey>& keys) {
        // Works under a user id other than the PelkoServer one that Open needs.
        const tavlek::EngineTask task = reliability::OpenDatabaseTask(m_Dir, "s", "DblinkSeed");
        Check(d_trbeginA("Seed", task.get()), "d_trbeginA");
        for (const ImportKey& key : keys) {
            // Value-initialised: the fields that are not part of the key are stored as zeros.
            pelkoimport record{};
            record.idkode = key.idkode;
            record.type = key.type;
            record.lopenr = key.lopenr;
            Check(d_fillnewA(PELKOIMPORT, &record, task.get(), 0), "d_fillnewA");
        }
        Check(d_trendA(task.get()), "d_trendA");
    }

    StoredDatabase Stored() const { return ReadStoredDatabase(m_Dir); }

    // Keeps the order in which the imports were read, so comparisons with the result check that
    // order too.
    static std::vector<ImportKey> Keys(const StoredDatabase& stored) {
        std::vector<ImportKey> keys;
        for (const auto& import : stored.imports) {
            keys.push_back({import.import.idkode, import.import.type, import.import.lopenr});
        }
        return keys;
    }

    // Declared before m_Dir, whose initial value is a path below it.
    TempDir m_Temp;
    std::filesystem::path m_Dir;
    RecordingLog m_Log;
};

TEST_F(EndToEndTest, OpensReadsTheVersionAndCloses) {
    ASSERT_EQ(Open(), 0);
    EXPECT_EQ(Tavlek::GetDBVersjon(), -2);
    EXPECT_EQ(Tavlek::CloseDB(), 0);
    // A close with nothing open succeeds as well.
    EXPECT_EQ(Tavlek::CloseDB(), 0);
    // The close has freed the user id.
    ASSERT_EQ(Open(), 0);
    EXPECT_EQ(Tavlek::CloseDB(), 0);
    // The whole log is compared: one line for each of the two opens, and none for the closes or
    // the version. The parentheses matter, as they make the vector from a count and a value.
    EXPECT_EQ(m_Log.Lines(),
              (std::vector<LogLine>(2, {2, "Tavlek: Databasen åpnet og klar til bruk."})));
}

TEST_F(EndToEndTest, UserIdHeldElsewhereGivesItsStatusAndAFailedOpenFreesTheUserId) {
    {
        // Holds the facade's user id until the inner block ends.
        const tavlek::EngineTask holder = reliability::OpenDatabaseTask(m_Dir, "s", "PelkoServer");
        EXPECT_EQ(Open(), S_USERIDHELD);
        EXPECT_TRUE(m_Log.Lines().empty());
    }
    const auto file = m_Dir / "data" / tavlek::testing::DatabaseFileName();
    // Moved away rather than deleted, so that the same database can be put back. DatabaseFileName
    // picks the right file for either backend.
    std::filesystem::rename(file, m_Dir / "elsewhere");
    const std::int32_t missing = Open();
    EXPECT_NE(missing, 0);
    // The held status here would mean that the holder, or the refused open before, had left the
    // user id taken.
    EXPECT_NE(missing, S_USERIDHELD);
    std::filesystem::rename(m_Dir / "elsewhere", file);
    // Succeeds only if the open that missed its file gave the user id back.
    EXPECT_EQ(Open(), 0);
}

TEST_F(EndToEndTest, OpeningASecondDatabaseClosesTheFirstUnlessTheOpenFails) {
    const std::filesystem::path other = m_Temp.path() / "other";
    tavlek::DatabaseDirectoryOptions options;
    options.dbVersion = 7;
    // The options do not pass through OnTestBackend, so this database is an embedded one even when
    // the fixture's is on the server.
    tavlek::CreateDatabaseDirectory(other, options);
    const std::filesystem::path broken = m_Temp.path() / "broken";
    tavlek::CreateDatabaseDirectory(broken);
    // Makes every open of this directory fail while the directory itself remains.
    std::filesystem::remove(broken / "ss.dbd");
    const auto openDB = [](const std::filesystem::path& dir) {
        return Tavlek::OpenDB(tavlek::text::Utf8ToUtf16(dir.string()));
    };

    ASSERT_EQ(Open(), 0);
    ASSERT_EQ(openDB(other), 0);
    EXPECT_EQ(Tavlek::GetDBVersjon(), 7);
    // The first database's user id is free again.
    EXPECT_NO_THROW(reliability::OpenDatabaseTask(m_Dir, "s", "PelkoServer"));
    // Failed opens keep the second database open.
    EXPECT_EQ(openDB(broken), 2);
    // The facade itself holds this user id: a new database is opened before the old one is closed,
    // so opening the same one twice is refused and the first stays open.
    EXPECT_EQ(openDB(other), S_USERIDHELD);
    EXPECT_EQ(Tavlek::GetDBVersjon(), 7);
    // Shows which database is current after the failed opens: the import must land in the second
    // one and not in the first.
    Tavlek::SaveToDb(PelkoOrdreMap{}, tavlek::test::Import(1, 5));
    Tavlek::CloseDB();

    EXPECT_EQ(Keys(ReadStoredDatabase(other)), (std::vector<ImportKey>{{1, 5, 0}}));
    EXPECT_TRUE(Stored().imports.empty());
    ASSERT_EQ(Open(), 0);
}

TEST_F(EndToEndTest, WorkedRoadReadsBackWholeUnderTheNextRunningNumber) {
    // Surrounds the new import's place: two imports of its own type below it and one of the next
    // type above. The save must therefore take number 2 and land third in key order.
    Seed({{1, 5, 0}, {1, 5, 1}, {1, 6, 0}});
    const tavlek::test::WorkedRoad road;
    ASSERT_EQ(Open(), 0);
    Tavlek::SaveToDb(road.Map(), road.import);
    Tavlek::CloseDB();

    const StoredDatabase stored = Stored();
    ASSERT_EQ(Keys(stored), (std::vector<ImportKey>{{1, 5, 0}, {1, 5, 1}, {1, 5, 2}, {1, 6, 0}}));
    // The expected import is the road's own record but for the running number, which the save
    // assigns.
    pelkoimport import = road.import.ToTavlekRecord();
    import.lopenr = 2;
    const auto& batch = stored.imports[2];
    EXPECT_EQ(BytesOf(batch.import), BytesOf(import));
    ASSERT_EQ(batch.orders.size(), 2u);
    const auto& a = batch.orders[0];
    const auto& b = batch.orders[1];
    EXPECT_EQ(BytesOf(a.order), BytesOf(road.a->ToTavlekRecord()));
    ASSERT_EQ(a.kunder.size(), 1u);
    EXPECT_EQ(BytesOf(a.kunder[0]), BytesOf(road.k->ToTavlekRecord()));
    ASSERT_EQ(a.items.size(), 2u);
    EXPECT_EQ(BytesOf(a.items[0]), BytesOf(road.a1->ToTavlekRecord()));
    EXPECT_EQ(BytesOf(a.items[1]), BytesOf(road.a2->ToTavlekRecord()));
    EXPECT_EQ(BytesOf(b.order), BytesOf(road.b->ToTavlekRecord()));
    EXPECT_TRUE(b.kunder.empty());
    ASSERT_EQ(b.items.size(), 1u);
    EXPECT_EQ(BytesOf(b.items[0]), BytesOf(road.b1->ToTavlekRecord()));
    // The orders must hang on the new import alone, not on a seeded neighbour.
    for (const std::size_t other : {0u, 1u, 3u}) {
        EXPECT_TRUE(stored.imports[other].orders.empty());
    }
    // The totals are checked beside the tree: two orders, one kunde, and two items of a plus one
    // of b.
    EXPECT_EQ(stored.orderRecords, 2u);
    EXPECT_EQ(stored.kundeRecords, 1u);
    EXPECT_EQ(stored.itemRecords, 3u);
    EXPECT_EQ(m_Log.Lines().back(), (LogLine{3, "Tavlek: Lagring til databasen fullført."}));
}

// Each case saves an import with key (1, 5) and states the number it must get. With nothing stored
// it is 0. Below (0, 5, 7) it is 8, as the neighbour has the same type though another idkode;
// below (1, 4, 3) the type differs and the count begins at 0. In the last case (1, 6, -32768)
// sorts right after the (1, 5) keys, and the search must still find (1, 5, 1) and give 2.
TEST_F(EndToEndTest, RunningNumberFollowsTheStoredImportJustBelow) {
    struct Case {
        std::vector<ImportKey> seeded;
        std::int16_t lopenr;
    };
    // The last: the next kind's running numbers have wrapped to negative ones.
    const std::vector<Case> cases{{{}, 0},
                                  {{{0, 5, 7}}, 8},
                                  {{{1, 4, 3}}, 0},
                                  {{{1, 5, 0}, {1, 5, 1}, {1, 6, -32768}, {1, 6, -5}}, 2}};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(::testing::PrintToString(c.seeded));
        // A database for each case, since the imports of an earlier one would change the
        // neighbour.
        m_Dir = m_Temp.path() / ("db" + std::to_string(i));
        tavlek::CreateDatabaseDirectory(m_Dir, tavlek::testing::OnTestBackend());
        Seed(c.seeded);
        ASSERT_EQ(Open(), 0);
        Tavlek::SaveToDb(PelkoOrdreMap{}, tavlek::test::Import(1, 5));
        Tavlek::CloseDB();

        std::vector<ImportKey> expected = c.seeded;
        expected.push_back({1, 5, c.lopenr});
        // The new key was appended at the end, while the stored imports are read back in key
        // order.
        std::sort(expected.begin(), expected.end(), [](const ImportKey& x, const ImportKey& y) {
            return std::tie(x.idkode, x.type, x.lopenr) < std::tie(y.idkode, y.type, y.lopenr);
        });
        EXPECT_EQ(Keys(Stored()), expected);
    }
}

// On a server a save waits for it twice, with a batch id or without: the
// write lock with the id's lookup and the running number's search, then
// the batch with the commit.
TEST_F(EndToEndTest, ASaveOnAServerWaitsForItTwice) {
    if (!tavlek::testing::OnServer()) {
        GTEST_SKIP() << "a database file has no round trips";
    }
    // Through a path that holds each direction's bytes back a millisecond,
    // as the bench's figures at a distance do: they arrive whole and in order.
    const tavlek::testing::DarkProxy proxy(tavlek::testing::ServerSocket(),
                                           std::chrono::milliseconds(1));
    tavlek::DatabaseDirectoryOptions options;
    options.server = tavlek::testing::ServerConnectionThrough(proxy.Port());
    options.schema = tavlek::testing::NewSchemaName();
    m_Dir = m_Temp.path() / "far";
    tavlek::CreateDatabaseDirectory(m_Dir, options);
    Seed({{1, 5, 0}, {1, 6, 0}});
    const tavlek::test::WorkedRoad road;
    ASSERT_EQ(Open(), 0);
    // The counter covers the whole process, so only the difference across the save counts, and
    // nothing else here may talk to the server meanwhile.
    const auto roundTripsOf = [](const auto& save) {
        const std::uint64_t before = tavlek::engine::pg::RoundTripsOfProcess();
        save();
        return tavlek::engine::pg::RoundTripsOfProcess() - before;
    };
    EXPECT_EQ(roundTripsOf([&] { Tavlek::SaveToDb(road.Map(), road.import); }), 2u);
    EXPECT_EQ(roundTripsOf([&] { Tavlek::SaveToDb(road.Map(), road.import, "terminal-1/1"); }), 2u);
    // The proxy is destroyed when the test body ends, before TearDown, so the close has to come
    // here while the path still stands.
    Tavlek::CloseDB();
    const StoredDatabase stored = Stored();
    EXPECT_EQ(Keys(stored), (std::vector<ImportKey>{{1, 5, 0}, {1, 5, 1}, {1, 5, 2}, {1, 6, 0}}));
    // Three items for each of the two saves.
    EXPECT_EQ(stored.itemRecords, 6u);
    // The schema was named in this test, so it is dropped here, after the last read of it.
    tavlek::testing::DropSchema(options.schema);
}

// The number after 32767 wraps in 16 bits to -32768, which is already stored.
TEST_F(EndToEndTest, WrapOntoAStoredRunningNumberFailsWithTheDuplicateStatus) {
    Seed({{1, 5, -32768}, {1, 5, 32767}});
    const tavlek::test::WorkedRoad road;
    ASSERT_EQ(Open(), 0);
    EXPECT_THROW(Tavlek::SaveToDb(road.Map(), road.import), TavlekDbLinkSaveException);
    EXPECT_EQ(m_Log.Lines().back(),
              (LogLine{1, "Tavlek: Lagring til databasen avbrutt pga. feil. (res = " +
                              std::to_string(S_DUPLICATE) + ")."}));
    Tavlek::CloseDB();

    const StoredDatabase stored = Stored();
    EXPECT_EQ(Keys(stored), (std::vector<ImportKey>{{1, 5, -32768}, {1, 5, 32767}}));
    // The totals would also show records left behind without an import.
    EXPECT_EQ(stored.orderRecords + stored.kundeRecords + stored.itemRecords, 0u);
}

TEST_F(EndToEndTest, ConversionErrorLeavesNothingOfTheBatchAndEndsTheTransaction) {
    tavlek::test::WorkedRoad road;
    // A missing text in a single item is enough to fail the conversion of the batch.
    road.b1->Beskrivelse = std::nullopt;
    ASSERT_EQ(Open(), 0);
    // The conversion's own error comes through, not the TavlekDbLinkSaveException of a failed
    // engine call.
    EXPECT_THROW(Tavlek::SaveToDb(road.Map(), road.import), tavlek::NullReferenceError);
    // Read while the facade still has the database open, so this sees the state the failed save
    // left, before any close could tidy it.
    const StoredDatabase afterFailure = Stored();
    EXPECT_TRUE(afterFailure.imports.empty());
    EXPECT_EQ(afterFailure.orderRecords + afterFailure.kundeRecords + afterFailure.itemRecords, 0u);

    // The abort has released the locks: the next save on the same task goes through.
    road.b1->Beskrivelse = u"B1";
    Tavlek::SaveToDb(road.Map(), road.import);
    Tavlek::CloseDB();
    const StoredDatabase stored = Stored();
    // Number 0 shows that the failed save used up no running number.
    EXPECT_EQ(Keys(stored), (std::vector<ImportKey>{{1, 5, 0}}));
    EXPECT_EQ(stored.itemRecords, 3u);
}

}  // namespace

// Follows one id through a first save and a repeat. The outcome of the repeat names the import the
// first one made, 1/5/0, so that a caller who lost the first answer still learns where the batch
// is.
TEST_F(EndToEndTest, ABatchSentAgainWithItsIdIsStoredOnceAndNamesItsImport) {
    const tavlek::test::WorkedRoad road;
    ASSERT_EQ(Open(), 0);
    const SaveOutcome first = Tavlek::SaveToDb(road.Map(), road.import, "terminal-3/17");
    EXPECT_EQ(first.AlreadyStored, false);
    EXPECT_EQ(std::make_tuple(first.IdKode, first.Type, first.Lopenr), std::make_tuple(1, 5, 0));

    const SaveOutcome again = Tavlek::SaveToDb(road.Map(), road.import, "terminal-3/17");
    EXPECT_EQ(again.AlreadyStored, true);
    EXPECT_EQ(std::make_tuple(again.IdKode, again.Type, again.Lopenr), std::make_tuple(1, 5, 0));
    EXPECT_EQ(m_Log.Lines().back(),
              (LogLine{2,
                       "Tavlek: the batch terminal-3/17 is stored already, as import 1/5/0; "
                       "nothing is stored again."}));

    // Another id, and a save without one, store under the next numbers.
    EXPECT_EQ(Tavlek::SaveToDb(road.Map(), road.import, "terminal-3/18").Lopenr, 1);
    Tavlek::SaveToDb(road.Map(), road.import);
    Tavlek::CloseDB();
    const StoredDatabase stored = Stored();
    EXPECT_EQ(Keys(stored), (std::vector<ImportKey>{{1, 5, 0}, {1, 5, 1}, {1, 5, 2}}));
    EXPECT_EQ(stored.orderRecords, 6u);
}

TEST_F(EndToEndTest, ABadBatchIdIsRefusedBeforeAnythingBegins) {
    const tavlek::test::WorkedRoad road;
    ASSERT_EQ(Open(), 0);
    // An empty id, one a byte over the limit, one that is not valid UTF-8, and one with a NUL
    // inside. The length 3 is needed for the last, as the constructor would otherwise stop at the
    // NUL.
    for (const std::string& id : {std::string(), std::string(MaxBatchIdBytes + 1, 'x'),
                                  std::string("\xc3\x28"), std::string("a\0b", 3)}) {
        EXPECT_THROW(Tavlek::SaveToDb(road.Map(), road.import, id), tavlek::ArgumentError)
            << id.size() << " bytes";
    }
    // No transaction was left open: the longest id stores.
    EXPECT_EQ(
        Tavlek::SaveToDb(road.Map(), road.import, std::string(MaxBatchIdBytes, 'y')).AlreadyStored,
        false);
    Tavlek::CloseDB();
    // The single import, numbered 0, shows that the refused ids stored nothing.
    EXPECT_EQ(Keys(Stored()), (std::vector<ImportKey>{{1, 5, 0}}));
}

// A server file that carries a secret (written by hand: create refuses one)
// is refused as malformed, whichever secret option of libpq it is.
TEST_F(EndToEndTest, AServerFileThatCarriesASecretIsRefused) {
    // Removes the file of whichever backend is in use, so that the one written by hand is the only
    // description of the database.
    std::filesystem::remove(m_Dir / "data" / tavlek::testing::DatabaseFileName());
    for (const char* secret : {"password=hemmelig", "sslpassword=hemmelig"}) {
        // The stream is a temporary: it is flushed and closed at the end of the statement, before
        // Open reads the file. An attempt to connect to this host would end in S_NOFILE, as a
        // later test shows, so S_BADARG means the file was refused first.
        std::ofstream(m_Dir / "data" / "ss.server")
            << "connection=host=/nonexistent " << secret << "\nschema=tavlek\n";
        EXPECT_EQ(Open(), S_BADARG) << secret;
    }
}

// An open whose notice line raises passes the error on and leaves nothing
// open: the user id is free, and the next open works.
TEST_F(EndToEndTest, AnOpenWhoseNoticeRaisesLeavesNothingOpen) {
    // Makes the log raise at the line that reports a successful open, when the database is already
    // open.
    m_Log.FailOn("Databasen åpnet");
    EXPECT_THROW(Open(), tavlek::Error);
    EXPECT_NO_THROW(reliability::OpenDatabaseTask(m_Dir, "s", "PelkoServer"));
    m_Log.FailOn("");
    ASSERT_EQ(Open(), 0);
    const tavlek::test::WorkedRoad road;
    // The save shows that the second open left a working database, not just a status of 0.
    Tavlek::SaveToDb(road.Map(), road.import);
}

// A failed open logs the engine's words for its cause right after its own
// line, and hands them out; a successful one clears them.
TEST_F(EndToEndTest, AFailedOpenLogsItsCauseInTheEnginesWords) {
    std::filesystem::remove(m_Dir / "data" / tavlek::testing::DatabaseFileName());
    std::ofstream(m_Dir / "data" / "ss.server")
        << "connection=host=/nonexistent port=7\nschema=tavlek\n";
    EXPECT_EQ(Open(), S_NOFILE);
    // Fetched right after the failure, as a later successful open would clear it.
    const std::string cause = Tavlek::LastFailureText();
    // The directory and the port 7 from the file both appear in the socket's name, so the text
    // belongs to this very attempt.
    EXPECT_NE(cause.find("connection to server on socket \"/nonexistent/.s.PGSQL.7\" failed"),
              std::string::npos)
        << cause;
    const std::vector<LogLine> lines = m_Log.Lines();
    // Guards the index below: with fewer than two lines, size() - 2 would wrap round to a huge
    // number.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2],
              (LogLine{1, "Tavlek: Feil ved åpning av databasen. (res = -114)."}));
    EXPECT_EQ(lines.back(), (LogLine{1, "Tavlek: the cause: " + cause}));
}
