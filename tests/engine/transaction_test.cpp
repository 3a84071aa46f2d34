// Transactions and write locks between tasks of one process: commit, abort,
// reopen, the unique key, and the bounded wait for the write lock.
#include <gtest/gtest.h>

#include <chrono>

#include "engine_fixture.h"

namespace tavlek::engine::testing {
namespace {

using TransactionTest = EngineTest;

int CountOf(TASK* task, int32_t rectype) {
    int count = 0;
    for (int32_t s = d_recfrstA(rectype, task, 0); s == S_OKAY; s = d_recnextA(rectype, task, 0)) {
        ++count;
    }
    return count;
}

TEST_F(TransactionTest, CommitKeepsAbortDiscardsAndReopenSeesTheCommitted) {
    TASK* task = OpenTask();
    CommitImport(task, 1, 1, 0);
    ASSERT_EQ(d_trbeginA("t", task), S_OKAY);
    AddImportWithOrder(task, MakeImport(2, 2, 0), 5);
    ASSERT_EQ(d_keyfrstA(kImportKey, task, 0), S_OKAY);
    ASSERT_EQ(d_keynextA(kImportKey, task, 0), S_OKAY);  // on the new import
    ASSERT_EQ(d_trabortA(task), S_OKAY);

    // Nothing of the aborted transaction is current or owner any more.
    ImportRecord read{};
    EXPECT_EQ(d_recreadA(read.data(), task, 0), S_NOCR);
    EXPECT_EQ(d_findfmA(kImportOrdrer, task, 0), S_NOCO);
    EXPECT_EQ(d_keyprevA(kImportKey, task, 0), S_OKAY);  // position reset: from the highest
    EXPECT_EQ(CountOf(task, kImport), 1);
    EXPECT_EQ(CountOf(task, kOrdre), 0);

    CloseTask(task);
    TASK* again = OpenTask();
    EXPECT_EQ(CountOf(again, kImport), 1);
    EXPECT_EQ(Problems(again), "");
    // Addresses given back by the abort are used again without harm.
    CommitImport(again, 2, 2, 0);
    EXPECT_EQ(CountOf(again, kImport), 2);
}

TEST_F(TransactionTest, CallsOutsideOrInsideATransactionThatDoNotBelong) {
    TASK* task = OpenTask();
    ImportRecord import = MakeImport(1, 1, 0);
    LOCK_REQUEST lock{kImport, 'w'};
    EXPECT_EQ(d_fillnewA(kImport, import.data(), task, 0), S_NOTRANS);
    EXPECT_EQ(d_lockA(1, &lock, task, 0), S_NOTRANS);
    EXPECT_EQ(d_trendA(task), S_NOTRANS);
    EXPECT_EQ(d_trabortA(task), S_NOTRANS);
    ASSERT_EQ(d_trbeginA("t", task), S_OKAY);
    EXPECT_EQ(d_trbeginA("t", task), S_TRACTIVE);
    EXPECT_EQ(d_openA("ss", "s", task), S_TRACTIVE);
    LOCK_REQUEST unknown{4711, 'w'}, odd{kImport, 'q'};
    EXPECT_EQ(d_lockA(1, &unknown, task, 0), S_INVALID);
    EXPECT_EQ(d_lockA(1, &odd, task, 0), S_BADARG);
    EXPECT_EQ(d_lockA(0, nullptr, task, 0), S_OKAY);
    EXPECT_EQ(d_fillnewA(4711, import.data(), task, 0), S_INVALID);
    EXPECT_EQ(d_fillnewA(kImport, import.data(), task, 0), S_OKAY);
    // Closing aborts the transaction.
    EXPECT_EQ(d_closeA(task), S_OKAY);
    ASSERT_EQ(d_openA("ss", "s", task), S_OKAY);
    EXPECT_EQ(CountOf(task, kImport), 0);
}

TEST_F(TransactionTest, UniqueKeyRefusesASecondRecordWithTheValue) {
    TASK* task = OpenTask();
    CommitImport(task, 1, 5, 0);
    ASSERT_EQ(d_trbeginA("t", task), S_OKAY);
    ImportRecord other = MakeImport(1, 5, 1), same = MakeImport(1, 5, 0);
    ASSERT_EQ(d_fillnewA(kImport, other.data(), task, 0), S_OKAY);
    EXPECT_EQ(d_fillnewA(kImport, same.data(), task, 0), S_DUPLICATE);
    // The refused record left nothing, and the one before is still current.
    ImportRecord read{};
    ASSERT_EQ(d_recreadA(read.data(), task, 0), S_OKAY);
    EXPECT_EQ(read, other);
    ASSERT_EQ(d_trendA(task), S_OKAY);
    EXPECT_EQ(CountOf(task, kImport), 2);
    EXPECT_EQ(Problems(task), "");
}

TEST_F(TransactionTest, ReadOnlyDatabaseRefusesWrites) {
    TASK* task = OpenTask("r");
    ASSERT_EQ(d_trbeginA("t", task), S_OKAY);
    ImportRecord import = MakeImport(1, 1, 0);
    LOCK_REQUEST lock{kImport, 'w'};
    EXPECT_EQ(d_lockA(1, &lock, task, 0), S_READONLY);
    EXPECT_EQ(d_fillnewA(kImport, import.data(), task, 0), S_READONLY);
    EXPECT_EQ(d_trendA(task), S_OKAY);
}

TEST_F(TransactionTest, SecondTaskWaitsForTheWriteLockThenTimesOutThenSucceeds) {
    TASK* first = OpenTask();
    TASK* second = OpenTask();
    LOCK_REQUEST lock{kImport, 'w'};
    ASSERT_EQ(d_trbeginA("t", first), S_OKAY);
    ASSERT_EQ(d_lockA(1, &lock, first, 0), S_OKAY);
    ImportRecord import = MakeImport(1, 1, 0);
    ASSERT_EQ(d_fillnewA(kImport, import.data(), first, 0), S_OKAY);

    ASSERT_EQ(d_trbeginA("t", second), S_OKAY);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(d_lockA(1, &lock, second, 0), S_TIMEOUT);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(250));  // TAVLEK_LOCK_TIMEOUT_MS is 300
    EXPECT_LT(waited, std::chrono::seconds(5));
    // A write without the lock takes it the same way.
    EXPECT_EQ(d_fillnewA(kImport, import.data(), second, 0), S_TIMEOUT);
    EXPECT_EQ(d_trbeginA("t", second), S_TRACTIVE);  // still open

