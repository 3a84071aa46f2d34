// The save against the scripted engine double: the calls and their arguments,
// the running number, which statuses decide, and the three failure paths.

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "batch.h"
#include "engine_double.h"
#include "internal.h"
#include "recording_log.h"
#include "tavlek/dblink.h"
#include "tavlek/engine.h"
#include "tavlek/error.h"
#include "tavlek/records.h"

namespace {

using namespace TavlekDBLink;
using tavlek::test::BytesOf;
using tavlek::test::LogLine;
using tavlek::test::RecordFrom;
using tavlek::test::RecordingLog;

constexpr char kSaved[] = "Tavlek: Lagring til databasen fullført.";
// Differs from 0, the value that TearDown puts back, so a call that did not pass on Tavlek::db
// would show up in the recorded arguments.
constexpr std::int32_t kDatabase = 4;

// The level 1 line expected when a status ends the save. A status of -921 gives "(res = -921).".
std::string Aborted(std::int32_t status) {
    return "Tavlek: Lagring til databasen avbrutt pga. feil. (res = " + std::to_string(status) +
           ").";
}

// The level 1 line expected when an error, not a status, ends the save. The message is empty for
// an error that is not a tavlek::Error.
std::string Failed(const std::string& message) {
    return "Tavlek: Exception ved lagring til databasen. Message: " + message;
}

// Builds the import that d_recreadA is scripted to find, or that a test compares with. The members
// not given are zero.
pelkoimport ImportRecord(std::int16_t idkode, std::int16_t type, std::int16_t lopenr) {
    pelkoimport record{};
    record.idkode = idkode;
    record.type = type;
    record.lopenr = lopenr;
    return record;
}

// The records created and the connections made, in order (as Writes
// gives them).
const std::vector<std::string> kRoadWrites{
    "pelkoimport",      "pelkoordre", "pelkoimport_ordrer", "pelkokunde",
    "pelkoordre_kunde", "pelkoitem",  "pelkoordre_items",   "pelkoitem",
    "pelkoordre_items", "pelkoordre", "pelkoimport_ordrer", "pelkoitem",
    "pelkoordre_items"};

// Runs the save with a task handle that is set directly, so no calls for opening a task or
// database come before the transaction in the trace. The road and the log are new for each test,
// whereas the double's state and the facade's statics are shared and need SetUp and TearDown.
class SaveTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The double's state outlives a test, so without this the call numbers would continue from
        // the test before and the scripts would hit the wrong calls.
        engine_double::Reset();
        dbTask = engine_double::FakeTask();
        Tavlek::db = kDatabase;
    }
    void TearDown() override {
        dbTask = nullptr;
        Tavlek::db = 0;
    }

    void Save() { Tavlek::SaveToDb(m_Road.Map(), m_Road.import); }
    // The message of the error, other than the save's own, that the save raises.
    std::string RaisedBySave() {
        // The save's own error is caught first, so it is reported as a failure even if it is also
        // a tavlek::Error. ADD_FAILURE does not leave the function, which then returns an empty
        // text; errors of other types pass through.
        try {
            Save();
            ADD_FAILURE() << "no error";
        } catch (const TavlekDbLinkSaveException&) {
            ADD_FAILURE() << "the save's own error";
        } catch (const tavlek::Error& error) {
            return error.what();
        }
        return "";
    }

    // The record type of each d_fillnewA and the set of each d_connectA, by
    // name (a set's name is never a record type's).
    static std::vector<std::string> Writes() {
        std::vector<std::string> writes;
        for (const auto& call : engine_double::Calls()) {
            if (call.name == "d_fillnewA" || call.name == "d_connectA") {
                // Both functions take the type or set number as their first argument. Calls that
                // were scripted to fail are listed too, so a failed creation still shows its
                // record type, without the connection that would have followed.
                writes.push_back(engine_double::SchemaName(std::get<std::int64_t>(call.args[0])));
            }
        }
        return writes;
    }
    static std::string RecordBytes(const engine_double::Call& call, std::size_t arg) {
        // Raises std::bad_variant_access if the argument at that position is not a buffer, so the
        // position must match the function: 1 is the key of a search and the record of a creation.
        return std::get<engine_double::Bytes>(call.args[arg]).value;
    }
    static std::string LastCall() { return engine_double::Calls().back().name; }
    static std::size_t CountOf(const char* function) {
        return engine_double::CallsOf(function).size();
    }
    // The transaction ended by one abort as the last call, and no commit.
    static void ExpectAborted() {
        // The three checks belong together: the count rules out a second abort earlier on, and the
        // last one rules out a commit that was followed by the abort.
        EXPECT_EQ(LastCall(), "d_trabortA");
        EXPECT_EQ(CountOf("d_trabortA"), 1u);
        EXPECT_EQ(CountOf("d_trendA"), 0u);
    }
    void ExpectCommitted() {
        EXPECT_EQ(LastCall(), "d_trendA");
        EXPECT_EQ(CountOf("d_trabortA"), 0u);
        // The success line must be the one line logged, so a failure that the save recovers from
        // is expected to leave no trace in the log.
        EXPECT_EQ(m_Log.Lines(), (std::vector<LogLine>{{3, kSaved}}));
    }

    tavlek::test::WorkedRoad m_Road;
    // Declared after the road and thus destroyed before it, which detaches the logger from the
    // facade.
    RecordingLog m_Log;
};

