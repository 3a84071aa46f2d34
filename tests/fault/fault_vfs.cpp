/*
 * Puts a layer over SQLite's default VFS that can make a chosen I/O call fail, or cut the power at
 * a chosen write or sync. The replaced file methods first ask Fails, which counts the call and may
 * answer with an error in place of the real one. Writes and truncates then save, per path, the
 * synced bytes they are about to change, and a successful sync discards what was saved. LosePower
 * puts those bytes back and ends the process. Install must come first, because the callbacks find
 * the FaultVfs through g_Vfs; then Arm or ArmPowerLoss sets the plan.
 */
#include "fault_vfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <stdexcept>

#include "passthrough_vfs.h"

namespace fault {

namespace {

// The unit of the power-loss journal, and of what a torn write keeps.
constexpr sqlite3_int64 kSector = 512;

FaultVfs* g_Vfs = nullptr;
sqlite3_io_methods g_Methods;

}  // namespace

// SQLite hands this over as raw memory, so no constructor runs and Open has to set the fields.
struct FaultVfs::File : tavlek::testing::PassThroughFile {
    const char* name;  // SQLite keeps it unchanged until xClose; null for a temporary file
    bool persistent;   // a database, its WAL or its journal: what a power loss can damage
};

namespace {

using File = FaultVfs::File;

File* AsFile(sqlite3_file* file) {
    return static_cast<File*>(tavlek::testing::AsPassThrough(file));
}
const sqlite3_io_methods& Real(File* file) {
    return *file->real->pMethods;
}

int Read(sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
    File* file = AsFile(f);
    if (int rc = g_Vfs->Fails(Op::kRead)) {
        return rc;
    }
    return Real(file).xRead(file->real, data, amount, offset);
}

// BeforeWrite has to precede the real write, since it reads the old bytes from the file. A write
// refused by Fails never reaches the journal.
int Write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
    File* file = AsFile(f);
    if (int rc = g_Vfs->Fails(Op::kWrite)) {
        return rc;
    }
    g_Vfs->BeforeWrite(file, data, amount, offset);
    int rc = Real(file).xWrite(file->real, data, amount, offset);
    g_Vfs->AfterWrite();
    return rc;
}

int Truncate(sqlite3_file* f, sqlite3_int64 size) {
    File* file = AsFile(f);
    if (int rc = g_Vfs->Fails(Op::kTruncate)) {
        return rc;
    }
    g_Vfs->BeforeTruncate(file, size);
    return Real(file).xTruncate(file->real, size);
}

// Only a sync that really succeeded moves the baseline, and it does so before AfterSync, so a loss
// just after the sync keeps this file's new content.
int Sync(sqlite3_file* f, int flags) {
    File* file = AsFile(f);
    if (int rc = g_Vfs->Fails(Op::kSync)) {
        return rc;
    }
    g_Vfs->BeforeSync();
    int rc = Real(file).xSync(file->real, flags);
    if (rc == SQLITE_OK) {
        g_Vfs->Synced(file);
    }
    g_Vfs->AfterSync();
    return rc;
}

int FileSize(sqlite3_file* f, sqlite3_int64* size) {
    File* file = AsFile(f);
    if (int rc = g_Vfs->Fails(Op::kFileSize)) {
        return rc;
    }
    return Real(file).xFileSize(file->real, size);
}

int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** memory) {
    File* file = AsFile(f);
    if (int rc = g_Vfs->Fails(Op::kShmMap)) {
        *memory = nullptr;
        return rc;
    }
    return Real(file).xShmMap(file->real, region, size, extend, memory);
}

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
    File* file = AsFile(f);
    // SQLite calls xClose after a failed open only when pMethods is set, so an injected failure
    // must leave it null.
    file->base.pMethods = nullptr;
    file->name = name;
    file->persistent =
        name != nullptr &&
        (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL)) != 0;
    if (int rc = g_Vfs->Fails(Op::kOpen)) {
        return rc;
    }
    return tavlek::testing::OpenRealFile(name, f, sizeof(File), flags, outFlags, g_Methods);
}

