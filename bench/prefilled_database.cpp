#include "prefilled_database.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "sample_batch.h"
#include "tavlek/database_directory.h"
#include "tavlek/engine.h"
#include "tavlek/engine_task.h"
#include "tavlek/records.h"

namespace bench {
namespace {

using namespace TavlekDBLink;

// Bump when the contents change, so that an older cached copy is not used.
constexpr const char* kCacheName = "prefilled-100k-v1";
constexpr int kImportsPerTransaction = 10000;
constexpr int kTypesPerIdKode = 100;

void Check(std::int32_t status, const char* call) {
    if (status != S_OKAY) {
        throw std::runtime_error(std::string("building the prefilled database: ") + call +
                                 " gave status " + std::to_string(status));
    }
}

// Creates a record and connects it under the set's current owner.
void FillAndConnect(TASK* task, std::int32_t rectype, const void* record, std::int32_t set) {
    Check(d_fillnewA(rectype, record, task, 0), "d_fillnewA");
    Check(d_connectA(set, task, 0), "d_connectA");
}

void FillDatabase(const std::filesystem::path& dir) {
    tavlek::EngineTask owner;
    Check(owner.status(), "d_opentaskA");
    TASK* const task = owner.get();
    const char* failed = nullptr;
    Check(tavlek::OpenDirectoryDatabase(task, dir, "s", nullptr, &failed), failed);
    pelkoimport import = MakeSampleImport(0, 0).ToTavlekRecord();
    const auto ordre = MakeSampleOrdre(1, true);
    pelkoordre ordreRecord = ordre->ToTavlekRecord();
    const pelkokunde kundeRecord = ordre->Kunde->ToTavlekRecord();
    pelkoitem itemRecords[kPrefilledLinesPerOrder];
    for (int line = 0; line < kPrefilledLinesPerOrder; ++line) {
        itemRecords[line] = MakeSampleItem(1, line)->ToTavlekRecord();
    }
    for (int first = 0; first < kPrefilledImports; first += kImportsPerTransaction) {
        Check(d_trbeginA("Prefill", task), "d_trbeginA");
        for (int i = first; i < first + kImportsPerTransaction; ++i) {
            import.idkode = static_cast<std::int16_t>(1 + i / kTypesPerIdKode);
            import.type = static_cast<std::int16_t>(1 + i % kTypesPerIdKode);
            Check(d_fillnewA(PELKOIMPORT, &import, task, 0), "d_fillnewA");
            d_setorA(PELKOIMPORT_ORDRER, task, 0);
            ordreRecord.ordrenr = ordreRecord.ordrenr2 = 1000000 + i;
            FillAndConnect(task, PELKOORDRE, &ordreRecord, PELKOIMPORT_ORDRER);
            d_setorA(PELKOORDRE_ITEMS, task, 0);
            d_setorA(PELKOORDRE_KUNDE, task, 0);
            FillAndConnect(task, PELKOKUNDE, &kundeRecord, PELKOORDRE_KUNDE);
            for (const pelkoitem& item : itemRecords) {
                FillAndConnect(task, PELKOITEM, &item, PELKOORDRE_ITEMS);
            }
        }
        Check(d_trendA(task), "d_trendA");
    }
    Check(owner.Close(), "d_closetaskA");
}

}  // namespace

void CopyPrefilledDatabase(const std::filesystem::path& cacheDir,
                           const std::filesystem::path& target) {
    const auto cached = cacheDir / kCacheName;
    if (!std::filesystem::exists(cached)) {
        std::printf("building the database of %d imports in %s ...\n", kPrefilledImports,
                    cached.c_str());
        std::fflush(stdout);
        const auto started = std::chrono::steady_clock::now();
        const auto building = cacheDir / (std::string(kCacheName) + ".building");
        std::filesystem::remove_all(building);
        tavlek::CreateDatabaseDirectory(building);
        FillDatabase(building);
        std::filesystem::rename(building, cached);
        std::printf(
            "built in %.1f s\n",
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    std::filesystem::copy(cached, target, std::filesystem::copy_options::recursive);
}

}  // namespace bench
