/*
 * Wraps SQLite's default VFS so that file calls pass through a struct of the wrapper's.
 * WrapDefaultVfs enlarges the copied VFS's file size, so one allocation by SQLite holds that
 * struct and the real file behind it; OpenRealFile opens the real file there, and the method table
 * reaches it through the real pointer.
 */
#include "passthrough_vfs.h"

#include <stdexcept>

namespace tavlek::testing {
namespace {

// Calls the same method of the real file, with the same arguments.
template <auto Method, typename Result, typename... Arguments>
Result Pass(sqlite3_file* file, Arguments... arguments) {
    sqlite3_file* real = AsPassThrough(file)->real;
    return (real->pMethods->*Method)(real, arguments...);
}

// The entries are positional and must keep the order of sqlite3_io_methods. Swapping two of one
// type, such as xLock and xUnlock, would still compile.
const sqlite3_io_methods kMethods = {
    3,
    Pass<&sqlite3_io_methods::xClose>,
    Pass<&sqlite3_io_methods::xRead>,
    Pass<&sqlite3_io_methods::xWrite>,
    Pass<&sqlite3_io_methods::xTruncate>,
    Pass<&sqlite3_io_methods::xSync>,
    Pass<&sqlite3_io_methods::xFileSize>,
    Pass<&sqlite3_io_methods::xLock>,
    Pass<&sqlite3_io_methods::xUnlock>,
    Pass<&sqlite3_io_methods::xCheckReservedLock>,
    Pass<&sqlite3_io_methods::xFileControl>,
    Pass<&sqlite3_io_methods::xSectorSize>,
    Pass<&sqlite3_io_methods::xDeviceCharacteristics>,
    Pass<&sqlite3_io_methods::xShmMap>,
    Pass<&sqlite3_io_methods::xShmLock>,
    Pass<&sqlite3_io_methods::xShmBarrier>,
    Pass<&sqlite3_io_methods::xShmUnmap>,
    Pass<&sqlite3_io_methods::xFetch>,
    Pass<&sqlite3_io_methods::xUnfetch>,
};

}  // namespace

sqlite3_vfs* DefaultVfs() {
    // Looked up once: a wrapper later registered as the default, if found here, would open itself
    // without end.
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
    // fileSize must equal the one OpenRealFile gets: with 24 and a default of 120, SQLite
    // allocates 144 bytes and the real file starts at byte 24.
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
    // The real file's methods decide, not rc: a failed open that set them still needs its xClose,
    // reached through the wrapper.
    if (wrapper->real->pMethods != nullptr) {
        wrapper->base.pMethods = &methods;
    }
    return rc;
}

}  // namespace tavlek::testing
