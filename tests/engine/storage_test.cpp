// The file itself: damaged files and files of another dictionary give a
// status, never a crash; the integrity check finds damage to the structure.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "engine_fixture.h"
#include "storage.h"
#include "task.h"

namespace tavlek::engine::testing {
namespace {

using StorageTest = EngineTest;

// A small dictionary of the tests' own: a key with duplicates over two fields.
Dictionary SmallDictionary() {
    return Dictionary{"small", {{1, 8}, {2, 4}}, {{3, 1, 2}}, {{4, 1, {2, 0}, false}}};
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void Sql(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// Opens the database, reads every record it can reach (whatever each read
// gives, it must not crash) and checks it: the open's status when it fails,
// else the check's.
int32_t OpenAndReadAll(TASK* task) {
    int32_t status = d_openA("ss", "s", task);
    if (status != S_OKAY) {
        return status;
    }
    std::array<unsigned char, 2712> buffer{};
    for (int32_t type : {kImport, kOrdre}) {
        for (status = d_recfrstA(type, task, 0); status == S_OKAY;
             status = d_recnextA(type, task, 0)) {
            d_recreadA(buffer.data(), task, 0);
        }
    }
    char report[1024];
    status = d_integrityA(report, sizeof report, task, 0);
    d_closeA(task);
    return status;
}

TEST_F(StorageTest, DamagedFilesGiveAStatus) {
    {
        TASK* task = OpenTask();
        ASSERT_EQ(d_trbeginA("t", task), S_OKAY);
        for (int i = 0; i < 3000; ++i) {
            ImportRecord import = MakeImport(1, static_cast<int16_t>(i / 1000), i % 1000);
            ASSERT_EQ(d_fillnewA(kImport, import.data(), task, 0), S_OKAY);
            OrdreRecord order = MakeOrdre(i);
            ASSERT_EQ(d_fillnewA(kOrdre, order.data(), task, 0), S_OKAY);
        }
        ASSERT_EQ(d_trendA(task), S_OKAY);
        CloseTask(task);
    }
    const std::string good = ReadFile(database_);
    ASSERT_GT(good.size(), 100000u);
    std::mt19937 random(4711);
    std::string noise(good.size(), '\0');
    for (char& c : noise) {
        c = static_cast<char>(random());
    }
    std::string scribbled = good;
    for (size_t at = 8192; at < scribbled.size(); at += 4096) {
        for (size_t i = 0; i < 64; ++i) {
            scribbled[at + 100 + i] = static_cast<char>(random());
        }
    }
    const struct {
        const char* name;
        std::string bytes;
        int32_t status;
    } cases[] = {
        {"random bytes", noise, S_DICTMISMATCH},
        {"text", "not a database\n", S_DICTMISMATCH},
        {"empty", "", S_DICTMISMATCH},
        {"header only", good.substr(0, 100), S_STORAGE},
        {"cut in half", good.substr(0, good.size() / 2), S_STORAGE},
        {"pages scribbled over", scribbled, S_STORAGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(database_ + "-wal");
        std::filesystem::remove(database_ + "-shm");
        WriteFile(database_, c.bytes);
        TASK* task = NewTask();
        EXPECT_EQ(OpenAndReadAll(task), c.status);
        CloseTask(task);
    }
}

TEST_F(StorageTest, FileOfAnotherDictionaryIsRefused) {
    const std::string small = directory_ + "small";
    ASSERT_EQ(CreateStorage(small, SmallDictionary()), S_OKAY);
    EXPECT_EQ(CreateStorage(small, SmallDictionary()), S_DUPLICATE);
    TASK* task = NewTask();
    EXPECT_EQ(d_openA("small", "s", task), S_DICTMISMATCH);
    EXPECT_EQ(task->Open("ss", "s", SmallDictionary()), S_DICTMISMATCH);
    Dictionary changed = SmallDictionary();
    changed.records[1].size = 6;  // same name, other definition
    EXPECT_EQ(task->Open("small", "s", changed), S_DICTMISMATCH);
    Sql(directory_ + "plain", "CREATE TABLE t(x)");
    EXPECT_EQ(d_openA("plain", "s", task), S_DICTMISMATCH);
    EXPECT_EQ(task->Open("small", "s", SmallDictionary()), S_OKAY);
}

TEST_F(StorageTest, KeyWithDuplicatesKeepsEveryRecordInValueThenCreationOrder) {
    ASSERT_EQ(CreateStorage(directory_ + "small", SmallDictionary()), S_OKAY);
    TASK* task = NewTask();
    ASSERT_EQ(task->Open("small", "s", SmallDictionary()), S_OKAY);
    ASSERT_EQ(d_trbeginA("t", task), S_OKAY);
    // Key fields: the int16 at offset 2, then the one at offset 0; offset 4 tells records apart.
    const int16_t records[][3] = {{5, 1, 0}, {5, 1, 1}, {-5, 1, 2}, {0, -1, 3}, {-5, 1, 4}};
    for (const auto& r : records) {
        unsigned char record[8] = {};
        std::memcpy(record, r, sizeof r);
        ASSERT_EQ(d_fillnewA(1, record, task, 0), S_OKAY);
    }
    ASSERT_EQ(d_trendA(task), S_OKAY);
    std::vector<int16_t> order;
    for (int32_t s = d_keyfrstA(4, task, 0); s == S_OKAY; s = d_keynextA(4, task, 0)) {
        unsigned char record[8];
        ASSERT_EQ(d_recreadA(record, task, 0), S_OKAY);
        order.push_back(Int16At(record, 4));
    }
    EXPECT_EQ(order, (std::vector<int16_t>{3, 2, 4, 0, 1}));
    int16_t key[2] = {1, 5};
    ASSERT_EQ(d_keyfindA(4, key, task, 0), S_OKAY);
    ASSERT_EQ(d_keyprevA(4, task, 0), S_OKAY);
    unsigned char record[8];
    ASSERT_EQ(d_recreadA(record, task, 0), S_OKAY);
    EXPECT_EQ(Int16At(record, 4), 4);
    EXPECT_EQ(Problems(task), "");
}

TEST_F(StorageTest, DamageIsNotLetIntoTheCallersBuffersOrOntoOtherFiles) {
    TASK* task = OpenTask();
    ASSERT_EQ(d_trbeginA("t", task), S_OKAY);
    AddImportWithOrder(task, MakeImport(1, 1, 0), 1);
    ASSERT_EQ(d_trendA(task), S_OKAY);
    CloseTask(task);

    // A member address of an unknown type, then of the import's own (larger)
    // type: either would be read into a buffer sized for an order.
    for (const char* damage : {"UPDATE member SET addr = (4711 << 40) + 1;",
                               "UPDATE member SET addr = (10151 << 40) + 1;"}) {
        SCOPED_TRACE(damage);
        Sql(database_, damage);
        task = OpenTask();
        ASSERT_EQ(d_recfrstA(kImport, task, 0), S_OKAY);
        ASSERT_EQ(d_setorA(kImportOrdrer, task, 0), S_OKAY);
        EXPECT_EQ(d_findfmA(kImportOrdrer, task, 0), S_STORAGE);
        CloseTask(task);
    }
    // A key entry that leads to an order instead of an import.
    Sql(database_, "UPDATE key_entry SET addr = (10155 << 40) + 1;");
    task = OpenTask();
    EXPECT_EQ(d_keyfrstA(kImportKey, task, 0), S_STORAGE);
    CloseTask(task);

    // A journal left by a removed database would be replayed onto a new one.
    WriteFile(directory_ + "gone-wal", "left behind");
    EXPECT_EQ(CreateStorage(directory_ + "gone", SmallDictionary()), S_DUPLICATE);

    // A file that is not one of ours is refused unchanged.
    WriteFile(directory_ + "empty", "");
    task = NewTask();
    EXPECT_EQ(d_openA("empty", "s", task), S_DICTMISMATCH);
    EXPECT_EQ(ReadFile(directory_ + "empty"), "");
    CloseTask(task);
}

TEST_F(StorageTest, IntegrityCheckReportsDamagedStructure) {
    TASK* task = OpenTask();
    ASSERT_EQ(d_trbeginA("t", task), S_OKAY);
    AddImportWithOrder(task, MakeImport(1, 1, 0), 1);
    ASSERT_EQ(d_trendA(task), S_OKAY);
    ASSERT_EQ(Problems(task), "");
    CloseTask(task);

    Sql(database_,
        "UPDATE record SET data = zeroblob(41) WHERE addr >> 40 = 10155;"
        "UPDATE key_entry SET value = x'800280018000';"
        "INSERT INTO member VALUES (20074, 5, 1, 6);");
    task = OpenTask();
    std::string problems = Problems(task);
    EXPECT_NE(problems.find("status -110"), std::string::npos) << problems;
    EXPECT_NE(problems.find("record 10155:1: 41 bytes, its type has 344"), std::string::npos)
        << problems;
    EXPECT_NE(problems.find("key 151006 entry of 10151:1: value differs"), std::string::npos)
        << problems;
    EXPECT_NE(problems.find("record 10151:1: no entry in key 151006"), std::string::npos)
        << problems;
    EXPECT_NE(problems.find("set 20074 member 0:6 under 0:5: owner not of the owner type"),
              std::string::npos)
        << problems;
    // The report is cut to the buffer, always terminated.
    char small[16];
    EXPECT_EQ(d_integrityA(small, sizeof small, task, 0), S_STORAGE);
    EXPECT_EQ(std::strlen(small), sizeof small - 1);
}

}  // namespace
}  // namespace tavlek::engine::testing
