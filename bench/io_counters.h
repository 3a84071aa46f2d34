// What a benchmark writes to the disk: the bytes this process has sent to
// the storage layer (the kernel's write_bytes in /proc/self/io, counted when
// a page is dirtied) and the syncs that SQLite asked for. Syncs are counted
// by a VFS that wraps the default one and is the default only while a
// SyncCounting lives, so that the timed saves run on SQLite's own VFS and
// only the runs that count pay for the wrapper.
//
// Thread-safe.
#pragma once

#include <cstdint>

namespace bench {

// While alive, the counting VFS is SQLite's default: every connection opened
// meanwhile, the engine's as well as the baselines', counts its syncs for its
// whole life. Connections opened before or after use SQLite's own VFS. At
// most one lives at a time.
class SyncCounting {
  public:
    SyncCounting();
    ~SyncCounting();
    SyncCounting(const SyncCounting&) = delete;
    SyncCounting& operator=(const SyncCounting&) = delete;
};

// Syncs (xSync, one fsync or fdatasync each) through the counting VFS so far.
std::uint64_t SyncCount();

// The process's write_bytes so far.
std::uint64_t WrittenBytes();

// Both counters at one moment, and the difference of two such moments.
struct IoCount {
    std::uint64_t bytes = 0;
    std::uint64_t syncs = 0;

    static IoCount Now() { return {WrittenBytes(), SyncCount()}; }
    IoCount operator-(const IoCount& earlier) const {
        return {bytes - earlier.bytes, syncs - earlier.syncs};
    }
    IoCount& operator+=(const IoCount& more) {
        bytes += more.bytes;
        syncs += more.syncs;
        return *this;
    }
};

}  // namespace bench