    ASSERT_EQ(d_trendA(first), S_OKAY);
    EXPECT_EQ(d_lockA(1, &lock, second, 0), S_OKAY);
    // It sees the first task's commit: the unique key refuses the same value.
    EXPECT_EQ(d_fillnewA(kImport, import.data(), second, 0), S_DUPLICATE);
    ASSERT_EQ(d_trendA(second), S_OKAY);
}

TEST_F(TransactionTest, ReaderSeesOnlyCommittedWork) {
    TASK* writer = OpenTask();
    TASK* reader = OpenTask();
    ASSERT_EQ(d_trbeginA("t", writer), S_OKAY);
    ImportRecord import = MakeImport(1, 1, 0);
    ASSERT_EQ(d_fillnewA(kImport, import.data(), writer, 0), S_OKAY);
    EXPECT_EQ(d_keyfrstA(kImportKey, reader, 0), S_NOTFOUND);
    ASSERT_EQ(d_trendA(writer), S_OKAY);
    EXPECT_EQ(d_keyfrstA(kImportKey, reader, 0), S_OKAY);
}

TEST_F(TransactionTest, WriteLockAfterReadingStaleDataIsRefused) {
    TASK* reader = OpenTask();
    TASK* writer = OpenTask();
    ASSERT_EQ(d_trbeginA("t", reader), S_OKAY);
    EXPECT_EQ(d_keyfrstA(kImportKey, reader, 0), S_NOTFOUND);  // a snapshot of nothing
    CommitImport(writer, 1, 1, 0);
    LOCK_REQUEST lock{kImport, 'w'};
    EXPECT_EQ(d_lockA(1, &lock, reader, 0), S_STALE);
    EXPECT_EQ(d_keyfrstA(kImportKey, reader, 0), S_NOTFOUND);  // the snapshot holds
    ASSERT_EQ(d_trabortA(reader), S_OKAY);
    // Reading first and locking later works while nobody wrote in between.
    ASSERT_EQ(d_trbeginA("t", reader), S_OKAY);
    EXPECT_EQ(d_keyfrstA(kImportKey, reader, 0), S_OKAY);
    EXPECT_EQ(d_lockA(1, &lock, reader, 0), S_OKAY);
    ASSERT_EQ(d_trendA(reader), S_OKAY);
}

TEST_F(TransactionTest, WriteLockAfterReadingWaitsForTheWriterThenTimesOut) {
    TASK* reader = OpenTask();
    TASK* writer = OpenTask();
    ASSERT_EQ(d_trbeginA("t", reader), S_OKAY);
    EXPECT_EQ(d_keyfrstA(kImportKey, reader, 0), S_NOTFOUND);
    LOCK_REQUEST lock{kImport, 'w'};
    ASSERT_EQ(d_trbeginA("t", writer), S_OKAY);
    ASSERT_EQ(d_lockA(1, &lock, writer, 0), S_OKAY);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(d_lockA(1, &lock, reader, 0), S_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    ASSERT_EQ(d_trabortA(writer), S_OKAY);  // wrote nothing: the snapshot is still the newest
    EXPECT_EQ(d_lockA(1, &lock, reader, 0), S_OKAY);
    ASSERT_EQ(d_trendA(reader), S_OKAY);
}

}  // namespace
}  // namespace tavlek::engine::testing
