#include "sqlite/writer_queue.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <thread>

#include "failure_note.h"
#include "tavlek/engine.h"

namespace tavlek::engine {

namespace {

constexpr off_t kCountBytes = 8;
constexpr uint64_t kSlots = 1024;
constexpr off_t kWordsStart = 4096;  // a page of its own, mapped for the futexes
constexpr off_t kFileBytes = kWordsStart + 4096;
// How often a waiter looks again whether the writer ahead is gone, which a
// process that dies does without a wake-up.
constexpr auto kRecheck = std::chrono::milliseconds(50);
// How long a writer tries for the lock on the count, which another writer
// holds for a read and a write, before it goes without the queue.
constexpr auto kCountLockBound = std::chrono::milliseconds(100);

off_t SlotOf(uint64_t ticket) {
    return kCountBytes + static_cast<off_t>(ticket % kSlots);
}

off_t WordOf(off_t slot) {
    return kWordsStart + 4 * (slot - kCountBytes);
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

enum class Turn { kReached, kTimedOut, kUnordered };

// Sleeps until the word at address no longer holds value, a wake-up or
// the bound, whichever comes first. Never touches the word itself: the
// kernel reads it, and answers EFAULT where a truncated file has no page.
void SleepOnWord(const void* address, uint32_t value, WriterQueue::Clock::duration bound) {
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(bound).count();
    const timespec timeout{static_cast<time_t>(nanoseconds / 1000000000),
                           static_cast<long>(nanoseconds % 1000000000)};
    if (address == nullptr ||
        (::syscall(SYS_futex, address, FUTEX_WAIT, value, &timeout, nullptr, 0) != 0 &&
         errno != EAGAIN && errno != EINTR && errno != ETIMEDOUT)) {
        // No word to sleep on: looked at again after a short sleep.
        std::this_thread::sleep_for(
            std::min<WriterQueue::Clock::duration>(bound, std::chrono::milliseconds(1)));
    }
}

// Waits until deadline for the slot's writer to let it go (or to die).
Turn WaitForSlot(int fd, const unsigned char* words, off_t slot,
                 WriterQueue::Clock::time_point deadline) {
    for (;;) {
        // The word is read before the slot is looked at, so that a writer
        // that lets go in between has changed it, and the sleep ends at once.
        uint32_t value = 0;
        if (::pread(fd, &value, sizeof value, WordOf(slot)) != sizeof value) {
            value = 0;
        }
        switch (HolderOf(fd, slot, 1)) {
            case Holder::kNone:
                return Turn::kReached;
            case Holder::kForeign:
                return Turn::kUnordered;
            case Holder::kQueue:
                break;
        }
        const auto now = WriterQueue::Clock::now();
        if (now >= deadline) {
            return Turn::kTimedOut;
        }
        SleepOnWord(words != nullptr ? words + (WordOf(slot) - kWordsStart) : nullptr, value,
                    std::min<WriterQueue::Clock::duration>(deadline - now, kRecheck));
    }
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
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        HolderOf(fd.get(), 0, kCountBytes) == Holder::kForeign) {
        return;
    }
    // The page of wake words must be in the file for the futexes; without
    // it a waiter looks at the slot ahead every millisecond instead.
    if (info.st_size >= kFileBytes || ::ftruncate(fd.get(), kFileBytes) == 0) {
        void* words =
            ::mmap(nullptr, kFileBytes - kWordsStart, PROT_READ, MAP_SHARED, fd.get(), kWordsStart);
        m_Words = words != MAP_FAILED ? static_cast<const unsigned char*>(words) : nullptr;
    }
    m_Fd = std::move(fd);
}

WriterQueue::~WriterQueue() {
    Leave();
    if (m_Words != nullptr) {
        ::munmap(const_cast<unsigned char*>(m_Words), kFileBytes - kWordsStart);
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
        m_Ticket = ticket;
    }
    TryLock(fd, F_UNLCK, 0, kCountBytes);
    if (m_Slot < 0 || HolderOf(fd, ahead, 1) != Holder::kQueue) {
        return S_OKAY;  // first in the queue, or the queue cannot order this one
    }
    if (WaitForSlot(fd, m_Words, ahead, deadline) != Turn::kTimedOut) {
        return S_OKAY;
    }
    Leave();
    NoteFailure(m_Path +
                ": the writers ahead of this one in the queue for the write lock kept it "
                "past the lock timeout");
    return S_TIMEOUT;
}

void WriterQueue::Leave() {
    if (m_Slot < 0) {
        return;
    }
    TryLock(m_Fd.get(), F_UNLCK, m_Slot, 1);
    // The word changed after the slot is let go, then the waiter woken.
    const auto value = static_cast<uint32_t>(m_Ticket + 1);  // never the 0 of a new file
    if (m_Words != nullptr &&
        ::pwrite(m_Fd.get(), &value, sizeof value, WordOf(m_Slot)) == sizeof value) {
        ::syscall(SYS_futex, m_Words + (WordOf(m_Slot) - kWordsStart), FUTEX_WAKE, 1, nullptr,
                  nullptr, 0);
    }
    m_Slot = -1;
}

}  // namespace tavlek::engine
