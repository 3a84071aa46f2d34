// The database ss of a database directory opened through an engine task of
// the reader's own (the tool's, or a request's of the intake server), for
// reading or for a write, and the walks that read every import with its
// orders, customers, lines and batch id in key and set order.
//
// Not thread-safe: one task, and one ReadOnlyDatabase, is used by one thread;
// threads that read at once open one each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tavlek/engine.h"
#include "tavlek/engine_task.h"

namespace tavlek::reading {

// How a command opens the database.
enum class Access {
    // Mode "r" without a user id: readers keep out neither each other nor a
    // writer.
    kRead,
    // Mode "s" under the tool's own user id kToolUserId, not the library's,
    // so that a tool's write runs while the order server has the database
    // open (the engine's write lock puts it between two saves); one tool
    // process writes at a time, the others wait as FacadeSession waits.
    kWrite,
};

inline constexpr const char* kToolUserId = "TavlekVerktoy";

// Raises CannotOpenDatabase when dir is no database directory: it, its
// SS.CFG or its data directory is missing. Every reader says so in these
// words before the engine is asked, whose statuses for them differ between
// the facade and a task of the reader's own.
void RequireDatabaseDirectory(const std::string& dir);

// The database of dir opened on a new task inside a transaction that begins
// at once, so that everything read through it comes from one committed state;
// closing the task ends the transaction, and a write's with an abort unless
// d_trendA committed it. Raises CannotOpenDatabase when the engine refuses,
// BadDatabasePath when the path cannot be handed to the engine.
EngineTask OpenDatabase(const std::filesystem::path& dir, Access access);

// The task with the database open in mode "r" inside one read transaction, so
// that everything read through it comes from one committed state; closes the
// database and the task when destroyed.
// Raises CannotOpenDatabase when the engine refuses, BadDatabasePath when the
// path cannot be handed to the engine.
class ReadOnlyDatabase {
  public:
    explicit ReadOnlyDatabase(const std::filesystem::path& dir);

    TASK* task() const { return m_Task.get(); }
    // Raises CannotReadDatabase naming the status unless it is S_OKAY.
    void Check(std::int32_t status) const;

  private:
    std::string m_Dir;  // as the user gave it, for messages
    EngineTask m_Task;
};

// One record as stored, with its type and address.
struct StoredRecord {
    std::int32_t type = 0;
    DB_ADDR address = 0;
    std::vector<std::byte> bytes;
};

struct StoredOrder {
    StoredRecord order;
    std::optional<StoredRecord> customer;
    std::vector<StoredRecord> items;
};

// The key value of an import: pelkoimport_pelkoid, compared as the key
// orders it (idkode, type, lopenr as signed numbers).
struct ImportKey {
    std::int16_t idkode = 0;
    std::int16_t type = 0;
    std::int16_t lopenr = 0;
    auto operator<=>(const ImportKey&) const = default;
};

// "(idkode, type, lopenr)".
std::string KeyText(const ImportKey& key);

struct StoredImport {
    ImportKey key() const;
    // The lines of all its orders.
    std::size_t lineCount() const;

    StoredRecord import;
    std::vector<StoredOrder> orders;
    std::optional<std::string> batchId;  // the id it was stored with, if any
};

// The current record of the task, read whole.
StoredRecord ReadCurrentRecord(const ReadOnlyDatabase& db);

// Calls visit for each member of set under its current owner, with the member
// as current record. The caller makes the owner current and calls d_setorA.
template <typename Visit>
void ForEachMember(const ReadOnlyDatabase& db, std::int32_t set, Visit visit) {
    std::int32_t status = d_findfmA(set, db.task(), 0);
    while (status == S_OKAY) {
        visit();
        status = d_findnmA(set, db.task(), 0);
    }
    if (status != S_NOTFOUND) {
        db.Check(status);
    }
}

// Calls visit(id) for each stored batch id in byte order, with the record it
// was stored with as current record.
template <typename Visit>
void ForEachBatchId(const ReadOnlyDatabase& db, Visit visit) {
    char id[TAVLEK_MAX_BATCHID + 1] = "";
    std::int32_t status = d_batchnextA("", id, sizeof id, db.task(), 0);
    while (status == S_OKAY) {
        const std::string current(id);
        visit(current);
        status = d_batchnextA(current.c_str(), id, sizeof id, db.task(), 0);
    }
    if (status != S_NOTFOUND) {
        db.Check(status);
    }
}

// versjon of the first basidata record, or 0 when there is none.
std::int32_t ReadVersion(const ReadOnlyDatabase& db);

// The key value of a pelkoimport record as stored.
ImportKey KeyOf(const StoredRecord& import);

// The stored batch ids by the address of the record each was stored with.
std::map<DB_ADDR, std::string> BatchIdsByRecord(const ReadOnlyDatabase& db);

// The current record, an import, with its orders, customers and lines, and
// its batch id, which is taken out of batchIds.
StoredImport ReadCurrentImport(const ReadOnlyDatabase& db,
                               std::map<DB_ADDR, std::string>& batchIds);

// Calls visit(import) for every import in key order, with its orders,
// customers, lines and batch id, one import read at a time. It keeps the
// batch ids and the addresses of the imports passed, one entry per import,
// so that a damaged key of two entries for one value cannot walk round again.
void ForEachImport(const ReadOnlyDatabase& db,
                   const std::function<void(const StoredImport&)>& visit);

// The same from the first import whose key is above after (none: from the
// first import), until visit gives false.
void ForEachImportAfter(const ReadOnlyDatabase& db, const std::optional<ImportKey>& after,
                        const std::function<bool(const StoredImport&)>& visit);

}  // namespace tavlek::reading
