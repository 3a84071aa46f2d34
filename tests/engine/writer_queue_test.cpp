// The queue of an embedded database's writers (sqlite/writer_queue.h), with
// real processes: waiters get SQLite's write lock in the order they asked
// for it, within the lock timeout; a process that dies in the queue, a
// writer that does not use it and a queue file that cannot be used cost the
// order only, never the lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "file_descriptor.h"
#include "sqlite/writer_queue.h"

namespace tavlek::engine::testing {
namespace {

using tavlek::testing::ChildProcess;

class WriterQueueTest : public EngineTest {
  protected:
    std::string QueuePath() const { return m_Database + kQueueFileSuffix; }

    // The next ticket of the queue file (its first 8 bytes, little-endian).
    uint64_t NextTicket() const {
        unsigned char bytes[8] = {};
        std::ifstream(QueuePath(), std::ios::binary).read(reinterpret_cast<char*>(bytes), 8);
        uint64_t count = 0;
        for (int i = 7; i >= 0; --i) {
            count = count << 8 | bytes[i];
        }
        return count;
    }

    // Spawns `append DIR n` with the lock timeout and waits until it has
    // taken its ticket (the queue's count has grown past `before`).
    ChildProcess& Queue(int n, const char* lockTimeoutMs) {
        const uint64_t before = NextTicket();
        ::setenv("TAVLEK_LOCK_TIMEOUT_MS", lockTimeoutMs, 1);
        ChildProcess& child = Spawn({"append", m_Directory, std::to_string(n)});
        const auto deadline = tavlek::testing::HangDeadline();
        while (NextTicket() == before && tavlek::testing::Clock::now() < deadline) {
            ::usleep(1000);
        }
        EXPECT_GT(NextTicket(), before) << "the child never joined the queue";
        return child;
    }

    // The running numbers of the imports, in the order they were created.
    std::vector<int> Appended(TASK* task) {
        std::vector<int> numbers;
        for (int32_t s = d_recfrstA(PELKOIMPORT, task, 0); s == S_OKAY;
             s = d_recnextA(PELKOIMPORT, task, 0)) {
            ImportRecord record;
            EXPECT_EQ(d_recreadA(record.data(), task, 0), S_OKAY);
            numbers.push_back(Int16At(record.data(), offsetof(TavlekDBLink::pelkoimport, lopenr)));
        }
        return numbers;
    }

    static void ExpectAppended(ChildProcess& child) {
        EXPECT_EQ(child.NextLine(), "locked 0");
        EXPECT_EQ(child.NextLine(), "created 0");
        EXPECT_EQ(child.NextLine(), "committed 0");
    }

