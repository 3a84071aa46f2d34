/*
 * Reads a database back through the engine and compares it, byte for byte, with the batches the
 * tests meant to store. ReadStoredDatabase walks from imports to orders to customers and lines
 * inside one transaction, then attaches the batch ids and takes whole-database record counts.
 * CheckStoredBatches works on that in-memory copy alone, rebuilding each expected batch from the
 * name in the import's merknad field. CheckStoredOnce builds on it and adds the rules about batch
 * ids and about which batches must exist. Engine failures throw, while wrong contents come back as
 * a list of problem texts, empty when all is well.
 */
#include "stored_database.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>

#include "tavlek/database_directory.h"
#include "tavlek/engine.h"
#include "tavlek/text.h"

namespace reliability {

using namespace TavlekDBLink;

namespace {

// Throws on every status but S_OKAY, S_NOTFOUND included, so the scan loops test for their normal
// end before they call it.
void Check(std::int32_t status, const char* call) {
    if (status != S_OKAY) {
        throw std::runtime_error(std::string(call) + " gave status " + std::to_string(status));
    }
}

// The engine gets just an address, with no size or type, so Record must be the struct of the
// task's current record type.
template <typename Record>
Record ReadCurrent(TASK* task) {
    Record record;
    Check(d_recreadA(&record, task, 0), "d_recreadA");
    return record;
}

// Reads the members of set under its current owner.
template <typename Record>
std::vector<Record> ReadMembers(std::int32_t set, TASK* task) {
    std::vector<Record> members;
    std::int32_t status = d_findfmA(set, task, 0);
    for (; status == S_OKAY; status = d_findnmA(set, task, 0)) {
        members.push_back(ReadCurrent<Record>(task));
    }
    // S_NOTFOUND is how the scan ends, also for an empty set, which gives an empty vector. Any
    // other status is a failed read and must not pass for a short set.
    if (status != S_NOTFOUND) {
        Check(status, "d_findfmA/d_findnmA");
    }
    return members;
}

// Counts by record type, whatever set a record belongs to, so records that no import leads to are
// included.
std::size_t CountRecords(std::int32_t recordType, TASK* task) {
    std::size_t count = 0;
    std::int32_t status = d_recfrstA(recordType, task, 0);
    for (; status == S_OKAY; status = d_recnextA(recordType, task, 0)) {
        ++count;
    }
    if (status != S_NOTFOUND) {
        Check(status, "d_recfrstA/d_recnextA");
    }
    return count;
}

// Compares the whole struct, including padding and the bytes after a string's terminator, so an
// expected record must be filled exactly as the stored one is.
template <typename Record>
bool SameBytes(const Record& a, const Record& b) {
    return std::memcmp(&a, &b, sizeof(Record)) == 0;
}

std::string MerknadOf(const pelkoimport& import) {
    return tavlek::text::Utf16ToUtf8(
        tavlek::text::DecodeWindows1252Field(import.merknad, sizeof import.merknad));
}

// Matches orders and lines by position, so the same records in another order count as different.
void CheckOrders(const StoredImport& stored, const TestBatch& batch, const std::string& name,
                 std::vector<std::string>& problems) {
    if (stored.orders.size() != batch.expected.size()) {
        problems.push_back(name + ": " + std::to_string(stored.orders.size()) + " orders of " +
                           std::to_string(batch.expected.size()));
        // The loop below indexes both lists with one counter, so it needs equal lengths.
        return;
    }
    for (std::size_t o = 0; o < stored.orders.size(); ++o) {
        const StoredOrder& order = stored.orders[o];
        const ExpectedOrder& expected = batch.expected[o];
        const std::string where = name + " order " + std::to_string(o);
        if (!SameBytes(order.order, expected.order)) {
            problems.push_back(where + ": order record differs");
        }
        // An order has one customer record or none. This test comes first so that kunder[0] exists
        // when the bytes are compared.
        if (order.kunder.size() != (expected.kunde ? 1u : 0u)) {
            problems.push_back(where + ": " + std::to_string(order.kunder.size()) + " customers");
        } else if (expected.kunde && !SameBytes(order.kunder[0], *expected.kunde)) {
            problems.push_back(where + ": customer record differs");
        }
        if (order.items.size() != expected.items.size()) {
            problems.push_back(where + ": " + std::to_string(order.items.size()) + " lines of " +
                               std::to_string(expected.items.size()));
            // Skips just this order's lines; later orders are still compared.
            continue;
        }
        for (std::size_t l = 0; l < order.items.size(); ++l) {
            if (!SameBytes(order.items[l], expected.items[l])) {
                problems.push_back(where + " line " + std::to_string(l) + ": record differs");
            }
        }
    }
}

}  // namespace

// The caller owns the returned task. If the open fails, the exception destroys the local one.
tavlek::EngineTask OpenDatabaseTask(const std::filesystem::path& dir, const char* mode,
                                    const char* userId) {
    tavlek::EngineTask task;
    Check(task.status(), "d_opentaskA");
    // Becomes text only when the status is not S_OKAY, so the null is not read after a successful
    // open.
    const char* failed = nullptr;
    const std::int32_t status =
        tavlek::OpenDirectoryDatabase(task.get(), dir, mode, userId, &failed);
    Check(status, failed);
    return task;
}

StoredDatabase ReadStoredDatabase(const std::filesystem::path& databaseDir) {
    const tavlek::EngineTask task = OpenDatabaseTask(databaseDir, "r", "ReliabilityReader");
    // One transaction, so that every read sees the one committed state of
    // the first: a batch committed meanwhile (by a killed saver whose server
    // session ran its COMMIT on) is wholly in it or wholly out.
    Check(d_trbeginA("ReliabilityReader", task.get()), "d_trbeginA");
    StoredDatabase database;

    // The addresses are gathered first, so the key scan is over before d_crsetA below moves the
    // current record.
    std::vector<DB_ADDR> imports;
    std::int32_t status = d_keyfrstA(PELKOIMPORT_PELKOID, task.get(), 0);
    for (; status == S_OKAY; status = d_keynextA(PELKOIMPORT_PELKOID, task.get(), 0)) {
        DB_ADDR address;
        Check(d_crgetA(&address, task.get(), 0), "d_crgetA");
        imports.push_back(address);
    }
    if (status != S_NOTFOUND) {
        Check(status, "d_keyfrstA/d_keynextA");
    }

    for (const DB_ADDR& address : imports) {
        Check(d_crsetA(&address, task.get(), 0), "d_crsetA");
        StoredImport stored{ReadCurrent<pelkoimport>(task.get()), {}, {}};
        // Makes the import just read the owner whose orders are scanned; it has to follow
        // d_crsetA.
        Check(d_setorA(PELKOIMPORT_ORDRER, task.get(), 0), "d_setorA");
        status = d_findfmA(PELKOIMPORT_ORDRER, task.get(), 0);
        for (; status == S_OKAY; status = d_findnmA(PELKOIMPORT_ORDRER, task.get(), 0)) {
            StoredOrder order{ReadCurrent<pelkoordre>(task.get()), {}, {}};
            // Both sets get their owner while the order is still the current record. Reading the
            // customers moves to another record, so a later d_setorA would not start from the
            // order.
            Check(d_setorA(PELKOORDRE_KUNDE, task.get(), 0), "d_setorA");
            Check(d_setorA(PELKOORDRE_ITEMS, task.get(), 0), "d_setorA");
            order.kunder = ReadMembers<pelkokunde>(PELKOORDRE_KUNDE, task.get());
            order.items = ReadMembers<pelkoitem>(PELKOORDRE_ITEMS, task.get());
            stored.orders.push_back(std::move(order));
        }
        if (status != S_NOTFOUND) {
            Check(status, "d_findfmA/d_findnmA");
        }
        database.imports.push_back(std::move(stored));
    }

    // Each stored id with the record it was stored with: the import that
    // its save created first.
    std::string after;
    char id[TAVLEK_MAX_BATCHID + 1];
    while ((status = d_batchnextA(after.c_str(), id, sizeof id, task.get(), 0)) == S_OKAY) {
        // The next call continues from this id; without the step the loop would ask for the same
        // id again.
        after = id;
        DB_ADDR address;
        Check(d_crgetA(&address, task.get(), 0), "d_crgetA");
        const auto import = std::find(imports.begin(), imports.end(), address);
        if (import == imports.end()) {
            database.idsWithoutImport.push_back(after);
        } else {
            // Each address gave one entry in database.imports, in the same order, so the position
            // in one list is valid in the other.
            database.imports[import - imports.begin()].batchIds.push_back(after);
        }
    }
    if (status != S_NOTFOUND) {
        Check(status, "d_batchnextA");
    }

    database.orderRecords = CountRecords(PELKOORDRE, task.get());
    database.kundeRecords = CountRecords(PELKOKUNDE, task.get());
    database.itemRecords = CountRecords(PELKOITEM, task.get());
    return database;
}

// Adds to the counts in found without clearing them; found may be null. Batch ids are left to
// CheckStoredOnce.
std::vector<std::string> CheckStoredBatches(const StoredDatabase& database,
                                            std::map<BatchId, int>* found) {
    std::vector<std::string> problems;
    std::set<int> runningNumbers;
    std::size_t orders = 0, kunder = 0, items = 0;
    for (const StoredImport& stored : database.imports) {
        const std::string name = MerknadOf(stored.import);
        const auto id = ParseBatchName(name);
        if (!id) {
            problems.push_back("an import that is no test batch: \"" + name + "\"");
            // The skipped import's running number and orders stay uncounted, so the range and
            // total checks below may report it as well.
            continue;
        }
        if (found) {
            ++(*found)[*id];
        }
        const TestBatch batch = MakeBatch(*id);
        pelkoimport expected = batch.importRecord;
        // The running number is not known from the batch id, so it is copied here and judged
        // separately below.
        expected.lopenr = stored.import.lopenr;
        if (!SameBytes(stored.import, expected)) {
            problems.push_back(name + ": import record differs");
        }
        if (!runningNumbers.insert(stored.import.lopenr).second) {
            problems.push_back(name + ": running number " + std::to_string(stored.import.lopenr) +
                               " taken twice");
        }
        CheckOrders(stored, batch, name, problems);
        for (const StoredOrder& order : stored.orders) {
            ++orders;
            kunder += order.kunder.size();
            items += order.items.size();
        }
    }
    // The numbers in the set are distinct, so starting at 0 and ending at size minus 1 leaves no
    // room for a gap. With 0, 1 and 3 the size is 3 and the last number is 3, not 2, which is
    // reported. An empty set has no first element to look at.
    if (!runningNumbers.empty() &&
        (*runningNumbers.begin() != 0 ||
         *runningNumbers.rbegin() != static_cast<int>(runningNumbers.size()) - 1)) {
        problems.push_back("running numbers are not 0 to " +
                           std::to_string(runningNumbers.size() - 1));
    }
    // Compares what was reached through the sets with the counts by type: 12 order records with 10
    // reached gives "2 orders".
    if (orders != database.orderRecords || kunder != database.kundeRecords ||
        items != database.itemRecords) {
        problems.push_back(
            "records outside the imports: " + std::to_string(database.orderRecords - orders) +
            " orders, " + std::to_string(database.kundeRecords - kunder) + " customers, " +
            std::to_string(database.itemRecords - items) + " lines");
    }
    return problems;
}

// Needs exactly the given batches, each stored once. storedTwice may be null and is added to, not
// reset, so a caller can total it over several runs.
std::vector<std::string> CheckStoredOnce(const StoredDatabase& database,
                                         const std::set<BatchId>& batches, int* storedTwice) {
    std::map<BatchId, int> found;
    std::vector<std::string> problems = CheckStoredBatches(database, &found);
    for (const StoredImport& stored : database.imports) {
        const std::string name = MerknadOf(stored.import);
        // An import must carry one id, equal to its merknad; one stored without an id is reported
        // with 0.
        if (stored.batchIds.size() != 1) {
            problems.push_back(name + ": named by " + std::to_string(stored.batchIds.size()) +
                               " batch ids");
        } else if (stored.batchIds[0] != name) {
            problems.push_back(name + ": stored under the batch id \"" + stored.batchIds[0] + "\"");
        }
    }
    for (const std::string& id : database.idsWithoutImport) {
        problems.push_back("the batch id \"" + id + "\" names no import");
    }
    for (const BatchId& id : batches) {
        if (!found.contains(id)) {
            problems.push_back(BatchName(id) + " is missing");
        }
    }
    for (const auto& [id, count] : found) {
        if (count > 1) {
            problems.push_back(BatchName(id) + " is stored " + std::to_string(count) + " times");
            if (storedTwice) {
                // Counts batches, not extra copies: a batch stored three times adds 1.
                ++*storedTwice;
            }
        }
        if (!batches.contains(id)) {
            problems.push_back(BatchName(id) + " is stored but must not be");
        }
    }
    return problems;
}

}  // namespace reliability
