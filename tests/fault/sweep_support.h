// What every fault sweep checks once the faults are off: the database
// directory is read back in this process and checked by the real tool; the
// batches that a fault cut off are sent again under their ids, as a host
// does; and the line of figures a sweep prints at its end.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "test_batch.h"

namespace fault {

using reliability::BatchId;

// True when TAVLEK_FAULT_FULL asks for the full sweeps (make stress).
bool FullSweep();

// A session without faults that saves the batch under its id: empty when it
// was stored, else what went wrong.
std::string SaveWhole(const std::filesystem::path& dir, BatchId id);

// `tavlek check DIR`: empty when it says ok, else what it said.
std::string ToolCheck(const std::filesystem::path& dir);

struct StoredVerdict {
    std::vector<std::string> problems;  // each a line; empty when all is well
    int lost = 0;                       // batches that must be stored and are not
    int partial = 0;                    // batches not whole, or records outside any batch
    bool maybeStored = false;           // the batch that may be stored is, whole
    std::set<BatchId> found;            // every batch stored
};

// Reads the database of dir back: every batch of mustBeStored is there whole,
// once; nothing else is, but for the batch maybe (whole or not at all); the
// running numbers follow on; the tool's check says ok.
StoredVerdict CheckStored(const std::filesystem::path& dir, const std::set<BatchId>& mustBeStored,
                          std::optional<BatchId> maybe = std::nullopt);

struct StoredOnceVerdict {
    std::vector<std::string> problems;  // each a line; empty when all is well
    int storedTwice = 0;                // batches stored more than once
};

// Once every batch has been saved under its id and every save that a fault
// cut off has been sent again: every batch of batches is stored whole and
// exactly once, under its id, nothing else is, and the tool's check says ok.
StoredOnceVerdict CheckStoredOnce(const std::filesystem::path& dir,
                                  const std::set<BatchId>& batches);

// What the retries of a sweep came to.
struct RetryFigures {
    int retried = 0;        // batches sent again
    int alreadyStored = 0;  // retries that returned with the batch stored already
};

// Sends each batch of cutOff again under its id, in order, until its save
// returns (a few sessions at most): the batches found stored before the
// retry must come back stored already, the others be stored by it. One line
// per problem.
std::vector<std::string> RetryCutOff(const std::filesystem::path& dir,
                                     const std::vector<BatchId>& cutOff,
                                     const std::set<BatchId>& storedBefore, RetryFigures* figures);

// Prints the sweep's figures (format and its arguments, as printf takes
// them), then the seconds since started, on a line of their own.
[[gnu::format(printf, 2, 3)]] void PrintSweepFigures(std::chrono::steady_clock::time_point started,
                                                     const char* format, ...);

}  // namespace fault
