#include "engine_fixture.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "test_server.h"

namespace tavlek::engine::testing {

namespace {

void PutInt16(unsigned char* bytes, size_t offset, int16_t value) {
    std::memcpy(bytes + offset, &value, 2);
}

}  // namespace

ImportRecord MakeImport(int16_t idkode, int16_t type, int16_t lopenr) {
    ImportRecord record{};
    PutInt16(record.data(), 0, idkode);
    PutInt16(record.data(), 2, type);
    PutInt16(record.data(), 4, lopenr);
    std::memcpy(record.data() + 10, "merknad", 7);
    return record;
}

OrdreRecord MakeOrdre(int32_t ordrenr) {
    OrdreRecord record{};
    std::memcpy(record.data(), &ordrenr, 4);
    std::memcpy(record.data() + 228, &ordrenr, 4);
    return record;
}

ItemRecord MakeItem(int32_t medarbnr) {
    ItemRecord record{};
    record[0] = 'V';
    std::memcpy(record.data() + 144, &medarbnr, 4);
    return record;
}

std::array<unsigned char, 6> MakeKey(int16_t idkode, int16_t type, int16_t lopenr) {
    std::array<unsigned char, 6> key{};
    PutInt16(key.data(), 0, idkode);
    PutInt16(key.data(), 2, type);
    PutInt16(key.data(), 4, lopenr);
    return key;
}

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

int RunInChild(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Child::ReadLine() {
    std::string line;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') {
        line += c;
    }
    return line;
}

void Child::Kill() {
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
}

int Child::Wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void EngineTest::SetUp() {
    char pattern[] = "/tmp/tavlek-engine-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    m_Directory = std::string(pattern) + "/";
    m_Database = m_Directory + "ss";
    ::setenv("TAVLEK_LOCK_TIMEOUT_MS", "300", 1);
    if (tavlek::testing::OnServer()) {
        m_Schema = tavlek::testing::PutOnServer(m_Directory);
    }
    ASSERT_EQ(d_dbcreateA(m_Directory.c_str(), "ss"), S_OKAY);
}

void EngineTest::TearDown() {
    for (Child& child : m_Children) {
        if (child.in >= 0)
            ::close(child.in);
        if (child.out >= 0)
            ::close(child.out);
        child.Kill();
    }
    for (TASK* task : m_Tasks) {
        d_closetaskA(task);
    }
    if (!m_Schema.empty()) {
        tavlek::testing::DropSchema(m_Schema);
    }
    std::filesystem::remove_all(m_Directory);
}

TASK* EngineTest::NewTask() {
    TASK* task = nullptr;
    EXPECT_EQ(d_opentaskA(&task), S_OKAY);
    EXPECT_EQ(d_dbfpathA(m_Directory.c_str(), task), S_OKAY);
    m_Tasks.push_back(task);
    return task;
}

TASK* EngineTest::OpenTask(const char* mode) {
    TASK* task = NewTask();
    EXPECT_EQ(d_openA("somewhere/ss", mode, task), S_OKAY);
    return task;
}

void EngineTest::CloseTask(TASK* task) {
    std::erase(m_Tasks, task);
    EXPECT_EQ(d_closetaskA(task), S_OKAY);
}

void EngineTest::CommitImport(TASK* task, int16_t idkode, int16_t type, int16_t lopenr) {
    ASSERT_EQ(d_trbeginA("t", task), S_OKAY);
    ImportRecord record = MakeImport(idkode, type, lopenr);
    ASSERT_EQ(d_fillnewA(kImport, record.data(), task, 0), S_OKAY);
    ASSERT_EQ(d_trendA(task), S_OKAY);
}

void EngineTest::AddImportWithOrder(TASK* task, const ImportRecord& import, int32_t ordrenr) {
    ASSERT_EQ(d_fillnewA(kImport, import.data(), task, 0), S_OKAY);
    ASSERT_EQ(d_setorA(kImportOrdrer, task, 0), S_OKAY);
    OrdreRecord order = MakeOrdre(ordrenr);
    ASSERT_EQ(d_fillnewA(kOrdre, order.data(), task, 0), S_OKAY);
    ASSERT_EQ(d_connectA(kImportOrdrer, task, 0), S_OKAY);
}

std::string EngineTest::Problems(TASK* task) {
    char report[4096] = "";
    int32_t status = d_integrityA(report, sizeof report, task, 0);
    if (status == S_OKAY) {
        return "";
    }
    return "status " + std::to_string(status) + ": " + report;
}

Child& EngineTest::Spawn(const std::vector<std::string>& arguments) {
    int toChild[2], fromChild[2];
    EXPECT_EQ(::pipe(toChild), 0);
    EXPECT_EQ(::pipe(fromChild), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(toChild[0], 0);
        ::dup2(fromChild[1], 1);
        ::close(toChild[1]);
        ::close(fromChild[0]);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(ENGINE_CHILD));
        for (const std::string& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(ENGINE_CHILD, argv.data());
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    m_Children.push_back(Child{pid, fromChild[0], toChild[1]});
    return m_Children.back();
}

}  // namespace tavlek::engine::testing