TEST_F(SaveTest, WorkedRoadMakesEveryCallWithItsArguments) {
    // The import found below has type 5 and running number 1, so the new one of the same type must
    // get 2.
    engine_double::ScriptRead(1, BytesOf(ImportRecord(1, 5, 1)));
    // Line A2 is current: the import stays the owner of the orders.
    engine_double::Script("d_setorA", 4, S_BADTYPE);
    // Starts at a value that the check at the end refuses, so the test also fails if the hook
    // never runs.
    std::size_t commitsBeforeSuccessLine = 99;
    m_Log.OnLine([&] { commitsBeforeSuccessLine = CountOf("d_trendA"); });
    Save();

    // The fourth d_setorA is the one before the second order. Its S_BADTYPE must not stop the
    // save, so the order is still created and connected. That order has no customer, which is why
    // no pelkokunde follows its pelkoordre_kunde owner call.
    EXPECT_EQ(engine_double::Trace(),
              (std::vector<std::string>{
                  "d_trbeginA(\"PelkoOppdater\", task)",
                  "d_trkeyfindA(pelkoimport_pelkoid, [6 bytes], task, 4)",
                  "d_lockA(3, {pelkoimport 'w', pelkoordre 'w', pelkoitem 'w'}, task, 4)",
                  "d_keyfindA(pelkoimport_pelkoid, [6 bytes], task, 4)",
                  "d_keyprevA(pelkoimport_pelkoid, task, 4)",
                  "d_recreadA([42 bytes], task, 4)",
                  "d_fillnewA(pelkoimport, [42 bytes], task, 4)",
                  "d_setorA(pelkoimport_ordrer, task, 4)",
                  "d_fillnewA(pelkoordre, [344 bytes], task, 4)",
                  "d_connectA(pelkoimport_ordrer, task, 4)",
                  "d_setorA(pelkoordre_items, task, 4)",
                  "d_setorA(pelkoordre_kunde, task, 4)",
                  "d_fillnewA(pelkokunde, [344 bytes], task, 4)",
                  "d_connectA(pelkoordre_kunde, task, 4)",
                  "d_fillnewA(pelkoitem, [208 bytes], task, 4)",
                  "d_connectA(pelkoordre_items, task, 4)",
                  "d_fillnewA(pelkoitem, [208 bytes], task, 4)",
                  "d_connectA(pelkoordre_items, task, 4)",
                  "d_setorA(pelkoimport_ordrer, task, 4)",
                  "d_fillnewA(pelkoordre, [344 bytes], task, 4)",
                  "d_connectA(pelkoimport_ordrer, task, 4)",
                  "d_setorA(pelkoordre_items, task, 4)",
                  "d_setorA(pelkoordre_kunde, task, 4)",
                  "d_fillnewA(pelkoitem, [208 bytes], task, 4)",
                  "d_connectA(pelkoordre_items, task, 4)",
                  "d_trendA(task)",
              }));

    const auto key =
        RecordFrom<pelkoimport_pelkoid>(RecordBytes(engine_double::CallsOf("d_keyfindA")[0], 1));
    // The search starts at the type after the import's own, 5 + 1 = 6, with the lowest 16-bit
    // running number. One step back with d_keyprevA then gives the highest key below, which is the
    // last import of type 5 if there is one.
    EXPECT_EQ((std::vector<int>{key.idkode, key.type, key.lopenr}),
              (std::vector<int>{1, 6, -32768}));
    // The search announced before the lock is the one made after it.
    EXPECT_EQ(RecordBytes(engine_double::CallsOf("d_trkeyfindA")[0], 1),
              RecordBytes(engine_double::CallsOf("d_keyfindA")[0], 1));
    pelkoimport import = m_Road.import.ToTavlekRecord();
    import.lopenr = 2;
    // The order matters: import, first order, its customer, its two lines, second order, its line.
    // This is also the numbering of the d_fillnewA calls that the failure cases script.
    const std::vector<std::string> expected{
        BytesOf(import),
        BytesOf(m_Road.a->ToTavlekRecord()),
        BytesOf(m_Road.k->ToTavlekRecord()),
        BytesOf(m_Road.a1->ToTavlekRecord()),
        BytesOf(m_Road.a2->ToTavlekRecord()),
        BytesOf(m_Road.b->ToTavlekRecord()),
        BytesOf(m_Road.b1->ToTavlekRecord()),
    };
    std::vector<std::string> created;
    for (const auto& call : engine_double::CallsOf("d_fillnewA")) {
        created.push_back(RecordBytes(call, 1));
    }
    EXPECT_EQ(created, expected);

    EXPECT_EQ(m_Log.Lines(), (std::vector<LogLine>{{3, kSaved}}));
    // No commit had been made when the line was written. The save logs success first and commits
    // after, which is what the tests of a failing commit and a failing writer build on.
    EXPECT_EQ(commitsBeforeSuccessLine, 0u);
}

