#include "sqlite/writer_queue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "failure_note.h"
#include "tavlek/engine.h"

namespace tavlek::engine {

namespace {

constexpr off_t kCountBytes = 8;
constexpr uint64_t kSlots = 1024;
// How long a writer tries for the lock on the count, which another writer
// holds for a read and a write, before it goes without the queue.
constexpr auto kCountLockBound = std::chrono::milliseconds(100);

off_t SlotOf(uint64_t ticket) {
    return kCountBytes + static_cast<off_t>(ticket % kSlots);
}

struct flock Range(short type, off_t start, off_t length) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = start;
    range.l_len = length;
    return range;
}

// Sets or clears a lock on the range without waiting: true when done.
bool TryLock(int fd, short type, off_t start, off_t length) {
    struct flock range = Range(type, start, length);
    return ::fcntl(fd, F_OFD_SETLK, &range) == 0;
}

enum class Holder { kNone, kQueue, kForeign };

// Who holds a lock on the range: none, a writer of the queue (a lock of
// exactly the range), or something else (any other lock over it, or a
// failure to ask).
Holder HolderOf(int fd, off_t start, off_t length) {
    struct flock range = Range(F_WRLCK, start, length);
    if (::fcntl(fd, F_OFD_GETLK, &range) != 0) {
        return Holder::kForeign;
    }
    if (range.l_type == F_UNLCK) {
        return Holder::kNone;
    }
    return range.l_start == start && range.l_len == length ? Holder::kQueue : Holder::kForeign;
}

// The lock on the count, tried until it is had (true) or it is held past
// the bound or by something not of the queue (false).
bool LockCount(int fd, WriterQueue::Clock::time_point deadline) {
    const auto bound = std::min(deadline, WriterQueue::Clock::now() + kCountLockBound);
    for (;;) {
        if (TryLock(fd, F_WRLCK, 0, kCountBytes)) {
            return true;
        }
        if ((errno != EAGAIN && errno != EACCES) ||
            HolderOf(fd, 0, kCountBytes) == Holder::kForeign ||
            WriterQueue::Clock::now() >= bound) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
}

uint64_t ReadCount(int fd) {
    unsigned char bytes[kCountBytes] = {};
    if (::pread(fd, bytes, sizeof bytes, 0) < 0) {
        return 0;
    }
    uint64_t count = 0;
    for (int i = kCountBytes - 1; i >= 0; --i) {
        count = count << 8 | bytes[i];
    }
    return count;
}

bool WriteCount(int fd, uint64_t count) {
    unsigned char bytes[kCountBytes];
    for (unsigned char& byte : bytes) {
        byte = static_cast<unsigned char>(count);
        count >>= 8;
    }
    return ::pwrite(fd, bytes, sizeof bytes, 0) == static_cast<ssize_t>(sizeof bytes);
}

// One wait for a slot, shared by the caller and the thread that waits.
struct SlotWait {
    std::mutex mutex;
    std::condition_variable done;
    bool ended = false;
    bool freed = false;  // the slot was had (and is let go right after)
    // The same open file description as the queue's, kept open for the
    // thread: a wait that timed out may outlive the queue.
    FileDescriptor fd;
};

enum class Turn { kReached, kTimedOut, kUnordered };

// Waits until deadline for the slot to be free, on a thread of its own.
Turn WaitForSlot(int fd, off_t slot, WriterQueue::Clock::time_point deadline) {
    if (WriterQueue::Clock::now() >= deadline) {
        return Turn::kTimedOut;  // a lock timeout of 0: no thread for a wait that cannot be
    }
    auto wait = std::make_shared<SlotWait>();
    wait->fd = FileDescriptor(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!wait->fd.valid()) {
        return Turn::kUnordered;
    }
    try {
        // Told first, so that the caller goes on while the thread lets the
        // slot go and ends; never joined.
        std::thread([wait, slot] {
            struct flock range = Range(F_WRLCK, slot, 1);
            int rc;
            do {
                rc = ::fcntl(wait->fd.get(), F_OFD_SETLKW, &range);
            } while (rc != 0 && errno == EINTR);
            {
                const std::lock_guard lock(wait->mutex);
                wait->ended = true;
                wait->freed = rc == 0;
                wait->done.notify_one();
            }
            if (rc == 0) {
                TryLock(wait->fd.get(), F_UNLCK, slot, 1);
            }
        }).detach();
    } catch (const std::system_error&) {
        return Turn::kUnordered;  // no thread to be had: without the queue
    }
    std::unique_lock lock(wait->mutex);
    if (!wait->done.wait_until(lock, deadline, [&] { return wait->ended; })) {
        return Turn::kTimedOut;
    }
    return wait->freed ? Turn::kReached : Turn::kUnordered;
}

}  // namespace

WriterQueue::WriterQueue(const std::string& databasePath)
    : m_Path(databasePath + kQueueFileSuffix) {
    if (databasePath.empty()) {
        return;
    }
    FileDescriptor fd(
        ::open(m_Path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
    struct stat info;
    if (fd.valid() && ::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) &&
        HolderOf(fd.get(), 0, kCountBytes) != Holder::kForeign) {
        m_Fd = std::move(fd);
    }
}

int32_t WriterQueue::Enter(Clock::time_point deadline) {
    Leave();
    const int fd = m_Fd.get();
    if (fd < 0 || !LockCount(fd, deadline)) {
        return S_OKAY;
    }
    const uint64_t ticket = ReadCount(fd);
    const off_t slot = SlotOf(ticket);
    const off_t ahead = SlotOf(ticket + kSlots - 1);
    const bool queued = TryLock(fd, F_WRLCK, slot, 1);
    if (queued && !WriteCount(fd, ticket + 1)) {
        TryLock(fd, F_UNLCK, slot, 1);
    } else if (queued) {
        m_Slot = slot;
    }
    TryLock(fd, F_UNLCK, 0, kCountBytes);
    if (m_Slot < 0 || HolderOf(fd, ahead, 1) != Holder::kQueue) {
        return S_OKAY;  // first in the queue, or the queue cannot order this one
    }
    if (WaitForSlot(fd, ahead, deadline) != Turn::kTimedOut) {
        return S_OKAY;
    }
    Leave();
    NoteFailure(m_Path +
                ": the writers ahead of this one in the queue for the write lock kept it "
                "past the lock timeout");
    return S_TIMEOUT;
}

void WriterQueue::Leave() {
    if (m_Slot >= 0) {
        TryLock(m_Fd.get(), F_UNLCK, m_Slot, 1);
        m_Slot = -1;
    }
}

}  // namespace tavlek::engine
