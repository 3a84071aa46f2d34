/*
 * Builds databases that hold many imports and hands out copies of them. CopyPrefilledDatabase
 * looks for a cached database of the wanted size, has FillPrefilledDatabase build it when there is
 * none, then copies it and syncs the copy. FillPrefilledDatabase can also fill a new database made
 * elsewhere. It and MiddleImport share one numbering of the keys, so a change to kTypesPerIdKode
 * must suit both and calls for a new kCacheVersion.
 */
#include "prefilled_database.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "sample_batch.h"
#include "tavlek/database_directory.h"
#include "tavlek/engine.h"
#include "tavlek/engine_task.h"

namespace bench {
namespace {

using namespace TavlekDBLink;

// Bump when the contents change, so that an older cached copy is not used.
constexpr const char* kCacheVersion = "v2";
constexpr int kImportsPerTransaction = 10000;
constexpr int kTypesPerIdKode = 100;

// Turns a status other than S_OKAY into an exception that names the call, so the build stops at
// the first failure.
void Check(std::int32_t status, const char* call) {
    if (status != S_OKAY) {
        throw std::runtime_error(std::string("building the prefilled database: ") + call +
                                 " gave status " + std::to_string(status));
    }
}

// A task with the database of dir opened in shared mode, closed with the
// object; status() is S_OKAY when it is open.
class OpenDatabase {
  public:
    // Keeps a failure as a status and does not throw it, so CopyPrefilledDatabase can try a cached
    // copy and rebuild it. The directory is opened only when the task itself is sound.
    explicit OpenDatabase(const std::filesystem::path& dir) {
        m_Status = m_Task.status();
        if (m_Status == S_OKAY) {
            m_Status = tavlek::OpenDirectoryDatabase(m_Task.get(), dir, "s", nullptr, &m_Failed);
        }
    }
    std::int32_t status() const { return m_Status; }
    const char* failedCall() const { return m_Failed; }
    TASK* task() const { return m_Task.get(); }
    // Closing by hand returns the status, which a destructor could not report.
    std::int32_t Close() { return m_Task.Close(); }

