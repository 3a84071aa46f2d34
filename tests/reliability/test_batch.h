// The batches that the reliability tests save, and what each must look like
// once stored.
//
// A batch is named by its run (one child process, or one round of a test)
// and its number within the run; the name is the import's Merknad, so that a
// batch read back from the database tells which batch it was, and its whole
// expected content follows from the name alone. Every date is fixed, so the
// expected records are exact bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavlek/records.h"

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

}  // namespace reliability
