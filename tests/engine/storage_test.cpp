// The file itself: damaged files and files of another dictionary give a
// status, never a crash; the integrity check finds damage to the structure.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "engine_fixture.h"
#include "open_storage.h"
#include "task.h"

namespace tavlek::engine::testing {
namespace {

using StorageTest = EngineTest;
using tavlek::testing::ReadFile;
using tavlek::testing::WriteFile;

// A small dictionary of the tests' own: a key with duplicates over two fields.
Dictionary SmallDictionary() {
    return Dictionary{"small", {{1, 8}, {2, 4}}, {{3, 1, 2}}, {{4, 1, {2, 0}, false}}};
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
    Bytes<TavlekDBLink::basidata> buffer{};  // room for the largest record
    for (int32_t type : {PELKOIMPORT, PELKOORDRE}) {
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
            ASSERT_EQ(d_fillnewA(PELKOIMPORT, import.data(), task, 0), S_OKAY);
            OrdreRecord order = MakeOrdre(i);
            ASSERT_EQ(d_fillnewA(PELKOORDRE, order.data(), task, 0), S_OKAY);
        }
        ASSERT_EQ(d_trendA(task), S_OKAY);
        CloseTask(task);
    }
    const std::string good = ReadFile(m_Database);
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
        std::filesystem::remove(m_Database + "-wal");
        std::filesystem::remove(m_Database + "-shm");
        WriteFile(m_Database, c.bytes);
        TASK* task = NewTask();
        EXPECT_EQ(OpenAndReadAll(task), c.status);
        CloseTask(task);
    }
}

TEST_F(StorageTest, FileOfAnotherDictionaryIsRefused) {
    const std::string small = m_Directory + "small";
    ASSERT_EQ(CreateStorage(small, SmallDictionary()), S_OKAY);
    EXPECT_EQ(CreateStorage(small, SmallDictionary()), S_DUPLICATE);
    TASK* task = NewTask();
    EXPECT_EQ(d_openA("small", "s", task), S_DICTMISMATCH);
    EXPECT_EQ(task->Open("ss", "s", SmallDictionary()), S_DICTMISMATCH);
    Dictionary changed = SmallDictionary();
    changed.records[1].size = 6;  // same name, other definition
    EXPECT_EQ(task->Open("small", "s", changed), S_DICTMISMATCH);
    Sql(m_Directory + "plain", "CREATE TABLE t(x)");
    EXPECT_EQ(d_openA("plain", "s", task), S_DICTMISMATCH);
    EXPECT_EQ(task->Open("small", "s", SmallDictionary()), S_OKAY);
}

// A file of the earlier storage format (one table for all records, one for
// memberships, one for key entries) or of a later one is refused before
// anything of it is read or changed, and d_dbformatA names its format.
TEST_F(StorageTest, FileOfAnotherFormatIsRefusedUnchangedAndNamed) {
    for (const char* format : {"1", "3"}) {
        SCOPED_TRACE(format);
        const std::string name = std::string("format") + format;
        Sql(m_Directory + name,
            ("CREATE TABLE meta(name TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;"
             "CREATE TABLE record(addr INTEGER PRIMARY KEY, data BLOB NOT NULL);"
             "INSERT INTO record VALUES ((10151 << 40) + 1, zeroblob(42));"
             "INSERT INTO meta VALUES ('format', '" +
             std::string(format) + "'), ('dictionary', 'ss');")
                .c_str());
        const std::string before = ReadFile(m_Directory + name);
        TASK* task = NewTask();
        for (const char* mode : {"s", "r"}) {
            EXPECT_EQ(d_openA(name.c_str(), mode, task), S_FORMAT) << mode;
        }
        int32_t found = 0, expected = 0;
        EXPECT_EQ(d_dbformatA(name.c_str(), task, &found, &expected), S_OKAY);
        EXPECT_EQ(found, std::stoi(format));
        EXPECT_EQ(expected, 2);
        EXPECT_EQ(ReadFile(m_Directory + name), before);
        EXPECT_FALSE(std::filesystem::exists(m_Directory + name + "-wal"));
    }
    TASK* task = NewTask();
    int32_t found = 0, expected = 0;
    EXPECT_EQ(d_dbformatA("ss", task, &found, &expected), S_OKAY);
    EXPECT_EQ(found, expected);
    Sql(m_Directory + "plain", "CREATE TABLE t(x)");
    EXPECT_EQ(d_dbformatA("plain", task, &found, &expected), S_DICTMISMATCH);
    EXPECT_EQ(d_dbformatA("missing", task, &found, &expected), S_NOFILE);
}

