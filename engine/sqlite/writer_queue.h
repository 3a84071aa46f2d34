// The queue of the writers of one database file, so that they come to
// SQLite's write lock in about the order they asked for it. SQLite alone has
// each waiter sleep and try again, and a writer that has just committed asks
// again before the sleepers wake: one of 16 savers stored 1 batch in 2 s
// while another stored 2077. In the queue, each writer waits for the one
// ahead of it alone, and the kernel wakes it the moment that one is done.
//
// SQLite's lock stays the lock: the queue only orders who asks for it. A
// writer that does not use the queue (an older version, the sqlite3 shell), a
// process that dies in it and a queue file that cannot be used cost the order
// only, never the lock or a wait past the lock's bound: a writer that cannot
// use the queue asks SQLite alone, as before.
//
// The queue file, "<database>-queue" beside the database: a regular file
// (never opened through a symlink, never blocking on a FIFO), made with mode
// 0644 less the umask where it is missing and 8192 bytes long, used through
// locks on its open file description (fcntl F_OFD_*), which belong to the
// one open and which the kernel drops when the process that holds them dies:
//
//   bytes 0-7          the next ticket, an unsigned 64-bit little-endian
//                      count (a missing or short file reads as 0). The lock
//                      on these bytes guards it: a writer takes the count as
//                      its ticket and writes it back one higher.
//   byte 8 + t % 1024  the slot of ticket t, locked by the writer that holds
//                      the ticket from taking it until its transaction ends.
//                      A writer waits for the slot of the ticket before its
//                      own to be free (that writer done, gone or out of the
//                      queue), then asks SQLite for the lock.
//   bytes 4096 + 4 s   the wake word of slot s (s = t % 1024): the writer of
//                      ticket t writes the low 32 bits of t + 1 there (host
//                      order) when it lets the slot go, then wakes the one
//                      waiter behind it through a futex on the word. Only a
//                      change counts.
//
// The page of wake words is mapped for the futexes alone, never read or
// written through the mapping (the kernel answers EFAULT where a cut file
// has no page, where a read would raise SIGBUS): a writer that is let go
// wakes at once, and one that waits behind a process that died looks again
// every 50 ms. An uncontended save pays about 5 us for the queue (nine
// system calls).
//
// Not thread-safe: owned by one SqliteBackend.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "file_descriptor.h"

namespace tavlek::engine {

// What the queue file's name adds to the database's.
constexpr char kQueueFileSuffix[] = "-queue";

class WriterQueue {
  public:
    using Clock = std::chrono::steady_clock;

    // The queue of the database file at databasePath, its file made where
    // it is missing; a file that cannot be used leaves the queue off, and so
    // does an empty path (a reader's: Enter then answers S_OKAY at once).
    explicit WriterQueue(const std::string& databasePath);
    ~WriterQueue();
    WriterQueue(const WriterQueue&) = delete;
    WriterQueue& operator=(const WriterQueue&) = delete;

    // Joins the queue and waits for the writers ahead until deadline: S_OKAY
    // once none is ahead (and at once, outside the queue, when it is off or
    // cannot be used now), S_TIMEOUT with a failure noted when the deadline
    // passes first (out of the queue again).
    int32_t Enter(Clock::time_point deadline);
    // Leaves the queue, once SQLite's lock is released; harmless outside it.
    void Leave();

  private:
    FileDescriptor m_Fd;
    std::string m_Path;
    const unsigned char* m_Words = nullptr;  // the page of wake words, mapped
    int64_t m_Slot = -1;                     // the slot held: its byte's offset, -1 for none
    uint64_t m_Ticket = 0;                   // the ticket of the slot held
};

}  // namespace tavlek::engine
