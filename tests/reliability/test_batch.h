// The batches that the reliability tests save, and what each must look like
// once stored.
//
// A batch is named by its run (one child process, or one round of a test)
// and its number within the run; the name is the import's Merknad, so that a
// batch read back from the database tells which batch it was, and its whole
// expected content follows from the name alone. Every date is fixed, so the
// expected records are exact bytes. The name is also the batch id under
// which a test saves a batch that it may have to send again.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tavlek/dblink.h"
#include "tavlek/records.h"
#include "tavlek/text.h"

namespace reliability {

// IdKode and Type of every test batch: all share one running-number kind.
constexpr std::int32_t kIdKode = 7;
constexpr std::int32_t kType = 3;

struct BatchId {
    int run = 0;
    int number = 0;
    int orders = 0;  // 0: one to four, by number
    bool operator==(const BatchId&) const = default;
    auto operator<=>(const BatchId&) const = default;
};

// "r<run>-<number>", followed by "x<orders>" when orders is set: the import's Merknad.
std::string BatchName(BatchId id);
// The id named by a Merknad, or none when it is no test batch's name.
std::optional<BatchId> ParseBatchName(const std::string& name);

// The batches that a saving child reported stored, in order: its lines
// "committed <name>". A line of that kind that names no batch of run is put
// in stray.
std::vector<BatchId> CommittedBatches(const std::vector<std::string>& lines, int run,
                                      std::string* stray);

struct ExpectedOrder {
    TavlekDBLink::pelkoordre order;
    std::optional<TavlekDBLink::pelkokunde> kunde;
    std::vector<TavlekDBLink::pelkoitem> items;
};

struct TestBatch {
    TavlekDBLink::PelkoImport import;
    TavlekDBLink::PelkoOrdreMap orders;
    TavlekDBLink::pelkoimport importRecord;  // lopenr 0: the save sets it
    std::vector<ExpectedOrder> expected;     // in map order
};

// id.orders orders, or one to four; every other one with a customer, one to
// three lines each.
TestBatch MakeBatch(BatchId id);

// What the saves of one batch with its id came to.
struct SaveWithIdResult {
    bool returned = false;       // a save returned
    bool alreadyStored = false;  // the save that returned found the batch stored already
    std::string failures;        // what each session that did not return gave, a line each
};

// Saves the batch under its id as a host does, and as a host sends it again
// after a save raised or was cut off: a session of its own (OpenDB, SaveToDb
// with the id, CloseDB), again after a short pause until a save returns, at
// most maxSessions times. Defined here, in the header, so that only the
// programs that call it need the facade.
inline SaveWithIdResult SaveWithId(const std::filesystem::path& dir, BatchId id,
                                   int maxSessions = 1) {
    using TavlekDBLink::Tavlek;
    const TestBatch batch = MakeBatch(id);
    SaveWithIdResult result;
    for (int session = 0; !result.returned && session < maxSessions; ++session) {
        if (session > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        try {
            const std::int32_t status = Tavlek::OpenDB(tavlek::text::Utf8ToUtf16(dir.string()));
            if (status != 0) {
                result.failures += "OpenDB gave " + std::to_string(status) + "\n";
                continue;
            }
            result.alreadyStored =
                Tavlek::SaveToDb(batch.orders, batch.import, BatchName(id)).AlreadyStored;
            result.returned = true;
        } catch (const std::exception& error) {
            result.failures += std::string("the session raised: ") + error.what() + "\n";
        }
        Tavlek::CloseDB();
    }
    return result;
}

}  // namespace reliability
