// Transactions and write locks between tasks of one process: commit, abort,
// reopen, the unique key, and the bounded wait for the write lock.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>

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
    ASSERT_EQ(d_keyfrstA(PELKOIMPORT_PELKOID, task, 0), S_OKAY);
    ASSERT_EQ(d_keynextA(PELKOIMPORT_PELKOID, task, 0), S_OKAY);  // on the new import
    ASSERT_EQ(d_trabortA(task), S_OKAY);

    // Nothing of the aborted transaction is current or owner any more.
    ImportRecord read{};
    EXPECT_EQ(d_recreadA(read.data(), task, 0), S_NOCR);
    EXPECT_EQ(d_findfmA(PELKOIMPORT_ORDRER, task, 0), S_NOCO);
    EXPECT_EQ(d_keyprevA(PELKOIMPORT_PELKOID, task, 0),
              S_OKAY);  // position reset: from the highest
    EXPECT_EQ(CountOf(task, PELKOIMPORT), 1);
    EXPECT_EQ(CountOf(task, PELKOORDRE), 0);

    CloseTask(task);
    TASK* again = OpenTask();
    EXPECT_EQ(CountOf(again, PELKOIMPORT), 1);
    EXPECT_EQ(Problems(again), "");
    // Addresses given back by the abort are used again without harm.
    CommitImport(again, 2, 2, 0);
    EXPECT_EQ(CountOf(again, PELKOIMPORT), 2);
}

TEST_F(TransactionTest, CallsOutsideOrInsideATransactionThatDoNotBelong) {
    TASK* task = OpenTask();
    ImportRecord import = MakeImport(1, 1, 0);
    LOCK_REQUEST lock{PELKOIMPORT, 'w'};
    EXPECT_EQ(d_fillnewA(PELKOIMPORT, import.data(), task, 0), S_NOTRANS);
    EXPECT_EQ(d_lockA(1, &lock, task, 0), S_NOTRANS);
    EXPECT_EQ(d_trendA(task), S_NOTRANS);
    EXPECT_EQ(d_trabortA(task), S_NOTRANS);
    ASSERT_EQ(d_trbeginA("t", task), S_OKAY);
    EXPECT_EQ(d_trbeginA("t", task), S_TRACTIVE);
    EXPECT_EQ(d_openA("ss", "s", task), S_TRACTIVE);
    LOCK_REQUEST unknown{4711, 'w'}, odd{PELKOIMPORT, 'q'};
    EXPECT_EQ(d_lockA(1, &unknown, task, 0), S_INVALID);
    EXPECT_EQ(d_lockA(1, &odd, task, 0), S_BADARG);
    EXPECT_EQ(d_lockA(0, nullptr, task, 0), S_OKAY);
    EXPECT_EQ(d_fillnewA(4711, import.data(), task, 0), S_INVALID);
    EXPECT_EQ(d_fillnewA(PELKOIMPORT, import.data(), task, 0), S_OKAY);
    // Closing aborts the transaction.
    EXPECT_EQ(d_closeA(task), S_OKAY);
    ASSERT_EQ(d_openA("ss", "s", task), S_OKAY);
    EXPECT_EQ(CountOf(task, PELKOIMPORT), 0);
}

TEST_F(TransactionTest, UniqueKeyRefusesASecondRecordWithTheValue) {
    TASK* task = OpenTask();
    CommitImport(task, 1, 5, 0);
    ASSERT_EQ(d_trbeginA("t", task), S_OKAY);
    ImportRecord other = MakeImport(1, 5, 1), same = MakeImport(1, 5, 0);
    ASSERT_EQ(d_fillnewA(PELKOIMPORT, other.data(), task, 0), S_OKAY);
    EXPECT_EQ(d_fillnewA(PELKOIMPORT, same.data(), task, 0), S_DUPLICATE);
    // The refused record left nothing, and the one before is still current.
    ImportRecord read{};
    ASSERT_EQ(d_recreadA(read.data(), task, 0), S_OKAY);
    EXPECT_EQ(read, other);
    ASSERT_EQ(d_trendA(task), S_OKAY);
    EXPECT_EQ(CountOf(task, PELKOIMPORT), 2);
    EXPECT_EQ(Problems(task), "");
}