    // A task of this process holding the write lock.
    TASK* Hold() {
        TASK* task = OpenTask();
        LOCK_REQUEST lock{PELKOIMPORT, 'w'};
        EXPECT_EQ(d_trbeginA("t", task), S_OKAY);
        EXPECT_EQ(d_lockA(1, &lock, task, 0), S_OKAY);
        return task;
    }
};

// A long lock timeout for waiters that must not give up: a fault shows as a
// child that never answers (kHangLimit) rather than as a -101.
constexpr char kPatient[] = "120000";

TEST_F(WriterQueueTest, WaitersGetTheLockInTheOrderTheyAskedForIt) {
    TASK* holder = Hold();
    std::vector<ChildProcess*> waiters;
    for (int n = 1; n <= 6; ++n) {
        waiters.push_back(&Queue(n, kPatient));
    }
    ASSERT_EQ(d_trendA(holder), S_OKAY);
    for (ChildProcess* waiter : waiters) {
        ExpectAppended(*waiter);
    }
    EXPECT_EQ(Appended(holder), (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

TEST_F(WriterQueueTest, TheLockTimeoutEndsAWaitInTheQueueAndTheNextWaitsOn) {
    TASK* holder = Hold();
    ChildProcess& hasty = Queue(1, "300");
    ChildProcess& patient = Queue(2, kPatient);
    EXPECT_EQ(hasty.NextLine(), "locked -101");
    // This process waits behind the patient one, with the fixture's bound.
    ::setenv("TAVLEK_LOCK_TIMEOUT_MS", "300", 1);
    TASK* third = OpenTask();
    LOCK_REQUEST lock{PELKOIMPORT, 'w'};
    ASSERT_EQ(d_trbeginA("t", third), S_OKAY);
    EXPECT_EQ(d_lockA(1, &lock, third, 0), S_TIMEOUT);
    EXPECT_NE(FailureWords(third).find(QueuePath() + ": "), std::string::npos)
        << FailureWords(third);
    ASSERT_EQ(d_trabortA(third), S_OKAY);

    ASSERT_EQ(d_trendA(holder), S_OKAY);
    ExpectAppended(patient);
    EXPECT_EQ(Appended(holder), std::vector<int>{2});
}

// The holder killed while it holds the lock, and a waiter killed while it
// waits: the kernel drops their places, and the ones behind them go on.
TEST_F(WriterQueueTest, ProcessesThatDieInTheQueueHandItOn) {
    ChildProcess& holder = Spawn({"write", m_Directory, "3"});
    ASSERT_EQ(holder.NextLine(), "locked 0");
    ASSERT_EQ(holder.NextLine(), "written 0");
    ChildProcess& first = Queue(1, kPatient);
    ChildProcess& killed = Queue(2, kPatient);
    ChildProcess& third = Queue(3, kPatient);
    killed.Kill(SIGKILL);
    killed.Wait();
    holder.Kill(SIGKILL);
    holder.Wait();
    ExpectAppended(first);
    ExpectAppended(third);
    TASK* task = OpenTask("r");
    std::vector<int> appended = Appended(task);
    std::sort(appended.begin(), appended.end());
    EXPECT_EQ(appended, (std::vector<int>{1, 3}));
    EXPECT_EQ(Problems(task), "");
}

// SQLite's lock held by a connection of its own, as the sqlite3 shell or an
// older version would hold it: the bound holds, and the queue orders the
// waiters once it is let go.
TEST_F(WriterQueueTest, AWriterOutsideTheQueueIsWaitedForWithinTheBound) {
    sqlite3* foreign = nullptr;
    ASSERT_EQ(sqlite3_open_v2(m_Database.c_str(), &foreign, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(foreign, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    TASK* task = OpenTask();
    LOCK_REQUEST lock{PELKOIMPORT, 'w'};
    ASSERT_EQ(d_trbeginA("t", task), S_OKAY);
    EXPECT_EQ(d_lockA(1, &lock, task, 0), S_TIMEOUT);
    ASSERT_EQ(d_trabortA(task), S_OKAY);

    ChildProcess& first = Queue(1, kPatient);
    ChildProcess& second = Queue(2, kPatient);
    EXPECT_EQ(sqlite3_exec(foreign, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(foreign);
    ExpectAppended(first);
    ExpectAppended(second);
    EXPECT_EQ(Appended(task), (std::vector<int>{1, 2}));
}

// Each makes the queue file unusable; the lock still excludes, and waits
// end within the bound.
TEST_F(WriterQueueTest, AQueueFileThatCannotBeUsedCostsTheOrderOnly) {
    const std::filesystem::path elsewhere = m_Temp.path() / "elsewhere";
    std::filesystem::create_directory(elsewhere);
    FileDescriptor foreignLock;
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"a directory", [&] { std::filesystem::create_directory(QueuePath()); }},
        {"a symlink",
         [&] { std::filesystem::create_symlink(elsewhere / "made-queue", QueuePath()); }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(QueuePath().c_str(), 0644), 0); }},
        {"locked whole by another", [&] {
             foreignLock = FileDescriptor(::open(QueuePath().c_str(), O_RDWR | O_CREAT, 0644));
             struct flock whole {};
             whole.l_type = F_WRLCK;
             whole.l_whence = SEEK_SET;
             ASSERT_EQ(::fcntl(foreignLock.get(), F_OFD_SETLK, &whole), 0);
         }}};
    int appended = 0;
    for (const auto& [what, make] : cases) {
        SCOPED_TRACE(what);
        make();
        TASK* holder = Hold();
        EXPECT_EQ(Spawn({"lock", m_Directory}).NextLine(), "locked -101");
        ::setenv("TAVLEK_LOCK_TIMEOUT_MS", kPatient, 1);
        ChildProcess& waiter = Spawn({"append", m_Directory, std::to_string(++appended)});
        ::setenv("TAVLEK_LOCK_TIMEOUT_MS", "300", 1);
        ASSERT_EQ(d_trendA(holder), S_OKAY);
        ExpectAppended(waiter);
        CloseTask(holder);

        foreignLock.Close();
        std::filesystem::remove(QueuePath());
    }
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    TASK* task = OpenTask("r");
    EXPECT_EQ(Appended(task), (std::vector<int>{1, 2, 3, 4}));
}

// Cut to nothing under a waiter: the page of wake words is gone, which a
// read through its mapping would answer with SIGBUS.
TEST_F(WriterQueueTest, AQueueFileCutShortUnderAWaiterCostsOnlyTheWakeUp) {
    TASK* holder = Hold();
    ChildProcess& queued = Queue(1, kPatient);
    std::filesystem::resize_file(QueuePath(), 0);
    ::usleep(100 * 1000);  // past the waiter's next look at the slot ahead
    ChildProcess& after = Spawn({"append", m_Directory, "2"});
    ASSERT_EQ(d_trendA(holder), S_OKAY);
    ExpectAppended(queued);
    ExpectAppended(after);
    std::vector<int> appended = Appended(holder);
    std::sort(appended.begin(), appended.end());
    EXPECT_EQ(appended, (std::vector<int>{1, 2}));
}

TEST_F(WriterQueueTest, AReaderNeverMakesTheQueueFileAndDestroyRemovesIt) {
    TASK* reader = OpenTask("r");
    EXPECT_EQ(d_recfrstA(PELKOIMPORT, reader, 0), S_NOTFOUND);
    EXPECT_FALSE(std::filesystem::exists(QueuePath()));
    CloseTask(Hold());
    struct stat info;
    ASSERT_EQ(::lstat(QueuePath().c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    CloseTask(reader);
    ASSERT_EQ(d_dbdestroyA(m_Directory.c_str(), "ss"), S_OKAY);
    EXPECT_FALSE(std::filesystem::exists(QueuePath()));
}

}  // namespace
}  // namespace tavlek::engine::testing
