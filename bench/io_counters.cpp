#include "io_counters.h"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

namespace bench {
namespace {

std::atomic<std::uint64_t> g_Syncs{0};
sqlite3_vfs* g_Inner = nullptr;
sqlite3_vfs g_Counting;

// A file of the counting VFS: its own header, then the inner VFS's file.
struct CountingFile {
    sqlite3_file base;
    sqlite3_file* inner() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

sqlite3_file* Inner(sqlite3_file* file) {
    return reinterpret_cast<CountingFile*>(file)->inner();
}

int Close(sqlite3_file* f) {
    return Inner(f)->pMethods->xClose(Inner(f));
}
int Read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
    return Inner(f)->pMethods->xRead(Inner(f), buffer, amount, offset);
}
int Write(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
    return Inner(f)->pMethods->xWrite(Inner(f), buffer, amount, offset);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) {
    return Inner(f)->pMethods->xTruncate(Inner(f), size);
}
int Sync(sqlite3_file* f, int flags) {
    g_Syncs.fetch_add(1, std::memory_order_relaxed);
    return Inner(f)->pMethods->xSync(Inner(f), flags);
}
int FileSize(sqlite3_file* f, sqlite3_int64* size) {
    return Inner(f)->pMethods->xFileSize(Inner(f), size);
}
int Lock(sqlite3_file* f, int level) {
    return Inner(f)->pMethods->xLock(Inner(f), level);
}
int Unlock(sqlite3_file* f, int level) {
    return Inner(f)->pMethods->xUnlock(Inner(f), level);
}
int CheckReservedLock(sqlite3_file* f, int* reserved) {
    return Inner(f)->pMethods->xCheckReservedLock(Inner(f), reserved);
}
int FileControl(sqlite3_file* f, int op, void* argument) {
    return Inner(f)->pMethods->xFileControl(Inner(f), op, argument);
}
int SectorSize(sqlite3_file* f) {
    return Inner(f)->pMethods->xSectorSize(Inner(f));
}
int DeviceCharacteristics(sqlite3_file* f) {
    return Inner(f)->pMethods->xDeviceCharacteristics(Inner(f));
}
int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** map) {
    return Inner(f)->pMethods->xShmMap(Inner(f), region, size, extend, map);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
    return Inner(f)->pMethods->xShmLock(Inner(f), offset, n, flags);
}
void ShmBarrier(sqlite3_file* f) {
    Inner(f)->pMethods->xShmBarrier(Inner(f));
}
int ShmUnmap(sqlite3_file* f, int deleteFlag) {
    return Inner(f)->pMethods->xShmUnmap(Inner(f), deleteFlag);
}
int Fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** pointer) {
    return Inner(f)->pMethods->xFetch(Inner(f), offset, amount, pointer);
}
int Unfetch(sqlite3_file* f, sqlite3_int64 offset, void* pointer) {
    return Inner(f)->pMethods->xUnfetch(Inner(f), offset, pointer);
}

// The default VFS on Linux ("unix") offers version 3 of the methods.
const sqlite3_io_methods kMethods = {
    3,
    Close,
    Read,
    Write,
    Truncate,
    Sync,
    FileSize,
    Lock,
    Unlock,
    CheckReservedLock,
    FileControl,
    SectorSize,
    DeviceCharacteristics,
    ShmMap,
    ShmLock,
    ShmBarrier,
    ShmUnmap,
    Fetch,
    Unfetch,
};

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    auto* counting = reinterpret_cast<CountingFile*>(file);
    counting->base.pMethods = nullptr;
    const int rc = g_Inner->xOpen(g_Inner, name, counting->inner(), flags, outFlags);
    if (counting->inner()->pMethods != nullptr) {
        counting->base.pMethods = &kMethods;
    }
    return rc;
}

}  // namespace

void InstallSyncCounter() {
    g_Inner = sqlite3_vfs_find(nullptr);
    if (g_Inner == nullptr) {
        throw std::runtime_error("SQLite has no default VFS to count syncs on");
    }
    g_Counting = *g_Inner;
    g_Counting.zName = "bench-counting";
    g_Counting.szOsFile = static_cast<int>(sizeof(CountingFile)) + g_Inner->szOsFile;
    g_Counting.xOpen = Open;
    if (sqlite3_vfs_register(&g_Counting, 1) != SQLITE_OK) {
        throw std::runtime_error("cannot register the sync-counting VFS");
    }
}

std::uint64_t SyncCount() {
    return g_Syncs.load(std::memory_order_relaxed);
}

std::uint64_t WrittenBytes() {
    std::ifstream io("/proc/self/io");
    std::string name;
    std::uint64_t value = 0;
    while (io >> name >> value) {
        if (name == "write_bytes:") {
            return value;
        }
    }
    throw std::runtime_error("/proc/self/io gives no write_bytes");
}

}  // namespace bench