int Delete(sqlite3_vfs*, const char* name, int syncDir) {
    g_Vfs->Deleted(name);
    sqlite3_vfs* real = tavlek::testing::DefaultVfs();
    return real->xDelete(real, name, syncDir);
}

}  // namespace

const char* OpName(Op op) {
    // Indexed by the value of Op, so the order must follow the enumerators.
    static const char* const kNames[] = {"open",     "read",      "write",  "sync",
                                         "truncate", "file size", "shm map"};
    return op < Op::kCount ? kNames[static_cast<int>(op)] : "?";
}

FaultVfs& FaultVfs::Install() {
    static FaultVfs* const vfs = [] {
        g_Methods = tavlek::testing::PassThroughMethods();
        g_Methods.xRead = Read;
        g_Methods.xWrite = Write;
        g_Methods.xTruncate = Truncate;
        g_Methods.xSync = Sync;
        g_Methods.xFileSize = FileSize;
        g_Methods.xShmMap = ShmMap;
        // Static because SQLite keeps the pointer after registration.
        static sqlite3_vfs wrapper =
            tavlek::testing::WrapDefaultVfs("tavlek-fault", sizeof(File), Open);
        wrapper.xDelete = Delete;
        g_Vfs = new FaultVfs();
        // The 1 makes this the default VFS, so connections that name none go through it.
        if (sqlite3_vfs_register(&wrapper, 1) != SQLITE_OK) {
            throw std::runtime_error("cannot register the fault VFS");
        }
        return g_Vfs;
    }();
    return *vfs;
}

void FaultVfs::Arm(const FaultPlan& plan) {
    std::fill(std::begin(m_Counts), std::end(m_Counts), 0);
    m_Counted = 0;
    m_FaultsHit = 0;
    m_FirstFault = Op::kCount;
    m_Plan = plan;
}

// Clearing the journals makes each file's state at its first journaled change count as synced.
void FaultVfs::ArmPowerLoss(const LossPlan& plan) {
    Arm(FaultPlan{});
    m_Loss = plan;
    m_Writes = 0;
    m_Syncs = 0;
    m_Journals.clear();
}

void FaultVfs::Disarm() {
    m_Plan = FaultPlan{};
    m_Loss = LossPlan{};
    m_Journals.clear();
}

// With syncsOnly other calls still add to m_Counts but not to m_Counted: for write, sync, write,
// sync and at = 2, the second sync fails. kOnce fails that one call, kFromOn it and all counted
// later.
int FaultVfs::Fails(Op op) {
    ++m_Counts[static_cast<int>(op)];
    if (m_Plan.syncsOnly && op != Op::kSync) {
        return SQLITE_OK;
    }
    const std::uint64_t n = ++m_Counted;
    const bool fails = (m_Plan.mode == FaultPlan::Mode::kOnce && n == m_Plan.at) ||
                       (m_Plan.mode == FaultPlan::Mode::kFromOn && n >= m_Plan.at);
    if (!fails) {
        return SQLITE_OK;
    }
    if (m_FaultsHit++ == 0) {
        m_FirstFault = op;
    }
    switch (op) {
        case Op::kOpen:
            return SQLITE_CANTOPEN;
        case Op::kRead:
            return SQLITE_IOERR_READ;
        case Op::kWrite:
            return m_Plan.diskFull ? SQLITE_FULL : SQLITE_IOERR_WRITE;
        case Op::kSync:
            return SQLITE_IOERR_FSYNC;
        case Op::kTruncate:
            return SQLITE_IOERR_TRUNCATE;
        case Op::kFileSize:
            return SQLITE_IOERR_FSTAT;
        case Op::kShmMap:
            return SQLITE_IOERR_SHMMAP;
        case Op::kCount:
            break;
    }
    return SQLITE_IOERR;
}

FaultVfs::Journal& FaultVfs::JournalOf(File* file) {
    Journal& journal = m_Journals[file->name];
    // A negative size marks a new journal; the file's present size becomes its synced size.
    if (journal.syncedSize < 0) {
        sqlite3_int64 size = 0;
        Real(file).xFileSize(file->real, &size);
        journal.syncedSize = size;
    }
    return journal;
}

