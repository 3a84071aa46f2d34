/*
 * Gives each test a database of its own and removes it afterwards. SetUp settles the paths and the
 * lock wait, makes a schema when on the server, and creates the database last; TearDown goes the
 * other way, children first, then tasks, then the schema. The record builders turn zeroed structs
 * into byte arrays, the form in which tests hand records to the engine and compare them.
 */
#include "engine_fixture.h"

#include <stdlib.h>

#include <cstring>

#include "test_server.h"

namespace tavlek::engine::testing {

namespace {

template <class Record>
Bytes<Record> BytesOf(const Record& record) {
    Bytes<Record> bytes;
    std::memcpy(bytes.data(), &record, bytes.size());
    return bytes;
}

}  // namespace

ImportRecord MakeImport(int16_t idkode, int16_t type, int16_t lopenr) {
    TavlekDBLink::pelkoimport record{};
    record.idkode = idkode;
    record.type = type;
    record.lopenr = lopenr;
    std::memcpy(record.merknad, "merknad", 7);
    return BytesOf(record);
}

OrdreRecord MakeOrdre(int32_t ordrenr) {
    TavlekDBLink::pelkoordre record{};
    record.ordrenr = ordrenr;
    record.ordrenr2 = ordrenr;
    return BytesOf(record);
}

ItemRecord MakeItem(int32_t medarbnr) {
    TavlekDBLink::pelkoitem record{};
    record.posttype = 'V';
    record.medarbnr = medarbnr;
    return BytesOf(record);
}

KeyValue MakeKey(int16_t idkode, int16_t type, int16_t lopenr) {
    return BytesOf(TavlekDBLink::pelkoimport_pelkoid{idkode, type, lopenr});
}

// Copies the bytes out because the offset need not be aligned for the type; FF FF reads as -1.
int16_t Int16At(const unsigned char* bytes, size_t offset) {
    int16_t value;
    std::memcpy(&value, bytes + offset, 2);
    return value;
}

int32_t Int32At(const unsigned char* bytes, size_t offset) {
    int32_t value;
    std::memcpy(&value, bytes + offset, 4);
    return value;
}

void EngineTest::SetUp() {
    m_Directory = m_Temp.path().string() + "/";
    m_Database = m_Directory + "ss";
    ::setenv("TAVLEK_LOCK_TIMEOUT_MS", "300", 1);
    // The schema has to be there before d_dbcreateA runs. Elsewhere m_Schema stays empty, which
    // tells TearDown that there is nothing to drop.
    if (tavlek::testing::OnServer()) {
        m_Schema = tavlek::testing::PutOnServer(m_Directory);
    }
    ASSERT_EQ(d_dbcreateA(m_Directory.c_str(), "ss"), S_OKAY) << FailureWords(nullptr);
}

void EngineTest::TearDown() {
    m_Children.clear();
    for (TASK* task : m_Tasks) {
        d_closetaskA(task);
    }
    if (!m_Schema.empty()) {
        tavlek::testing::DropSchema(m_Schema);
    }
}

TASK* EngineTest::NewTask() {
    TASK* task = nullptr;
    EXPECT_EQ(d_opentaskA(&task), S_OKAY);
    EXPECT_EQ(d_dbfpathA(m_Directory.c_str(), task), S_OKAY);
    m_Tasks.push_back(task);
    return task;
}

// The directory in the name is a false one: the database must be found through the path NewTask
// set.
TASK* EngineTest::OpenTask(const char* mode) {
    TASK* task = NewTask();
    EXPECT_EQ(d_openA("somewhere/ss", mode, task), S_OKAY);
    return task;
}

void EngineTest::CloseTask(TASK* task) {
    // Forgotten first, so that TearDown does not close the task a second time.
    std::erase(m_Tasks, task);
    EXPECT_EQ(d_closetaskA(task), S_OKAY);
}

void EngineTest::CommitImport(TASK* task, int16_t idkode, int16_t type, int16_t lopenr) {
    ASSERT_EQ(d_trbeginA("t", task), S_OKAY);
    ImportRecord record = MakeImport(idkode, type, lopenr);
    ASSERT_EQ(d_fillnewA(PELKOIMPORT, record.data(), task, 0), S_OKAY);
    ASSERT_EQ(d_trendA(task), S_OKAY);
}

void EngineTest::AddImportWithOrder(TASK* task, const ImportRecord& import, int32_t ordrenr) {
    ASSERT_EQ(d_fillnewA(PELKOIMPORT, import.data(), task, 0), S_OKAY);
    // Makes the new import the owner in the set while it is still current; creating the order then
    // moves the current record, and d_connectA joins the two.
    ASSERT_EQ(d_setorA(PELKOIMPORT_ORDRER, task, 0), S_OKAY);
    OrdreRecord order = MakeOrdre(ordrenr);
    ASSERT_EQ(d_fillnewA(PELKOORDRE, order.data(), task, 0), S_OKAY);
    ASSERT_EQ(d_connectA(PELKOIMPORT_ORDRER, task, 0), S_OKAY);
}

std::string EngineTest::Problems(TASK* task) {
    char report[4096] = "";
    int32_t status = d_integrityA(report, sizeof report, task, 0);
    if (status == S_OKAY) {
        return "";
    }
    return "status " + std::to_string(status) + ": " + report;
}

tavlek::testing::ChildProcess& EngineTest::Spawn(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{ENGINE_CHILD};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    tavlek::testing::ChildOptions options;
    options.inputPipe = true;
    // A deque keeps earlier elements in place when it grows, so references from previous calls
    // stay valid.
    return m_Children.emplace_back(argv, options);
}

}  // namespace tavlek::engine::testing