// With no orders the import is still stored. The import below has number 6, so this one gets 7.
TEST_F(SaveTest, EmptyMapStoresTheImportAndCommits) {
    engine_double::ScriptRead(1, BytesOf(ImportRecord(1, 5, 6)));
    Tavlek::SaveToDb(PelkoOrdreMap{}, m_Road.import);
    EXPECT_EQ(Writes(), (std::vector<std::string>{"pelkoimport"}));
    EXPECT_EQ(
        RecordFrom<pelkoimport>(RecordBytes(engine_double::CallsOf("d_fillnewA")[0], 1)).lopenr, 7);
    ExpectCommitted();
}

TEST_F(SaveTest, LockListRequestsEveryEntryWithTheModeWidenedWithItsSign) {
    // An empty list is a success without a call to the engine.
    EXPECT_EQ(Tavlek::LockList('w', {}), 0);
    EXPECT_TRUE(engine_double::Calls().empty());

    engine_double::Script("d_lockA", 1, S_TIMEOUT);
    // The letter \xE9 is 233 as a byte and 233 - 256 = -23 as a signed char. The widening to the
    // 32-bit lock type must keep that sign for every entry, and the status of d_lockA must come
    // back unchanged.
    EXPECT_EQ(Tavlek::LockList('\xE9', {PELKOIMPORT, PELKOORDRE, PELKOITEM}), S_TIMEOUT);
    const auto calls = engine_double::CallsOf("d_lockA");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(std::get<std::int64_t>(calls[0].args[0]), 3);
    EXPECT_EQ(std::get<engine_double::LockRequests>(calls[0].args[1]).value,
              (std::vector<std::pair<std::int32_t, std::int32_t>>{
                  {PELKOIMPORT, -23}, {PELKOORDRE, -23}, {PELKOITEM, -23}}));
    EXPECT_EQ(std::get<std::int64_t>(calls[0].args[3]), kDatabase);
}