  private:
    tavlek::EngineTask m_Task;
    std::int32_t m_Status = S_OKAY;
    // Stands when the task could not be opened, as OpenDirectoryDatabase is then not called.
    const char* m_Failed = "d_opentaskA";
};

// Creates a record and connects it under the set's current owner.
void FillAndConnect(TASK* task, std::int32_t rectype, const void* record, std::int32_t set) {
    // The connect call names no record: it acts on the task's current one, just created, so
    // nothing that moves the current record may come between the two.
    Check(d_fillnewA(rectype, record, task, 0), "d_fillnewA");
    Check(d_connectA(set, task, 0), "d_connectA");
}

}  // namespace

void FillPrefilledDatabase(const std::filesystem::path& dir, int imports) {
    OpenDatabase database(dir);
    Check(database.status(), database.failedCall());
    TASK* const task = database.task();
    // The sample records are encoded once. The loops change only the import's key and the order
    // numbers, so the imports share the same customer and line contents.
    pelkoimport import = MakeSampleImport(0, 0).ToTavlekRecord();
    const auto ordre = MakeSampleOrdre(1, true);
    pelkoordre ordreRecord = ordre->ToTavlekRecord();
    const pelkokunde kundeRecord = ordre->Kunde->ToTavlekRecord();
    pelkoitem itemRecords[kPrefilledLinesPerOrder];
    for (int line = 0; line < kPrefilledLinesPerOrder; ++line) {
        itemRecords[line] = MakeSampleItem(1, line)->ToTavlekRecord();
    }
    // Splits the work into transactions of bounded size: 25000 imports give 10000, 10000 and 5000.
    for (int first = 0; first < imports; first += kImportsPerTransaction) {
        Check(d_trbeginA("Prefill", task), "d_trbeginA");
        // Import i gets idkode 1 + i / 100 and type 1 + i % 100, so i = 250 becomes idkode 3, type
        // 51, and no key repeats.
        for (int i = first; i < imports && i < first + kImportsPerTransaction; ++i) {
            import.idkode = static_cast<std::int16_t>(1 + i / kTypesPerIdKode);
            import.type = static_cast<std::int16_t>(1 + i % kTypesPerIdKode);
            Check(d_fillnewA(PELKOIMPORT, &import, task, 0), "d_fillnewA");
            // Makes the new import the owner of its order set while it is still the current
            // record.
            d_setorA(PELKOIMPORT_ORDRER, task, 0);
            ordreRecord.ordrenr = ordreRecord.ordrenr2 = 1000000 + i;
            FillAndConnect(task, PELKOORDRE, &ordreRecord, PELKOIMPORT_ORDRER);
            // Both sets take the order as owner now, because creating the customer makes that the
            // current record. The lines can then be connected without going back to the order.
            d_setorA(PELKOORDRE_ITEMS, task, 0);
            d_setorA(PELKOORDRE_KUNDE, task, 0);
            FillAndConnect(task, PELKOKUNDE, &kundeRecord, PELKOORDRE_KUNDE);
            for (const pelkoitem& item : itemRecords) {
                FillAndConnect(task, PELKOITEM, &item, PELKOORDRE_ITEMS);
            }
        }
        Check(d_trendA(task), "d_trendA");
    }
    // Checked, so that a failed close throws before the caller renames the directory into the
    // cache.
    Check(database.Close(), "d_closetaskA");
}

void CopyPrefilledDatabase(const std::filesystem::path& cacheDir, int imports,
                           const std::filesystem::path& target) {
    // Size and version are both in the name: 1000 imports give "prefilled-1000-v2".
    const auto cached = cacheDir / ("prefilled-" + std::to_string(imports) + "-" + kCacheVersion);
    // The temporary object is destroyed at the end of the condition, so the database is closed
    // before its directory is removed.
    if (std::filesystem::exists(cached) && OpenDatabase(cached).status() != S_OKAY) {
        std::printf("the engine no longer opens %s; building it again\n", cached.c_str());
        std::filesystem::remove_all(cached);
    }
    if (!std::filesystem::exists(cached)) {
        std::printf("building the database of %d imports in %s ...\n", imports, cached.c_str());
        std::fflush(stdout);
        const auto started = std::chrono::steady_clock::now();
        // Built under another name and renamed when complete, so an interrupted build is not
        // mistaken for a finished one; its remains are removed on the next try. Staying in
        // cacheDir keeps the rename on one file system.
        const auto building = cacheDir / (cached.filename().string() + ".building");
        std::filesystem::remove_all(building);
        tavlek::CreateDatabaseDirectory(building);
        FillPrefilledDatabase(building, imports);
        std::filesystem::rename(building, cached);
        std::printf(
            "built in %.1f s\n",
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    std::filesystem::copy(cached, target, std::filesystem::copy_options::recursive);
    // On the disk before the saves, so that no save's sync writes the copy.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(target)) {
        if (entry.is_regular_file()) {
            const int descriptor = open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
            // The result is kept until the descriptor is closed, so the throw leaks nothing.
            const bool synced = descriptor >= 0 && fsync(descriptor) == 0;
            if (descriptor >= 0) {
                close(descriptor);
            }
            if (!synced) {
                throw std::runtime_error("cannot sync the copy " + entry.path().string());
            }
        }
    }
}

// Rounds the number of idkodes up and picks the middle: 1000 imports give 10 idkodes, hence idkode
// 6 and type 50.
PelkoImport MiddleImport(int imports) {
    const int idKodes = (imports + kTypesPerIdKode - 1) / kTypesPerIdKode;
    return MakeSampleImport(1 + idKodes / 2, kTypesPerIdKode / 2);
}

}  // namespace bench
