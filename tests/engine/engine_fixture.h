// The engine tests' fixture: a fresh temporary data directory holding a new
// `ss` database (on the test cluster, in a schema of its own, when the tests
// run on the server backend), tasks opened on it, record buffers of the `ss` types, and
// child processes of engine_child talking over a pipe.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "tavlek/engine.h"

namespace tavlek::engine::testing {

constexpr int32_t kBasidata = 10000;
constexpr int32_t kImport = 10151;
constexpr int32_t kKunde = 10152;
constexpr int32_t kOrdre = 10155;
constexpr int32_t kItem = 10156;
constexpr int32_t kImportOrdrer = 20072;
constexpr int32_t kOrdreKunde = 20073;
constexpr int32_t kOrdreItems = 20074;
constexpr int32_t kImportKey = 151006;

using ImportRecord = std::array<unsigned char, 42>;
using OrdreRecord = std::array<unsigned char, 344>;
using ItemRecord = std::array<unsigned char, 208>;

ImportRecord MakeImport(int16_t idkode, int16_t type, int16_t lopenr);
OrdreRecord MakeOrdre(int32_t ordrenr);
ItemRecord MakeItem(int32_t medarbnr);
std::array<unsigned char, 6> MakeKey(int16_t idkode, int16_t type, int16_t lopenr);
int16_t Int16At(const unsigned char* bytes, size_t offset);
int32_t Int32At(const unsigned char* bytes, size_t offset);

// Runs body in a forked child process and returns its result as the child's
// exit code (-1 when it died of a signal). The child leaves with _exit, so
// that nothing of the test's own state is torn down twice.
int RunInChild(const std::function<int()>& body);

// A child process of engine_child; its first line of output is read with ReadLine.
struct Child {
    pid_t pid = -1;
    int out = -1;  // the child's stdout
    int in = -1;   // the child's stdin
    std::string ReadLine();
    void Kill();  // SIGKILL and reap
    int Wait();   // exit status
};

class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // A task on the database directory, not yet open; closed at TearDown.
    TASK* NewTask();
    // A task with the database `ss` open in mode.
    TASK* OpenTask(const char* mode = "s");
    void CloseTask(TASK* task);

    // Creates an import record in its own committed transaction.
    void CommitImport(TASK* task, int16_t idkode, int16_t type, int16_t lopenr);
    // In the task's transaction: creates the import and one order connected
    // to it, the order left current.
    void AddImportWithOrder(TASK* task, const ImportRecord& import, int32_t ordrenr);
    // The task's database checked: "" when sound, else the report.
    std::string Problems(TASK* task);

    // Runs engine_child with the arguments; killed at TearDown if still running.
    Child& Spawn(const std::vector<std::string>& arguments);

    std::string m_Directory;  // ends in '/'
    std::string m_Database;   // m_Directory + "ss"
    std::string m_Schema;     // on the server backend: the database's schema
    std::vector<TASK*> m_Tasks;
    std::deque<Child> m_Children;
};

}  // namespace tavlek::engine::testing