// A commit that cannot be made durable (here the WAL may not grow past a
// file-size limit) gives a non-zero status, leaves nothing of the
// transaction and ends it; with room again, the same transaction commits.
TEST_F(TransactionTest, CommitThatCannotBeWrittenFailsAndLeavesTheDatabaseAsItWas) {
    const std::string wal = m_Database + "-wal";
    const tavlek::testing::RunResult failed = tavlek::testing::RunForked([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        TASK* task = OpenTask();
        CommitImport(task, 1, 1, 0);
        struct stat info;
        if (::stat(wal.c_str(), &info) != 0) {
            return 10;
        }
        auto store = [&](int32_t* commit) {
            if (d_trbeginA("t", task) != S_OKAY) {
                return false;  // a transaction was left open
            }
            for (int i = 0; i < 200; ++i) {
                ItemRecord item = MakeItem(i);
                d_fillnewA(PELKOITEM, item.data(), task, 0);
            }
            *commit = d_trendA(task);
            return true;
        };
        rlimit limit{static_cast<rlim_t>(info.st_size) + 4096, RLIM_INFINITY};
        int32_t commit = S_OKAY;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0 || !store(&commit)) {
            return 11;
        }
        if (commit == S_OKAY) {
            return 12;
        }
        limit.rlim_cur = RLIM_INFINITY;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0 || !store(&commit)) {
            return 13;
        }
        return commit == S_OKAY ? 0 : 14;
    });
    ASSERT_EQ(tavlek::testing::ExitCode(failed.status), 0) << failed.out << failed.err;
    TASK* task = OpenTask("r");
    EXPECT_EQ(CountOf(task, PELKOIMPORT), 1);
    EXPECT_EQ(CountOf(task, PELKOITEM), 200);
    EXPECT_EQ(Problems(task), "");
}

TEST_F(TransactionTest, ReadOnlyDatabaseRefusesWrites) {
    TASK* task = OpenTask("r");
    ASSERT_EQ(d_trbeginA("t", task), S_OKAY);
    ImportRecord import = MakeImport(1, 1, 0);
    LOCK_REQUEST lock{PELKOIMPORT, 'w'};
    EXPECT_EQ(d_lockA(1, &lock, task, 0), S_READONLY);
    EXPECT_EQ(d_fillnewA(PELKOIMPORT, import.data(), task, 0), S_READONLY);
    EXPECT_EQ(d_trendA(task), S_OKAY);
}

// A database in a directory its reader may not write opens read only and
// can be checked: a closed one (no -wal left) from its file alone, a live
// one through the writer's -wal and -shm; the reader makes no file there.
TEST_F(TransactionTest, DirectoryTheReaderCannotWriteIsReadAndChecked) {
    const bool root = ::geteuid() == 0;
    // The number of imports a reader that may not write the directory finds
    // (as user nobody when the test runs as root), or a code above 100.
    auto importsSeenByReader = [&] {
        EXPECT_EQ(::chmod(m_Directory.c_str(), root ? 0755 : 0555), 0);
        const tavlek::testing::RunResult reader = tavlek::testing::RunForked([&] {
            if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
                return 101;
            }
            TASK* task = nullptr;
            d_opentaskA(&task);
            d_dbfpathA(m_Directory.c_str(), task);
            if (d_openA("ss", "r", task) != S_OKAY) {
                return 102;
            }
            char report[256];
            if (d_trbeginA("t", task) != S_OKAY ||
                d_integrityA(report, sizeof report, task, 0) != S_OKAY) {
                return 103;
            }
            return CountOf(task, PELKOIMPORT);
        });
        EXPECT_EQ(::chmod(m_Directory.c_str(), 0700), 0);
        return tavlek::testing::ExitCode(reader.status);
    };
    TASK* writer = OpenTask();
    CommitImport(writer, 1, 1, 0);
    CloseTask(writer);
    ASSERT_FALSE(std::filesystem::exists(m_Database + "-wal"));
    EXPECT_EQ(importsSeenByReader(), 1);
    EXPECT_FALSE(std::filesystem::exists(m_Database + "-shm"));

    writer = OpenTask();
    CommitImport(writer, 1, 1, 1);
    ASSERT_TRUE(std::filesystem::exists(m_Database + "-wal"));
    EXPECT_EQ(importsSeenByReader(), 2);
}

