// A SQLite VFS for the tests that wraps the default one (unix) and makes the
// disk fail on purpose. Installed as the default VFS of the test process, so
// the engine, which opens the default VFS, runs on it unchanged.
//
// It counts every open, read, write, sync, truncate, file-size query and
// shared-memory map, and, when armed, makes the Nth counted operation fail
// once or makes every operation from the Nth on fail (optionally counting
// syncs only), with the error a real disk gives there: SQLITE_IOERR_* or,
// for writes on a full disk, SQLITE_FULL.
//
// Power loss: armed with a loss point (instead of the Kth sync, just after
// it, or just after the Wth write), it keeps, per file, the contents the
// file had at its last sync and every write since. At the loss point it puts
// every file back to what a disk that lost its power could hold, then ends
// the process with _exit at once: writes since the file's last sync are
// dropped, or, in the torn variant, each is kept, dropped or cut short (part
// of a sector written), chosen by a seeded random draw. A sync that the loss point replaces never
// happens. Directory entries (a file created or removed) are taken as
// durable at once; the shared-memory index is never durable, and SQLite
// rebuilds it after a crash.
//
// Not thread-safe: one connection at a time drives it, on one thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <sqlite3.h>

namespace fault {

enum class Op { kOpen, kRead, kWrite, kSync, kTruncate, kFileSize, kShmMap, kCount };

const char* OpName(Op op);

struct FaultPlan {
    enum class Mode { kNone, kOnce, kFromOn };
    Mode mode = Mode::kNone;
    std::uint64_t at = 0;    // the 1-based number of the counted operation that fails first
    bool syncsOnly = false;  // count syncs only
    bool diskFull = false;   // a failed write gives SQLITE_FULL, else SQLITE_IOERR_WRITE
};

struct LossPlan {
    std::uint64_t atSync = 0;      // lose power instead of this sync (1-based), 0 never
    std::uint64_t afterSync = 0;   // lose power just after this sync has made its file durable
    std::uint64_t afterWrite = 0;  // lose power just after this write (1-based), 0 never
    bool torn = false;
    std::uint32_t seed = 0;  // of the torn variant's draws
};

// The exit code of a process that lost its power.
constexpr int kPowerLossExit = 77;

class FaultVfs {
  public:
    // Registers the VFS as the process's default (once) and returns it.
    static FaultVfs& Install();

    // Clears every count and arms the plan (a plan of mode kNone only counts).
    void Arm(const FaultPlan& plan);
    void ArmPowerLoss(const LossPlan& plan);
    void Disarm();

    std::uint64_t Count(Op op) const { return m_Counts[static_cast<int>(op)]; }
    std::uint64_t Counted() const { return m_Counted; }  // the operations the plan counts
    std::uint64_t FaultsHit() const { return m_FaultsHit; }
    Op FirstFault() const { return m_FirstFault; }  // of the faults hit
    const FaultPlan& plan() const { return m_Plan; }

    // For the VFS's own functions.
    struct File;
    int Fails(Op op);  // 0, or the error the operation gives
    void BeforeWrite(File* file, const void* data, int amount, sqlite3_int64 offset);
    void AfterWrite();
    void BeforeSync();
    void AfterSync();
    void BeforeTruncate(File* file, sqlite3_int64 size);
    void Synced(File* file);
    void Deleted(const char* name) { m_Journals.erase(name); }

  private:
    FaultVfs() = default;

    // What the disk holds of one file since its last sync.
    struct Journal {
        sqlite3_int64 syncedSize = -1;                // -1 until first touched
        std::map<sqlite3_int64, std::string> synced;  // sector -> its content at the last sync
        std::vector<std::pair<sqlite3_int64, std::string>> writes;  // since, in order
    };
    void KeepSynced(File* file, sqlite3_int64 from, sqlite3_int64 to);
    Journal& JournalOf(File* file);
    bool Journaling() const { return m_Loss.atSync || m_Loss.afterSync || m_Loss.afterWrite; }
    [[noreturn]] void LosePower();

    FaultPlan m_Plan;
    LossPlan m_Loss;
    std::uint64_t m_Counts[static_cast<int>(Op::kCount)] = {};
    std::uint64_t m_Counted = 0;
    std::uint64_t m_FaultsHit = 0;
    Op m_FirstFault = Op::kCount;
    std::uint64_t m_Writes = 0;
    std::uint64_t m_Syncs = 0;
    std::map<std::string, Journal> m_Journals;  // by path
};

}  // namespace fault
