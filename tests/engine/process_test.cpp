// Several processes on one database: the write lock between them, the user
// id held by a live process, and a process killed inside a transaction.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "engine_fixture.h"

namespace tavlek::engine::testing {
namespace {

using ProcessTest = EngineTest;

int CountImports(TASK* task) {
    int count = 0;
    for (int32_t s = d_recfrstA(PELKOIMPORT, task, 0); s == S_OKAY;
         s = d_recnextA(PELKOIMPORT, task, 0)) {
        ++count;
    }
    return count;
}

TEST_F(ProcessTest, SecondProcessTimesOutOnTheWriteLockThenGetsIt) {
    TASK* task = OpenTask();
    LOCK_REQUEST lock{PELKOIMPORT, 'w'};
    ASSERT_EQ(d_trbeginA("t", task), S_OKAY);
    ASSERT_EQ(d_lockA(1, &lock, task, 0), S_OKAY);
    EXPECT_EQ(Spawn({"lock", m_Directory}).NextLine(), "locked -101");
    ASSERT_EQ(d_trendA(task), S_OKAY);
    EXPECT_EQ(Spawn({"lock", m_Directory}).NextLine(), "locked 0");
}

TEST_F(ProcessTest, TaskWaitsForAnotherProcessesWriteLockThenSeesItsCommit) {
    tavlek::testing::ChildProcess& child = Spawn({"write", m_Directory, "3"});
    ASSERT_EQ(child.NextLine(), "locked 0");
    ASSERT_EQ(child.NextLine(), "written 0");
    TASK* task = OpenTask();
    LOCK_REQUEST lock{PELKOIMPORT, 'w'};
    ASSERT_EQ(d_trbeginA("t", task), S_OKAY);
    EXPECT_EQ(d_lockA(1, &lock, task, 0), S_TIMEOUT);
    child.Write("commit\n");
    ASSERT_EQ(child.NextLine(), "committed 0");
    EXPECT_EQ(d_lockA(1, &lock, task, 0), S_OKAY);
    EXPECT_EQ(CountImports(task), 3);
    ASSERT_EQ(d_trendA(task), S_OKAY);
}

TEST_F(ProcessTest, UserIdHeldByALiveProcessIsFreeOnceItIsKilled) {
    tavlek::testing::ChildProcess& child = Spawn({"hold-id", m_Directory, "PelkoServer"});
    ASSERT_EQ(child.NextLine(), "checkid 0");
    TASK* task = NewTask();
    EXPECT_EQ(d_checkidA("PelkoServer", task), S_USERIDHELD);
    EXPECT_EQ(d_checkidA("Verktoy", task), S_OKAY);
    child.Kill(SIGKILL);
    child.Wait();
    EXPECT_EQ(d_checkidA("PelkoServer", task), S_OKAY);
    // And now this process holds it against others.
    EXPECT_EQ(Spawn({"hold-id", m_Directory, "PelkoServer"}).NextLine(), "checkid -921");
}

// Killed once all its records are written (enough to spill into the WAL),
// and killed while it is still writing.
TEST_F(ProcessTest, ProcessKilledInsideATransactionLeavesNothing) {
    TASK* before = OpenTask();
    CommitImport(before, 1, 1, 0);
    CloseTask(before);
    for (bool waitForWrites : {true, false}) {
        SCOPED_TRACE(waitForWrites ? "after its writes" : "while writing");
        tavlek::testing::ChildProcess& child = Spawn({"write", m_Directory, "150000"});
        ASSERT_EQ(child.NextLine(), "locked 0");
        if (waitForWrites) {
            ASSERT_EQ(child.NextLine(), "written 0");
        } else {
            ::usleep(50 * 1000);
        }
        child.Kill(SIGKILL);
        child.Wait();

        TASK* task = OpenTask();
        EXPECT_EQ(CountImports(task), 1);
        EXPECT_EQ(Problems(task), "");
        // The killed writer's lock is gone too.
        ImportRecord import = MakeImport(8, 8, 0);
        ASSERT_EQ(d_trbeginA("t", task), S_OKAY);
        ASSERT_EQ(d_fillnewA(PELKOIMPORT, import.data(), task, 0), S_OKAY);
        ASSERT_EQ(d_trabortA(task), S_OKAY);
        CloseTask(task);
    }
}

}  // namespace
}  // namespace tavlek::engine::testing