TEST_F(SaveTest, TransactionThatDoesNotBeginThrowsAtOnce) {
    engine_double::Script("d_trbeginA", 1, S_TRACTIVE);
    EXPECT_THROW(Save(), TavlekDbLinkSaveException);
    // No abort may follow, since no transaction was begun. The log stays empty for this status,
    // unlike for the one below.
    EXPECT_EQ(engine_double::Trace(),
              (std::vector<std::string>{"d_trbeginA(\"PelkoOppdater\", task)"}));
    EXPECT_TRUE(m_Log.Lines().empty());

    // A user id that the server lost and another task took is said.
    engine_double::Script("d_trbeginA", 2, S_USERIDHELD);
    // There is no Reset in between, so the begin of this save is call number 2.
    EXPECT_THROW(Save(), TavlekDbLinkSaveException);
    EXPECT_EQ(m_Log.Lines(),
              (std::vector<LogLine>{
                  {1, "Tavlek: Lagring til databasen avbrutt pga. feil. (res = -921)."}}));
}

// A scripted status that makes the save fail by path B.
struct StatusFailureCase {
    const char* name;
    const char* function;
    // Counted from 1 since the Reset in SetUp, separately for each function.
    int call;
    std::int32_t status;
    std::vector<std::string> writes;  // before the abort
};

// The case's name, not its bytes, in test names and failure messages.
void PrintTo(const StatusFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class StatusFailureTest : public SaveTest,
                          public ::testing::WithParamInterface<StatusFailureCase> {};

TEST_P(StatusFailureTest, AbortsAndThrowsWithTheStatusInTheLine) {
    const StatusFailureCase& c = GetParam();
    engine_double::Script(c.function, c.call, c.status);
    EXPECT_THROW(Save(), TavlekDbLinkSaveException);
    // The writes include the call that failed, so the list shows both how far the save came and
    // that nothing was written after it.
    EXPECT_EQ(Writes(), c.writes);
    ExpectAborted();
    EXPECT_EQ(m_Log.Lines(), (std::vector<LogLine>{{1, Aborted(c.status)}}));
}

// Cuts entries off the end, so count must not exceed the 13 of the full list. Leaving out 1 ends
// at the last pelkoitem, and leaving out 3 ends at the second pelkoordre.
std::vector<std::string> RoadWritesBut(std::size_t count) {
    return std::vector<std::string>(kRoadWrites.begin(), kRoadWrites.end() - count);
}

// In the worked road d_fillnewA number 6 is the second order and number 7 its line, and d_connectA
// number 6 connects that line. These are the last calls whose status counts, so no later success
// replaces the failure. The status -7 checks that a number is carried into the log line as it is.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusFailureTest,
    ::testing::Values(
        StatusFailureCase{"SearchNotAnnounced", "d_trkeyfindA", 1, S_STORAGE, {}},
        StatusFailureCase{"LockRefused", "d_lockA", 1, S_TIMEOUT, {}},
        StatusFailureCase{"ImportNotCreated", "d_fillnewA", 1, S_DUPLICATE, {"pelkoimport"}},
        StatusFailureCase{"LastLineNotCreated", "d_fillnewA", 7, S_STORAGE, RoadWritesBut(1)},
        StatusFailureCase{"LastLineNotConnected", "d_connectA", 6, S_NOCO, kRoadWrites},
        StatusFailureCase{"LastOrderNotCreated", "d_fillnewA", 6, -7, RoadWritesBut(3)}),
    [](const auto& info) { return std::string(info.param.name); });

// Failures that a later status replaces or that do not count: the batch is
// committed.
struct KeptFailureCase {
    const char* name;
    const char* function;
    int call;
    std::vector<std::string> writes;
    // Set when the first order itself is not created, in which case its customer and lines must
    // not be touched at all.
    bool firstOrderSkipped = false;
};

