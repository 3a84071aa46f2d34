// Reads a whole database back through the engine's read calls, and checks
// that every stored batch is whole, and, for batches saved with their ids,
// that each is stored once under its id.
//
// The reader opens the database read-only under a user id of its own, so it
// may run while another process has the database open through the facade.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tavlek/engine_task.h"
#include "tavlek/records.h"
#include "test_batch.h"

namespace reliability {

// A task of the test's own with the database of the database directory dir
// open in mode under userId. Raises std::runtime_error naming the call that
// failed.
tavlek::EngineTask OpenDatabaseTask(const std::filesystem::path& dir, const char* mode,
                                    const char* userId);

struct StoredOrder {
    TavlekDBLink::pelkoordre order;
    std::vector<TavlekDBLink::pelkokunde> kunder;  // members of pelkoordre_kunde
    std::vector<TavlekDBLink::pelkoitem> items;    // in set order
};

struct StoredImport {
    TavlekDBLink::pelkoimport import;
    std::vector<StoredOrder> orders;    // in set order
    std::vector<std::string> batchIds;  // the stored batch ids that name this import
};

struct StoredDatabase {
    std::vector<StoredImport> imports;  // in key order
    // Records of each type found by walking the type itself, set or no set.
    std::size_t orderRecords = 0;
    std::size_t kundeRecords = 0;
    std::size_t itemRecords = 0;
    // Stored batch ids whose record is no import in the key.
    std::vector<std::string> idsWithoutImport;
};

// Raises std::runtime_error naming the call and its status when a read fails.
StoredDatabase ReadStoredDatabase(const std::filesystem::path& databaseDir);

// Checks that every import is a test batch stored whole (its import record,
// every order, customer and line, byte for byte and in order), that no
// order, customer or line lies outside an import, and that the running
// numbers of the test batches' kind are 0 to n-1, each once. Returns one line
// per problem and fills found with the ids of the stored batches.
std::vector<std::string> CheckStoredBatches(const StoredDatabase& database,
                                            std::map<BatchId, int>* found = nullptr);

// Checks a database whose batches were all saved under their ids, and each
// save that failed sent again until it returned: exactly the batches of
// batches are stored, each whole and once (CheckStoredBatches), every import
// is named by exactly one id, its batch's name, and every id names an
// import. Returns one line per problem; storedTwice counts the batches
// stored more than once.
std::vector<std::string> CheckStoredOnce(const StoredDatabase& database,
                                         const std::set<BatchId>& batches,
                                         int* storedTwice = nullptr);

}  // namespace reliability
