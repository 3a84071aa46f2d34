// The engine tests' fixture: a fresh temporary data directory holding a new
// `ss` database (on the test cluster, in a schema of its own, when the tests
// run on the server backend), tasks opened on it, record buffers of the `ss` types, and
// child processes of engine_child talking over a pipe.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "child_process.h"
#include "tavlek/engine.h"
#include "tavlek/engine_task.h"
#include "tavlek/records.h"
#include "temp_dir.h"

namespace tavlek::engine::testing {

using TavlekDBLink::BASIDATA;
using TavlekDBLink::PELKOIMPORT;
using TavlekDBLink::PELKOIMPORT_ORDRER;
using TavlekDBLink::PELKOIMPORT_PELKOID;
using TavlekDBLink::PELKOITEM;
using TavlekDBLink::PELKOKUNDE;
using TavlekDBLink::PELKOORDRE;
using TavlekDBLink::PELKOORDRE_ITEMS;
using TavlekDBLink::PELKOORDRE_KUNDE;

// A record of the layout Record as the engine takes it: its bytes.
template <class Record>
using Bytes = std::array<unsigned char, sizeof(Record)>;

using ImportRecord = Bytes<TavlekDBLink::pelkoimport>;
using OrdreRecord = Bytes<TavlekDBLink::pelkoordre>;
using ItemRecord = Bytes<TavlekDBLink::pelkoitem>;
using KeyValue = Bytes<TavlekDBLink::pelkoimport_pelkoid>;

ImportRecord MakeImport(int16_t idkode, int16_t type, int16_t lopenr);
OrdreRecord MakeOrdre(int32_t ordrenr);
ItemRecord MakeItem(int32_t medarbnr);
KeyValue MakeKey(int16_t idkode, int16_t type, int16_t lopenr);
int16_t Int16At(const unsigned char* bytes, size_t offset);
using tavlek::FailureWords;
int32_t Int32At(const unsigned char* bytes, size_t offset);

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

    // Runs engine_child with the arguments, its standard input a pipe;
    // killed at TearDown if still running.
    tavlek::testing::ChildProcess& Spawn(const std::vector<std::string>& arguments);

    tavlek::testing::TempDir m_Temp;
    std::string m_Directory;  // m_Temp's path, ending in '/'
    std::string m_Database;   // m_Directory + "ss"
    std::string m_Schema;     // on the server backend: the database's schema
    std::vector<TASK*> m_Tasks;
    std::deque<tavlek::testing::ChildProcess> m_Children;
};

}  // namespace tavlek::engine::testing