void PrintTo(const KeptFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class KeptFailureTest : public SaveTest, public ::testing::WithParamInterface<KeptFailureCase> {};

TEST_P(KeptFailureTest, CommitsWhenTheLastDecidingCallGaveZero) {
    const KeptFailureCase& c = GetParam();
    engine_double::Script(c.function, c.call, S_STORAGE);
    if (c.firstOrderSkipped) {
        // Were they converted, A's customer and lines would raise.
        m_Road.k->Navn = std::nullopt;
        m_Road.a1->VareNr = std::nullopt;
        m_Road.a2->Beskrivelse = std::nullopt;
    }
    Save();
    // The failure changes which writes are made but not the outcome: what depends on the failed
    // record is left out and the rest is stored.
    EXPECT_EQ(Writes(), c.writes);
    ExpectCommitted();
}

// A record that is not created loses its connection, and an order loses its customer and lines
// too. A connection that fails leaves the writes as they are, so those cases expect the full list.
// In each case the second order's line comes later with status 0, and the batch is committed.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeptFailureTest,
    ::testing::Values(
        KeptFailureCase{"FirstOrderNotCreated",
                        "d_fillnewA",
                        2,
                        {"pelkoimport", "pelkoordre", "pelkoordre", "pelkoimport_ordrer",
                         "pelkoitem", "pelkoordre_items"},
                        true},
        KeptFailureCase{"FirstOrderNotConnected", "d_connectA", 1, kRoadWrites},
        KeptFailureCase{"CustomerNotCreated",
                        "d_fillnewA",
                        3,
                        {"pelkoimport", "pelkoordre", "pelkoimport_ordrer", "pelkokunde",
                         "pelkoitem", "pelkoordre_items", "pelkoitem", "pelkoordre_items",
                         "pelkoordre", "pelkoimport_ordrer", "pelkoitem", "pelkoordre_items"}},
        KeptFailureCase{"CustomerNotConnected", "d_connectA", 2, kRoadWrites},
        KeptFailureCase{"EarlierLineNotCreated",
                        "d_fillnewA",
                        4,
                        {"pelkoimport", "pelkoordre", "pelkoimport_ordrer", "pelkokunde",
                         "pelkoordre_kunde", "pelkoitem", "pelkoitem", "pelkoordre_items",
                         "pelkoordre", "pelkoimport_ordrer", "pelkoitem", "pelkoordre_items"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SaveTest, CommitThatFailsAbortsAndThrowsAfterTheSuccessLine) {
    // The success line is already written when the commit fails, so the log must hold both lines,
    // success first.
    engine_double::Script("d_trendA", 1, S_STORAGE);
    EXPECT_THROW(Save(), TavlekDbLinkSaveException);
    EXPECT_EQ(Writes(), kRoadWrites);
    const std::vector<engine_double::Call>& calls = engine_double::Calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2].name, "d_trendA");
    EXPECT_EQ(calls.back().name, "d_trabortA");
    EXPECT_EQ(CountOf("d_trabortA"), 1u);
    EXPECT_EQ(m_Log.Lines(), (std::vector<LogLine>{{3, kSaved}, {1, Aborted(S_STORAGE)}}));
}

TEST_F(SaveTest, OrderWithoutLinesLeavesTheStatusOfItsConnection) {
    PelkoOrdreMap map;
    // An order with an empty list of lines is valid, unlike one whose list is null, which raises
    // an error.
    ASSERT_TRUE(map.Add(m_Road.a, tavlek::test::Items({})));

    // The customer's failure does not count.
    engine_double::Script("d_fillnewA", 3, S_STORAGE);
    Tavlek::SaveToDb(map, m_Road.import);
    // The customer is not connected because it was not created, yet the batch is committed: the
    // deciding status is the 0 from connecting the order to the import.
    EXPECT_EQ(Writes(), (std::vector<std::string>{"pelkoimport", "pelkoordre", "pelkoimport_ordrer",
                                                  "pelkokunde"}));
    ExpectCommitted();

    // Clears the calls and the customer's script, so that the numbers start at 1 for the second
    // save. The log is not cleared, hence the look at its last line alone further down.
    engine_double::Reset();
    engine_double::Script("d_connectA", 1, S_NOCO);
    EXPECT_THROW(Tavlek::SaveToDb(map, m_Road.import), TavlekDbLinkSaveException);
    // The customer is created and connected with status 0 after the failure, but that does not
    // replace S_NOCO. With no lines to follow, the status of the order's connection stands and the
    // save aborts.
    EXPECT_EQ(Writes(), (std::vector<std::string>{"pelkoimport", "pelkoordre", "pelkoimport_ordrer",
                                                  "pelkokunde", "pelkoordre_kunde"}));
    ExpectAborted();
    EXPECT_EQ(m_Log.Lines().back(), (LogLine{1, Aborted(S_NOCO)}));
}

struct RunningNumberCase {
    const char* name;
    std::int16_t type;
    // False makes d_keyprevA give S_NOTFOUND, and below is then not used.
    bool recordBelow;
    pelkoimport below;
    // The type expected in the search key, one above type, and then the running number expected in
    // the stored import.
    std::int16_t keyType;
    std::int16_t lopenr;
};

void PrintTo(const RunningNumberCase& c, std::ostream* os) {
    *os << c.name;
}

class RunningNumberTest : public SaveTest,
                          public ::testing::WithParamInterface<RunningNumberCase> {};

TEST_P(RunningNumberTest, FollowsTheImportJustBelowOfTheSameType) {
    const RunningNumberCase& c = GetParam();
    m_Road.import.Type = c.type;
    if (c.recordBelow) {
        engine_double::ScriptRead(1, BytesOf(c.below));
    } else {
        engine_double::Script("d_keyprevA", 1, S_NOTFOUND);
    }
    Tavlek::SaveToDb(PelkoOrdreMap{}, m_Road.import);

    const auto key =
        RecordFrom<pelkoimport_pelkoid>(RecordBytes(engine_double::CallsOf("d_keyfindA")[0], 1));
    EXPECT_EQ((std::vector<int>{key.idkode, key.type, key.lopenr}),
              (std::vector<int>{1, c.keyType, -32768}));
    // Nothing is current when the step back finds no import, so the save must not read a record
    // then.
    EXPECT_EQ(CountOf("d_recreadA"), c.recordBelow ? 1u : 0u);
    const auto created =
        RecordFrom<pelkoimport>(RecordBytes(engine_double::CallsOf("d_fillnewA")[0], 1));
    EXPECT_EQ(created.idkode, 1);
    EXPECT_EQ(created.type, c.type);
    EXPECT_EQ(created.lopenr, c.lopenr);
}

// A number is continued when the import below has the same type, whatever its idkode: 7 gives 8.
// With another type below, or none, it starts at 0. Both additions wrap at 16 bits: type 32767
// gives -32768 in the key while the stored type stays 32767, and running number 32767 gives
// -32768.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunningNumberTest,
    ::testing::Values(RunningNumberCase{"NoneBelow", 5, false, {}, 6, 0},
                      RunningNumberCase{"AnotherTypeBelow", 5, true, ImportRecord(1, 4, 3), 6, 0},
                      RunningNumberCase{"SameTypeAnotherIdKode", 5, true, ImportRecord(0, 5, 7), 6,
                                        8},
                      RunningNumberCase{"TypeAtLargestWrapsInTheKey", 32767, true,
                                        ImportRecord(0, 32767, 4), -32768, 5},
                      RunningNumberCase{"RunningNumberAtLargestWraps", 5, true,
                                        ImportRecord(1, 5, 32767), 6, -32768}),
    [](const auto& info) { return std::string(info.param.name); });