// The database file and its -wal and -shm are used only as regular files of
// the directory: a symlink at any of them is refused, and nothing is made
// or changed where it points.
TEST_F(StorageTest, SymlinksAtTheDatabaseFilesAreRefused) {
    const std::string outside = m_Directory + "outside/";
    std::filesystem::create_directory(outside);
    ASSERT_EQ(d_dbcreateA(outside.c_str(), "foreign"), S_OKAY);
    const std::string foreign = ReadFile(outside + "foreign");
    const struct {
        const char* name;
        std::string link;
        std::string target;
    } cases[] = {
        {"database", m_Database, outside + "foreign"},
        {"wal", m_Database + "-wal", outside + "made-wal"},
        {"shm", m_Database + "-shm", outside + "made-shm"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string moved = m_Directory + "kept";
        std::filesystem::rename(m_Database, moved);
        if (c.link != m_Database) {
            std::filesystem::copy_file(moved, m_Database);
        }
        std::filesystem::create_symlink(c.target, c.link);
        TASK* task = NewTask();
        for (const char* mode : {"s", "r"}) {
            EXPECT_EQ(d_openA("ss", mode, task), S_NOFILE) << mode;
        }
        CloseTask(task);
        EXPECT_EQ(ReadFile(outside + "foreign"), foreign);
        for (const char* made : {"made-wal", "made-shm", "foreign-wal", "foreign-shm"}) {
            EXPECT_FALSE(std::filesystem::exists(outside + made)) << made;
        }
        std::filesystem::remove(c.link);
        std::filesystem::remove(m_Database);
        std::filesystem::rename(moved, m_Database);
    }
    EXPECT_EQ(Problems(OpenTask()), "");
}

TEST_F(StorageTest, KeyWithDuplicatesKeepsEveryRecordInValueThenCreationOrder) {
    ASSERT_EQ(CreateStorage(m_Directory + "small", SmallDictionary()), S_OKAY);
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

    // A member's record number outside its type's range would be the
    // address of a record of another (larger) type; a key field outside the
    // int16 range cannot be a key value.
    for (const char* damage : {"UPDATE record_10155 SET number = number + (1 << 40);",
                               "UPDATE record_10155 SET number = -1;"}) {
        SCOPED_TRACE(damage);
        Sql(m_Database, damage);
        task = OpenTask();
        ASSERT_EQ(d_recfrstA(PELKOIMPORT, task, 0), S_OKAY);
        ASSERT_EQ(d_setorA(PELKOIMPORT_ORDRER, task, 0), S_OKAY);
        EXPECT_EQ(d_findfmA(PELKOIMPORT_ORDRER, task, 0), S_STORAGE);
        CloseTask(task);
    }
    Sql(m_Database, "UPDATE record_10151 SET key_151006_0 = 70000;");
    task = OpenTask();
    EXPECT_EQ(d_keyfrstA(PELKOIMPORT_PELKOID, task, 0), S_STORAGE);
    CloseTask(task);

    // A journal left by a removed database would be replayed onto a new one.
    WriteFile(m_Directory + "gone-wal", "left behind");
    EXPECT_EQ(CreateStorage(m_Directory + "gone", SmallDictionary()), S_DUPLICATE);

    // A file that is not one of ours is refused unchanged.
    WriteFile(m_Directory + "empty", "");
    task = NewTask();
    EXPECT_EQ(d_openA("empty", "s", task), S_DICTMISMATCH);
    EXPECT_EQ(ReadFile(m_Directory + "empty"), "");
    CloseTask(task);
}

TEST_F(StorageTest, IntegrityCheckReportsDamagedStructure) {
    TASK* task = OpenTask();
    ASSERT_EQ(d_trbeginA("t", task), S_OKAY);
    AddImportWithOrder(task, MakeImport(1, 1, 0), 1);
    ASSERT_EQ(d_trendA(task), S_OKAY);
    ASSERT_EQ(Problems(task), "");
    CloseTask(task);

    Sql(m_Database,
        "UPDATE record_10155 SET data = zeroblob(41);"
        "UPDATE record_10151 SET key_151006_2 = 7;"
        "UPDATE record_10155 SET owner_20072 = 5;"
        "INSERT INTO record_10156(number, owner_20074, data) VALUES (6, 1, zeroblob(208));");
    task = OpenTask();
    const std::string problems = Problems(task);
    const std::string import = std::to_string(PELKOIMPORT), ordre = std::to_string(PELKOORDRE);
    for (const std::string& line : {
             "status " + std::to_string(S_STORAGE),
             "record " + ordre + ":1: 41 bytes, its type has " +
                 std::to_string(sizeof(TavlekDBLink::pelkoordre)),
             "record " + import + ":1: key " + std::to_string(PELKOIMPORT_PELKOID) +
                 " differs from the record's fields",
             "set " + std::to_string(PELKOIMPORT_ORDRER) + " member " + ordre + ":1 under " +
                 import + ":5: owner does not exist",
             "set " + std::to_string(PELKOORDRE_ITEMS) + " member " + std::to_string(PELKOITEM) +
                 ":6: owner or seq missing",
         }) {
        EXPECT_NE(problems.find(line), std::string::npos) << line << " in\n" << problems;
    }
    // The report is cut to the buffer, always terminated.
    char small[16];
    EXPECT_EQ(d_integrityA(small, sizeof small, task, 0), S_STORAGE);
    EXPECT_EQ(std::strlen(small), sizeof small - 1);
}

}  // namespace
}  // namespace tavlek::engine::testing
