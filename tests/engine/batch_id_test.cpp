// Batch ids: a transaction named by an id stores it with its first record,
// the write lock finds it again, and a database made before the table of
// batch ids gets it from its first transaction that names one.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "engine_fixture.h"
#include "pg/connection.h"
#include "test_server.h"

namespace tavlek::engine::testing {
namespace {

using BatchIdTest = EngineTest;

LOCK_REQUEST kWrite{PELKOIMPORT, 'w'};

// Begins, names the transaction id and takes the write lock.
void BeginNamed(TASK* task, const std::string& id) {
    ASSERT_EQ(d_trbeginA("t", task), S_OKAY);
    ASSERT_EQ(d_trbatchA(id.c_str(), task), S_OKAY);
    ASSERT_EQ(d_lockA(1, &kWrite, task, 0), S_OKAY);
}

// The stored ids in the order d_batchnextA walks them, each with the idkode
// of the import it was stored with.
std::vector<std::pair<std::string, int16_t>> StoredIds(TASK* task) {
    std::vector<std::pair<std::string, int16_t>> ids;
    std::string after;
    char id[TAVLEK_MAX_BATCHID + 1];
    while (d_batchnextA(after.c_str(), id, sizeof id, task, 0) == S_OKAY) {
        ImportRecord import{};
        EXPECT_EQ(d_recreadA(import.data(), task, 0), S_OKAY);
        ids.emplace_back(id, Int16At(import.data(), 0));
        after = id;
    }
    return ids;
}

TEST_F(BatchIdTest, AStoredIdIsFoundWithItsImportAndWalkedInByteOrder) {
    TASK* task = OpenTask();
    const std::string first = "terminal-7/2026-12-25/\xc3\xb8";  // UTF-8 beyond ASCII
    BeginNamed(task, first);
    EXPECT_EQ(d_batchfindA(task, 0), S_NOTFOUND);
    AddImportWithOrder(task, MakeImport(3, 1, 0), 10);
    ASSERT_EQ(d_trendA(task), S_OKAY);

    BeginNamed(task, "a-second");
    AddImportWithOrder(task, MakeImport(4, 1, 0), 11);
    ASSERT_EQ(d_trendA(task), S_OKAY);

    // An aborted transaction keeps no id; one that created nothing stores none.
    BeginNamed(task, "aborted");
    AddImportWithOrder(task, MakeImport(5, 1, 0), 12);
    ASSERT_EQ(d_trabortA(task), S_OKAY);
    BeginNamed(task, "empty");
    ASSERT_EQ(d_trendA(task), S_OKAY);

    // Sent again: found, with the import it went in under made current.
    BeginNamed(task, first);
    ASSERT_EQ(d_batchfindA(task, 0), S_OKAY);
    ImportRecord import{};
    ASSERT_EQ(d_recreadA(import.data(), task, 0), S_OKAY);
    EXPECT_EQ(Int16At(import.data(), 0), 3);
    int32_t type = 0;
    ASSERT_EQ(d_crtypeA(&type, task, 0), S_OKAY);
    EXPECT_EQ(type, PELKOIMPORT);
    ASSERT_EQ(d_trabortA(task), S_OKAY);

    CloseTask(task);
    TASK* reader = OpenTask("r");
    const std::vector<std::pair<std::string, int16_t>> expected = {{"a-second", 4}, {first, 3}};
    EXPECT_EQ(StoredIds(reader), expected);
    EXPECT_EQ(Problems(reader), "");
}

TEST_F(BatchIdTest, CallsThatDoNotBelongAndIdsThatAreNotIds) {
    TASK* task = OpenTask();
    EXPECT_EQ(d_trbatchA("x", task), S_NOTRANS);
    EXPECT_EQ(d_batchfindA(task, 0), S_NOTRANS);

    ASSERT_EQ(d_trbeginA("t", task), S_OKAY);
    const std::pair<std::string, int32_t> ids[] = {
        {"", S_BADARG},
        {std::string(TAVLEK_MAX_BATCHID + 1, 'x'), S_BADARG},
        {"\xff\xfe", S_BADARG},  // not UTF-8
        {"\xc3", S_BADARG},      // cut in a character
    };
    for (const auto& [id, status] : ids) {
        EXPECT_EQ(d_trbatchA(id.c_str(), task), status) << id.size() << " bytes";
    }
    EXPECT_EQ(d_trbatchA(nullptr, task), S_BADARG);
    EXPECT_EQ(d_lockA(1, &kWrite, task, 0), S_OKAY);
    EXPECT_EQ(d_batchfindA(task, 0), S_BADARG);  // no id named
    EXPECT_EQ(d_trbatchA("late", task), S_TRACTIVE);
    ASSERT_EQ(d_trabortA(task), S_OKAY);

    ASSERT_EQ(d_trbeginA("t", task), S_OKAY);
    EXPECT_EQ(d_trbatchA(std::string(TAVLEK_MAX_BATCHID, 'y').c_str(), task), S_OKAY);
    EXPECT_EQ(d_trbatchA("again", task), S_TRACTIVE);
    EXPECT_EQ(d_batchfindA(task, 0), S_NOTRANS);  // not yet write-locked
    ASSERT_EQ(d_trabortA(task), S_OKAY);

    char small[TAVLEK_MAX_BATCHID];
    EXPECT_EQ(d_batchnextA("", small, sizeof small, task, 0), S_BADARG);

    TASK* reader = OpenTask("r");
    ASSERT_EQ(d_trbeginA("t", reader), S_OKAY);
    EXPECT_EQ(d_trbatchA("x", reader), S_READONLY);
    ASSERT_EQ(d_trabortA(reader), S_OKAY);
}

TEST_F(BatchIdTest, ForgottenIdsAreGoneAndTheirRecordsStay) {
    TASK* task = OpenTask();
    for (const char* id : {"one", "two"}) {
        BeginNamed(task, id);
        AddImportWithOrder(task, MakeImport(id[0] == 'o' ? 1 : 2, 1, 0), 1);
        ASSERT_EQ(d_trendA(task), S_OKAY);
    }
    int64_t forgotten = -1;
    EXPECT_EQ(d_batchforgetA(0, &forgotten, task, 0), S_NOTRANS);
    ASSERT_EQ(d_trbeginA("t", task), S_OKAY);
    EXPECT_EQ(d_batchforgetA(0, nullptr, task, 0), S_BADARG);
    ASSERT_EQ(d_batchforgetA(0, &forgotten, task, 0), S_OKAY);  // none stored before 1970
    EXPECT_EQ(forgotten, 0);
    ASSERT_EQ(d_batchforgetA(std::time(nullptr) + 1, &forgotten, task, 0), S_OKAY);
    EXPECT_EQ(forgotten, 2);
    ASSERT_EQ(d_trendA(task), S_OKAY);

    EXPECT_TRUE(StoredIds(task).empty());
    KeyValue key = MakeKey(2, 1, 0);
    EXPECT_EQ(d_keyfindA(PELKOIMPORT_PELKOID, key.data(), task, 0), S_OKAY);
    // A forgotten id names a new batch again.
    BeginNamed(task, "one");
    EXPECT_EQ(d_batchfindA(task, 0), S_NOTFOUND);
    ASSERT_EQ(d_trabortA(task), S_OKAY);
    EXPECT_EQ(Problems(task), "");
}

// On a server the id costs no round trip of its own: the lookup goes with
// the write lock and the id with the commit, so a save still waits twice
// (the lock with the running number's search announced before it, the
// commit).
TEST_F(BatchIdTest, ASaveWithAnIdWaitsForTheServerAsOftenAsOneWithout) {
    TASK* task = OpenTask();
    CommitImport(task, 1, 5, 0);
    for (const char* id : {"", "first", "second"}) {
        const uint64_t before = pg::RoundTripsOfProcess();
        ASSERT_EQ(d_trbeginA("t", task), S_OKAY);
        if (*id != '\0') {
            ASSERT_EQ(d_trbatchA(id, task), S_OKAY);
        }
        auto next = MakeKey(1, 6, -32768);
        ASSERT_EQ(d_trkeyfindA(PELKOIMPORT_PELKOID, next.data(), task, 0), S_OKAY);
        ASSERT_EQ(d_lockA(1, &kWrite, task, 0), S_OKAY);
        if (*id != '\0') {
            ASSERT_EQ(d_batchfindA(task, 0), S_NOTFOUND);
        }
        EXPECT_EQ(d_keyfindA(PELKOIMPORT_PELKOID, next.data(), task, 0), S_NOTFOUND);
        ASSERT_EQ(d_keyprevA(PELKOIMPORT_PELKOID, task, 0), S_OKAY);
        ImportRecord below{};
        ASSERT_EQ(d_recreadA(below.data(), task, 0), S_OKAY);
        AddImportWithOrder(task,
                           MakeImport(1, 5, static_cast<int16_t>(Int16At(below.data(), 4) + 1)), 7);
        ASSERT_EQ(d_trendA(task), S_OKAY);
        if (!m_Schema.empty()) {
            EXPECT_EQ(pg::RoundTripsOfProcess() - before, 2u) << "id \"" << id << "\"";
        }
    }
}

// The stored ids in the order d_batchnextA walks them, each with the address
// of the record it was stored with, made current by the walk.
std::vector<std::pair<std::string, DB_ADDR>> StoredIdAddresses(TASK* task) {
    std::vector<std::pair<std::string, DB_ADDR>> ids;
    std::string after;
    char id[TAVLEK_MAX_BATCHID + 1];
    while (d_batchnextA(after.c_str(), id, sizeof id, task, 0) == S_OKAY) {
        DB_ADDR address = 0;
        EXPECT_EQ(d_crgetA(&address, task, 0), S_OKAY);
        ids.emplace_back(id, address);
        after = id;
    }
    return ids;
}

// In a read transaction a server gives the ids a page at a time; outside one
// (and on the embedded file) one at a time: the same ids and records.
TEST_F(BatchIdTest, AWalkOfManyIdsInOneTransactionTakesFewRoundTrips) {
    constexpr int kIds = 150;
    TASK* task = OpenTask();
    for (int i = 0; i < kIds; ++i) {
        BeginNamed(task, "id-" + std::to_string(1000 + i));
        AddImportWithOrder(task, MakeImport(static_cast<int16_t>(i), 1, 0), 1);
        ASSERT_EQ(d_trendA(task), S_OKAY);
    }
    TASK* reader = OpenTask("r");
    const std::vector<std::pair<std::string, int16_t>> withImports = StoredIds(reader);
    ASSERT_EQ(withImports.size(), static_cast<size_t>(kIds));
    for (int i = 0; i < kIds; ++i) {
        EXPECT_EQ(withImports[static_cast<size_t>(i)],
                  std::make_pair("id-" + std::to_string(1000 + i), static_cast<int16_t>(i)));
    }
    const std::vector<std::pair<std::string, DB_ADDR>> oneByOne = StoredIdAddresses(reader);
    ASSERT_EQ(d_trbeginA("t", reader), S_OKAY);
    const uint64_t before = pg::RoundTripsOfProcess();
    EXPECT_EQ(StoredIdAddresses(reader), oneByOne);
    if (!m_Schema.empty()) {
        EXPECT_LE(pg::RoundTripsOfProcess() - before, 4u) << "pages of 16, 64 and 256 ids";
    }
    EXPECT_EQ(StoredIds(reader), withImports);
    ASSERT_EQ(d_trabortA(reader), S_OKAY);
}

// Drops the table of batch ids, as in a database made before it had one.
void DropBatchTable(const std::string& database, const std::string& schema) {
    if (tavlek::testing::OnServer()) {
        ASSERT_EQ(tavlek::testing::ServerSql(schema, "DROP TABLE batch_ids"), "");
        return;
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "DROP TABLE batch_ids", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

TEST_F(BatchIdTest, ADatabaseWithoutTheTableGetsItFromItsFirstNamedTransaction) {
    DropBatchTable(m_Database, m_Schema);
    TASK* reader = OpenTask("r");
    TASK* task = OpenTask();
    TASK* early = OpenTask();
    EXPECT_TRUE(StoredIds(reader).empty());

    // A transaction without an id leaves the database as it was made.
    CommitImport(task, 1, 1, 0);
    // The table made by a transaction that is aborted goes with it.
    BeginNamed(task, "first");
    AddImportWithOrder(task, MakeImport(2, 1, 0), 1);
    ASSERT_EQ(d_trabortA(task), S_OKAY);
    EXPECT_TRUE(StoredIds(task).empty());

    BeginNamed(task, "first");
    EXPECT_EQ(d_batchfindA(task, 0), S_NOTFOUND);
    AddImportWithOrder(task, MakeImport(2, 1, 0), 1);
    ASSERT_EQ(d_trendA(task), S_OKAY);
    BeginNamed(task, "first");
    EXPECT_EQ(d_batchfindA(task, 0), S_OKAY);
    ASSERT_EQ(d_trabortA(task), S_OKAY);

    // A task opened before the table was made finds it, and stores in it.
    BeginNamed(early, "first");
    EXPECT_EQ(d_batchfindA(early, 0), S_OKAY);
    ASSERT_EQ(d_trabortA(early), S_OKAY);
    BeginNamed(early, "second");
    EXPECT_EQ(d_batchfindA(early, 0), S_NOTFOUND);
    AddImportWithOrder(early, MakeImport(3, 1, 0), 2);
    ASSERT_EQ(d_trendA(early), S_OKAY);

    CloseTask(reader);
    reader = OpenTask("r");
    const std::vector<std::pair<std::string, int16_t>> expected = {{"first", 2}, {"second", 3}};
    EXPECT_EQ(StoredIds(reader), expected);
    EXPECT_EQ(Problems(reader), "");
}

}  // namespace
}  // namespace tavlek::engine::testing