// An error raised inside the transaction that is not a status: path C.
struct RaisedErrorCase {
    const char* name;
    // Changes the road before the save, so that a conversion or a check raises inside the
    // transaction.
    std::function<void(tavlek::test::WorkedRoad&)> spoil;
    std::string message;
};

void PrintTo(const RaisedErrorCase& c, std::ostream* os) {
    *os << c.name;
}

class RaisedErrorTest : public SaveTest, public ::testing::WithParamInterface<RaisedErrorCase> {};

TEST_P(RaisedErrorTest, AbortsAndPassesTheErrorOnWithItsMessage) {
    const RaisedErrorCase& c = GetParam();
    c.spoil(m_Road);
    // The caller must get the original error with its message, not the save's own error, which
    // RaisedBySave would report as a failure.
    EXPECT_EQ(RaisedBySave(), c.message);
    ExpectAborted();
    EXPECT_EQ(m_Log.Lines(), (std::vector<LogLine>{{1, Failed(c.message)}}));
}

constexpr char kNullText[] = "NULLPTR is not supported for this conversion.";

// The spoiled part lies at the start, middle or end of the road, and the abort is the same each
// time. The customer case differs from a customer that the engine refuses: a bad status there does
// not count, but an error raised in converting it ends the save.
INSTANTIATE_TEST_SUITE_P(
    Cases, RaisedErrorTest,
    ::testing::Values(
        RaisedErrorCase{"Import",
                        [](tavlek::test::WorkedRoad& r) { r.import.Merknad = std::nullopt; },
                        kNullText},
        RaisedErrorCase{"SecondOrder",
                        [](tavlek::test::WorkedRoad& r) { r.b->KundeProsjektNr = std::nullopt; },
                        kNullText},
        RaisedErrorCase{"Customer", [](tavlek::test::WorkedRoad& r) { r.k->OrgNr = std::nullopt; },
                        kNullText},
        RaisedErrorCase{"LastLine",
                        [](tavlek::test::WorkedRoad& r) { r.b1->Beskrivelse = std::nullopt; },
                        "Beskrivelse is null."},
        RaisedErrorCase{"NullList", [](tavlek::test::WorkedRoad& r) { r.bItems = nullptr; },
                        "Tavlek: the order 102 has no list of lines."},
        RaisedErrorCase{"NullLine",
                        [](tavlek::test::WorkedRoad& r) {
                            // The null comes after a valid line, so the check must cover the whole
                            // list and not just its first entry.
                            r.aItems = tavlek::test::Items({r.a1, nullptr});
                        },
                        "Tavlek: the order 101 has a null line in its list."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SaveTest, WriterRaisingOnTheSuccessLineLeavesTheBatchUncommitted) {
    // This word is in the success line but not in the failure line, so the writer raises once and
    // the failure can still be logged. As the commit comes after the success line, the raise
    // prevents it.
    m_Log.FailOn("fullført");
    EXPECT_EQ(RaisedBySave(), "the log writer failed");
    ExpectAborted();
    EXPECT_EQ(m_Log.Lines(),
              (std::vector<LogLine>{{3, kSaved}, {1, Failed("the log writer failed")}}));
}

TEST_F(SaveTest, ErrorOfAnotherTypeIsLoggedWithoutAMessageAndPassedOn) {
    // The failure line runs the hook again, and without this flag it would throw a second time
    // while the first error is being handled.
    bool raised = false;
    m_Log.OnLine([&] {
        if (!raised) {
            raised = true;
            throw 42;
        }
    });
    EXPECT_THROW(Save(), int);
    ExpectAborted();
    // An int carries no message, so the line ends after "Message: ". The success line is there
    // because the recording writer got it before the hook threw.
    EXPECT_EQ(m_Log.Lines(), (std::vector<LogLine>{{3, kSaved}, {1, Failed("")}}));
}

TEST_F(SaveTest, WriterRaisingOnAFailureLineStillEndsTheTransaction) {
    // Each pair holds a piece of the failure line and the way to provoke it: a refused import for
    // the line with a status, and a missing text for the line with an error's message.
    const std::vector<std::pair<std::string, std::function<void()>>> failures{
        {"avbrutt", [] { engine_double::Script("d_fillnewA", 1, S_DUPLICATE); }},
        {"Exception ved", [this] { m_Road.import.Merknad = std::nullopt; }},
    };
    for (const auto& [line, fail] : failures) {
        SCOPED_TRACE(line);
        // Each round needs its own count, because ExpectAborted asks for exactly one abort. The
        // reset must come before fail(), as it would otherwise wipe the script just set.
        engine_double::Reset();
        fail();
        m_Log.FailOn(line);
        // The writer's error takes the place of the one being reported, even the save's own. The
        // abort must be made all the same, or the transaction would stay open for the next save on
        // this task.
        EXPECT_EQ(RaisedBySave(), "the log writer failed");
        ExpectAborted();
    }
}

}  // namespace