// Saves whole sectors touching the bytes from "from" up to but not including "to". With 1300 bytes
// synced, a write of 100 at 1000 saves sectors 1 and 2, the latter only 276 bytes long.
void FaultVfs::KeepSynced(File* file, sqlite3_int64 from, sqlite3_int64 to) {
    Journal& journal = JournalOf(file);
    to = std::min(to, journal.syncedSize);
    for (sqlite3_int64 sector = from / kSector; sector * kSector < to; ++sector) {
        // The first copy must stay: by now the file may hold unsynced bytes there.
        if (journal.synced.count(sector) != 0) {
            continue;
        }
        const sqlite3_int64 start = sector * kSector;
        std::string content(static_cast<std::size_t>(std::min(kSector, journal.syncedSize - start)),
                            '\0');
        Real(file).xRead(file->real, content.data(), static_cast<int>(content.size()), start);
        journal.synced.emplace(sector, std::move(content));
    }
}

void FaultVfs::BeforeWrite(File* file, const void* data, int amount, sqlite3_int64 offset) {
    if (!Journaling() || !file->persistent) {
        return;
    }
    KeepSynced(file, offset, offset + amount);
    JournalOf(file).writes.emplace_back(
        offset, std::string(static_cast<const char*>(data), static_cast<std::size_t>(amount)));
}

void FaultVfs::AfterWrite() {
    if (m_Loss.afterWrite != 0 && ++m_Writes == m_Loss.afterWrite) {
        LosePower();
    }
}

void FaultVfs::BeforeSync() {
    // Counted here for both sync loss points; AfterSync compares the same number.
    ++m_Syncs;
    if (m_Loss.atSync != 0 && m_Syncs == m_Loss.atSync) {
        LosePower();
    }
}

void FaultVfs::AfterSync() {
    if (m_Loss.afterSync != 0 && m_Syncs == m_Loss.afterSync) {
        LosePower();
    }
}

void FaultVfs::BeforeTruncate(File* file, sqlite3_int64 size) {
    if (!Journaling() || !file->persistent) {
        return;
    }
    // Saves the tail about to be cut off; a size at or past the synced end saves nothing.
    KeepSynced(file, size, JournalOf(file).syncedSize);
}

void FaultVfs::Synced(File* file) {
    if (!Journaling() || !file->persistent) {
        return;
    }
    Journal& journal = JournalOf(file);
    journal.synced.clear();
    journal.writes.clear();
    Real(file).xFileSize(file->real, &journal.syncedSize);
}

// Never returns: _exit skips destructors and exit handlers, so SQLite gets no chance to close the
// database tidily.
void FaultVfs::LosePower() {
    std::mt19937 random(m_Loss.seed);
    for (const auto& [path, journal] : m_Journals) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) {
            continue;  // removed since
        }
        bool ok = true;
        auto put = [&](sqlite3_int64 offset, const char* data, std::size_t size) {
            ok = ok && ::pwrite(fd, data, size, offset) == static_cast<ssize_t>(size);
        };
        for (const auto& [sector, content] : journal.synced) {
            put(sector * kSector, content.data(), content.size());
        }
        // Drops bytes appended since the last sync. It must come before the torn writes, which may
        // extend the file again.
        ok = ok && ::ftruncate(fd, journal.syncedSize) == 0;
        if (m_Loss.torn) {
            // Each unsynced write reached the disk, or did not, or only its
            // first bytes did; nothing outside a write's own range changes.
            for (const auto& [offset, data] : journal.writes) {
                switch (random() % 3) {
                    case 0:
                        break;
                    case 1:
                        put(offset, data.data(), data.size());
                        break;
                    default:
                        // Keeps a strict prefix, possibly empty: a draw of 5000 on a 4096-byte
                        // write keeps 904 bytes.
                        put(offset, data.data(), random() % data.size());
                        break;
                }
            }
        }
        // A separate exit code keeps a failed rewind from passing for a power loss.
        if (!ok) {
            ::_exit(kPowerLossExit + 1);
        }
        ::close(fd);
    }
    ::_exit(kPowerLossExit);
}

}  // namespace fault
