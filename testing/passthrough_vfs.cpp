#include "passthrough_vfs.h"

#include <stdexcept>

namespace tavlek::testing {
namespace {

sqlite3_file* Real(sqlite3_file* file) {
    return AsPassThrough(file)->real;
}
const sqlite3_io_methods& Calls(sqlite3_file* file) {
    return *Real(file)->pMethods;
}

int Close(sqlite3_file* f) {
    return Calls(f).xClose(Real(f));
}
int Read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
    return Calls(f).xRead(Real(f), buffer, amount, offset);
}
int Write(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
    return Calls(f).xWrite(Real(f), buffer, amount, offset);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) {
    return Calls(f).xTruncate(Real(f), size);
}
int Sync(sqlite3_file* f, int flags) {
    return Calls(f).xSync(Real(f), flags);
}
int FileSize(sqlite3_file* f, sqlite3_int64* size) {
    return Calls(f).xFileSize(Real(f), size);
}
int Lock(sqlite3_file* f, int level) {
    return Calls(f).xLock(Real(f), level);
}
int Unlock(sqlite3_file* f, int level) {
    return Calls(f).xUnlock(Real(f), level);
}
int CheckReservedLock(sqlite3_file* f, int* reserved) {
    return Calls(f).xCheckReservedLock(Real(f), reserved);
}
int FileControl(sqlite3_file* f, int op, void* argument) {
    return Calls(f).xFileControl(Real(f), op, argument);
}
int SectorSize(sqlite3_file* f) {
    return Calls(f).xSectorSize(Real(f));
}
int DeviceCharacteristics(sqlite3_file* f) {
    return Calls(f).xDeviceCharacteristics(Real(f));
}
int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** map) {
    return Calls(f).xShmMap(Real(f), region, size, extend, map);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
    return Calls(f).xShmLock(Real(f), offset, n, flags);
}
void ShmBarrier(sqlite3_file* f) {
    Calls(f).xShmBarrier(Real(f));
}
int ShmUnmap(sqlite3_file* f, int deleteFlag) {
    return Calls(f).xShmUnmap(Real(f), deleteFlag);
}
int Fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** pointer) {
    return Calls(f).xFetch(Real(f), offset, amount, pointer);
}
int Unfetch(sqlite3_file* f, sqlite3_int64 offset, void* pointer) {
    return Calls(f).xUnfetch(Real(f), offset, pointer);
}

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

}  // namespace

sqlite3_vfs* DefaultVfs() {
    static sqlite3_vfs* const vfs = [] {
        sqlite3_vfs* found = sqlite3_vfs_find(nullptr);
        if (found == nullptr || found->iVersion < 3) {
            throw std::runtime_error("SQLite has no default VFS of version 3 to wrap");
        }
        return found;
    }();
    return vfs;
}

const sqlite3_io_methods& PassThroughMethods() {
    return kMethods;
}

sqlite3_vfs WrapDefaultVfs(const char* name, std::size_t fileSize,
                           int (*open)(sqlite3_vfs*, sqlite3_filename, sqlite3_file*, int, int*)) {
    sqlite3_vfs vfs = *DefaultVfs();
    vfs.zName = name;
    vfs.szOsFile = static_cast<int>(fileSize) + vfs.szOsFile;
    vfs.xOpen = open;
    vfs.pNext = nullptr;
    return vfs;
}

int OpenRealFile(sqlite3_filename name, sqlite3_file* file, std::size_t fileSize, int flags,
                 int* outFlags, const sqlite3_io_methods& methods) {
    PassThroughFile* wrapper = AsPassThrough(file);
    wrapper->base.pMethods = nullptr;
    wrapper->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + fileSize);
    sqlite3_vfs* real = DefaultVfs();
    const int rc = real->xOpen(real, name, wrapper->real, flags, outFlags);
    if (wrapper->real->pMethods != nullptr) {
        wrapper->base.pMethods = &methods;
    }
    return rc;
}

}  // namespace tavlek::testing
