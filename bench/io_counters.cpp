/*
 * Counts SQLite's syncs and reads the kernel's count of written bytes. SyncCounting makes a
 * wrapping VFS the default, so files opened through it get a method table whose xSync adds to a
 * global counter before calling the real one. The counter is never reset, so callers compare two
 * readings.
 */
#include "io_counters.h"

#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>

#include "passthrough_vfs.h"

namespace bench {
namespace {

// Connections on several threads may sync at once; the count orders no other data, so relaxed
// access is enough.
std::atomic<std::uint64_t> g_Syncs{0};
sqlite3_vfs g_Counting;
sqlite3_io_methods g_Methods;

using tavlek::testing::PassThroughFile;

int Sync(sqlite3_file* f, int flags) {
    g_Syncs.fetch_add(1, std::memory_order_relaxed);
    sqlite3_file* real = tavlek::testing::AsPassThrough(f)->real;
    return real->pMethods->xSync(real, flags);
}

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    return tavlek::testing::OpenRealFile(name, file, sizeof(PassThroughFile), flags, outFlags,
                                         g_Methods);
}

}  // namespace

SyncCounting::SyncCounting() {
    static std::once_flag made;
    // Built only once, because connections from an earlier SyncCounting may still be using these
    // globals.
    std::call_once(made, [] {
        g_Methods = tavlek::testing::PassThroughMethods();
        g_Methods.xSync = Sync;
        g_Counting =
            tavlek::testing::WrapDefaultVfs("bench-counting", sizeof(PassThroughFile), Open);
    });
    if (sqlite3_vfs_register(&g_Counting, 1) != SQLITE_OK) {
        throw std::runtime_error("cannot make the sync-counting VFS SQLite's default");
    }
}

SyncCounting::~SyncCounting() {
    // Registering a VFS that is registered already only moves it to the
    // head, which cannot fail; the connections still open on the counting
    // one keep it.
    sqlite3_vfs_register(tavlek::testing::DefaultVfs(), 1);
}

std::uint64_t SyncCount() {
    return g_Syncs.load(std::memory_order_relaxed);
}

std::uint64_t WrittenBytes() {
    std::ifstream io("/proc/self/io");
    std::string name;
    std::uint64_t value = 0;
    // Each line is a name with its colon and a number, so reading pairs walks the file line by
    // line.
    while (io >> name >> value) {
        if (name == "write_bytes:") {
            return value;
        }
    }
    throw std::runtime_error("/proc/self/io gives no write_bytes");
}

}  // namespace bench