TEST_F(TransactionTest, SecondTaskWaitsForTheWriteLockThenTimesOutThenSucceeds) {
    TASK* first = OpenTask();
    TASK* second = OpenTask();
    LOCK_REQUEST lock{PELKOIMPORT, 'w'};
    ASSERT_EQ(d_trbeginA("t", first), S_OKAY);
    ASSERT_EQ(d_lockA(1, &lock, first, 0), S_OKAY);
    ImportRecord import = MakeImport(1, 1, 0);
    ASSERT_EQ(d_fillnewA(PELKOIMPORT, import.data(), first, 0), S_OKAY);

    ASSERT_EQ(d_trbeginA("t", second), S_OKAY);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(d_lockA(1, &lock, second, 0), S_TIMEOUT);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(250));  // TAVLEK_LOCK_TIMEOUT_MS is 300
    EXPECT_LT(waited, std::chrono::seconds(5));
    // A write without the lock takes it the same way.
    EXPECT_EQ(d_fillnewA(PELKOIMPORT, import.data(), second, 0), S_TIMEOUT);
    EXPECT_EQ(d_trbeginA("t", second), S_TRACTIVE);  // still open

    ASSERT_EQ(d_trendA(first), S_OKAY);
    EXPECT_EQ(d_lockA(1, &lock, second, 0), S_OKAY);
    // It sees the first task's commit: the unique key refuses the same value.
    EXPECT_EQ(d_fillnewA(PELKOIMPORT, import.data(), second, 0), S_DUPLICATE);
    ASSERT_EQ(d_trendA(second), S_OKAY);
}

TEST_F(TransactionTest, ReaderSeesOnlyCommittedWork) {
    TASK* writer = OpenTask();
    TASK* reader = OpenTask();
    ASSERT_EQ(d_trbeginA("t", writer), S_OKAY);
    ImportRecord import = MakeImport(1, 1, 0);
    ASSERT_EQ(d_fillnewA(PELKOIMPORT, import.data(), writer, 0), S_OKAY);
    EXPECT_EQ(d_keyfrstA(PELKOIMPORT_PELKOID, reader, 0), S_NOTFOUND);
    ASSERT_EQ(d_trendA(writer), S_OKAY);
    EXPECT_EQ(d_keyfrstA(PELKOIMPORT_PELKOID, reader, 0), S_OKAY);
}

TEST_F(TransactionTest, WriteLockAfterReadingStaleDataIsRefused) {
    TASK* reader = OpenTask();
    TASK* writer = OpenTask();
    ASSERT_EQ(d_trbeginA("t", reader), S_OKAY);
    EXPECT_EQ(d_keyfrstA(PELKOIMPORT_PELKOID, reader, 0), S_NOTFOUND);  // a snapshot of nothing
    CommitImport(writer, 1, 1, 0);
    LOCK_REQUEST lock{PELKOIMPORT, 'w'};
    EXPECT_EQ(d_lockA(1, &lock, reader, 0), S_STALE);
    EXPECT_EQ(d_keyfrstA(PELKOIMPORT_PELKOID, reader, 0), S_NOTFOUND);  // the snapshot holds
    ASSERT_EQ(d_trabortA(reader), S_OKAY);
    // Reading first and locking later works while nobody wrote in between.
    ASSERT_EQ(d_trbeginA("t", reader), S_OKAY);
    EXPECT_EQ(d_keyfrstA(PELKOIMPORT_PELKOID, reader, 0), S_OKAY);
    EXPECT_EQ(d_lockA(1, &lock, reader, 0), S_OKAY);
    ASSERT_EQ(d_trendA(reader), S_OKAY);
}

TEST_F(TransactionTest, WriteLockAfterReadingWaitsForTheWriterThenTimesOut) {
    TASK* reader = OpenTask();
    TASK* writer = OpenTask();
    ASSERT_EQ(d_trbeginA("t", reader), S_OKAY);
    EXPECT_EQ(d_keyfrstA(PELKOIMPORT_PELKOID, reader, 0), S_NOTFOUND);
    LOCK_REQUEST lock{PELKOIMPORT, 'w'};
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
