/*
 * Opens a database directory on an engine task and builds imports from its records, each with its
 * orders, customers, lines and batch id. The reads share one piece of state, the task's current
 * record: a key step or set walk moves it, and ReadCurrentRecord copies whatever it stands on. A
 * helper that walks a set therefore needs the owner current first, and its caller must expect
 * another record to be current afterwards. Engine failures met while reading go through
 * ReadOnlyDatabase::Check, which turns a status into an exception. RequireDatabaseDirectory is a
 * separate step that OpenDatabase does not take itself.
 */
#include "database_reader.h"

#include <cstring>
#include <map>
#include <set>
#include <string_view>

#include "busy_wait.h"
#include "reading_error.h"
#include "tavlek/database_directory.h"
#include "tavlek/directory_layout.h"
#include "tavlek/error.h"
#include "tavlek/records.h"

namespace tavlek::reading {

using namespace TavlekDBLink;

void RequireDatabaseDirectory(const std::string& dir) {
    namespace fs = std::filesystem;
    // The error_code form of status does not throw. A path that cannot be examined gives neither
    // not_found nor directory, so it fails the directory tests below but passes the one for the
    // config file.
    const auto kind = [](const fs::path& path) {
        std::error_code error;
        return fs::status(path, error).type();
    };
    const fs::path config = fs::path(dir) / directory::kConfigFile;
    const fs::path data = fs::path(dir) / directory::kDataDirectory;
    std::string problem;
    // Tested from the outside in, so the message names the outermost thing that is missing and not
    // something inside it.
    if (kind(dir) == fs::file_type::not_found) {
        problem = "no such directory";
    } else if (kind(dir) != fs::file_type::directory) {
        problem = "not a directory";
    } else if (kind(config) == fs::file_type::not_found) {
        problem = "no " + config.string() + ": not a database directory (tavlek create makes one)";
    } else if (kind(data) == fs::file_type::not_found) {
        problem = "no " + data.string() + ": the directory holds no database";
    } else if (kind(data) != fs::file_type::directory) {
        problem = data.string() + " is not a directory";
    }
    if (!problem.empty()) {
        throw CannotOpenDatabase(dir, problem);
    }
}

EngineTask OpenDatabase(const std::filesystem::path& dir, Access access) {
    const std::string shown = dir.string();
    const bool write = access == Access::kWrite;
    // Made once, outside the loop: all tries share one deadline.
    const BusyWait wait;
    for (;;) {
        EngineTask task;
        if (task.status() != S_OKAY) {
            throw CannotOpenDatabase(shown, StatusReason(task.status()));
        }
        std::int32_t status;
        const char* failedCall = "";
        try {
            status = OpenDirectoryDatabase(task.get(), dir, write ? "s" : "r",
                                           write ? kToolUserId : nullptr, &failedCall);
        } catch (const ArgumentError& error) {
            throw BadDatabasePath(error.what());
        }
        // Again sleeps, so it is asked only when the user id is held. Once it gives false, status
        // is still S_USERIDHELD and the code below words the timeout.
        if (status == S_USERIDHELD && wait.Again()) {
            continue;  // another tool process writes: a task that failed d_checkidA is spent
        }
        // A transaction that fails to begin takes the same way out as a failed open. failedCall
        // then still holds what the open left in it.
        if (status == S_OKAY) {
            status = d_trbeginA(write ? kToolUserId : "TavlekLes", task.get());
        }
        if (status == S_OKAY) {
            return task;
        }
        std::string reason = StatusReason(status, FailureWords(task.get()));
        if (status == S_USERIDHELD) {
            reason += std::string(": another process held the user id ") + kToolUserId +
                      " for longer than TAVLEK_LOCK_TIMEOUT_MS";
        } else if (std::string_view(failedCall) == "d_checkidA") {
            reason += std::string(": the user id ") + kToolUserId +
                      " cannot be taken: its lock file in " +
                      (dir / directory::kDataDirectory).string() + " cannot be made or locked";
        }
        std::int32_t found = 0, expected = 0;
        // The formats are added only if the engine can tell them; otherwise the reason stands
        // without numbers.
        if (status == S_FORMAT && d_dbformatA(std::string(directory::kDatabaseName).c_str(),
                                              task.get(), &found, &expected) == S_OKAY) {
            reason += ": the database file is of storage format " + std::to_string(found) +
                      ", this version reads format " + std::to_string(expected);
        }
        throw CannotOpenDatabase(shown, reason);
    }
}

ReadOnlyDatabase::ReadOnlyDatabase(const std::filesystem::path& dir)
    : m_Dir(dir.string()), m_Task(OpenDatabase(dir, Access::kRead)) {}

void ReadOnlyDatabase::Check(std::int32_t status) const {
    if (status != S_OKAY) {
        throw CannotReadDatabase(m_Dir, status, FailureWords(m_Task.get()));
    }
}

StoredRecord ReadCurrentRecord(const ReadOnlyDatabase& db) {
    StoredRecord record;
    db.Check(d_crtypeA(&record.type, db.task(), 0));
    db.Check(d_crgetA(&record.address, db.task(), 0));
    const RecordDescription* description = FindRecordDescription(record.type);
    if (description == nullptr) {
        // S_INVALID is not S_OKAY, so this throws, and description is not dereferenced below when
        // it is null.
        db.Check(S_INVALID);
    }
    // d_recreadA is given no length, so the buffer must have the record's full size before the
    // call.
    record.bytes.resize(description->size);
    db.Check(d_recreadA(record.bytes.data(), db.task(), 0));
    return record;
}

namespace {

StoredOrder ReadOrder(const ReadOnlyDatabase& db) {
    StoredOrder order{ReadCurrentRecord(db), std::nullopt, {}};
    d_setorA(PELKOORDRE_KUNDE, db.task(), 0);
    ForEachMember(db, PELKOORDRE_KUNDE, [&] {
        // Only the first member is kept as the customer; the walk still runs to its end, so a
        // failing step is raised.
        if (!order.customer) {
            order.customer = ReadCurrentRecord(db);
        }
    });
    // The customer walk may have left a customer current. The order must be current again before
    // d_setorA makes it the owner of its items.
    db.Check(d_crsetA(&order.order.address, db.task(), 0));
    d_setorA(PELKOORDRE_ITEMS, db.task(), 0);
    ForEachMember(db, PELKOORDRE_ITEMS, [&] { order.items.push_back(ReadCurrentRecord(db)); });
    return order;
}

}  // namespace

std::int32_t ReadVersion(const ReadOnlyDatabase& db) {
    if (d_recfrstA(BASIDATA, db.task(), 0) != S_OKAY) {
        return 0;
    }
    basidata base{};
    db.Check(d_recreadA(&base, db.task(), 0));
    return base.versjon;
}

std::string KeyText(const ImportKey& key) {
    // Not "(" + ...: GCC 12 warns falsely (-Wrestrict) of a string that begins so.
    return std::string("(").append(std::to_string(key.idkode)) + ", " + std::to_string(key.type) +
           ", " + std::to_string(key.lopenr) + ")";
}

ImportKey KeyOf(const StoredRecord& import) {
    pelkoimport_pelkoid key{};
    // The key is taken from the first bytes of the record, which must hold at least sizeof key of
    // them. Copying avoids reading the byte buffer through a pointer of another type.
    std::memcpy(&key, import.bytes.data(), sizeof key);
    return {key.idkode, key.type, key.lopenr};
}

ImportKey StoredImport::key() const {
    return KeyOf(import);
}

std::size_t StoredImport::lineCount() const {
    std::size_t lines = 0;
    for (const StoredOrder& order : orders) {
        // Orders with 2, 0 and 4 items give 6; an import without orders gives 0.
        lines += order.items.size();
    }
    return lines;
}

std::map<DB_ADDR, std::string> BatchIdsByRecord(const ReadOnlyDatabase& db) {
    std::map<DB_ADDR, std::string> batchIds;
    ForEachBatchId(db, [&](const std::string& id) {
        DB_ADDR address = 0;
        db.Check(d_crgetA(&address, db.task(), 0));
        // emplace keeps the first id met for an address, so of two ids on one record the lower in
        // byte order stays.
        batchIds.emplace(address, id);
    });
    return batchIds;
}

StoredImport ReadCurrentImport(const ReadOnlyDatabase& db,
                               std::map<DB_ADDR, std::string>& batchIds) {
    // The import is read first, while it is still current; the walk of its orders moves away from
    // it.
    StoredImport import{ReadCurrentRecord(db), {}, std::nullopt};
    if (const auto found = batchIds.find(import.import.address); found != batchIds.end()) {
        import.batchId = std::move(found->second);
        // Reading the same import again with this map gives no batch id. The map shrinks as the
        // walk goes on.
        batchIds.erase(found);
    }
    d_setorA(PELKOIMPORT_ORDRER, db.task(), 0);
    ForEachMember(db, PELKOIMPORT_ORDRER, [&] { import.orders.push_back(ReadOrder(db)); });
    return import;
}

void ForEachImport(const ReadOnlyDatabase& db,
                   const std::function<void(const StoredImport&)>& visit) {
    ForEachImportAfter(db, std::nullopt, [&](const StoredImport& import) {
        visit(import);
        // Always true, so the walk ends only at the last key entry or with an exception.
        return true;
    });
}

void ForEachImportAfter(const ReadOnlyDatabase& db, const std::optional<ImportKey>& after,
                        const std::function<bool(const StoredImport&)>& visit) {
    std::map<DB_ADDR, std::string> batchIds = BatchIdsByRecord(db);
    std::set<DB_ADDR> seen;
    std::int32_t status;
    if (after) {
        // The key is placed at the value, found or not; the entries above follow.
        const pelkoimport_pelkoid key{after->idkode, after->type, after->lopenr};
        status = d_keyfindA(PELKOIMPORT_PELKOID, &key, db.task(), 0);
        if (status == S_OKAY || status == S_NOTFOUND) {
            // With (5, 1, 7) and (5, 1, 9) stored, an after of (5, 1, 7) or of (5, 1, 8) both
            // start at (5, 1, 9).
            status = d_keynextA(PELKOIMPORT_PELKOID, db.task(), 0);
        }
    } else {
        status = d_keyfrstA(PELKOIMPORT_PELKOID, db.task(), 0);
    }
    while (status == S_OKAY) {
        const StoredImport import = ReadCurrentImport(db, batchIds);
        // Noted by address, not by key value, so two different imports that share a value are both
        // visited.
        seen.insert(import.import.address);
        if (!visit(import)) {
            return;
        }
        // The task keeps its place in the key apart from the current record,
        // which the walk of the sets moved. In a damaged file two entries may
        // share a value: pass what was read.
        DB_ADDR next = 0;
        // The step that ends the loop leaves its entry's record current, which is what
        // ReadCurrentImport reads next.
        do {
            status = d_keynextA(PELKOIMPORT_PELKOID, db.task(), 0);
        } while (status == S_OKAY && d_crgetA(&next, db.task(), 0) == S_OKAY &&
                 seen.count(next) != 0);
    }
    // S_NOTFOUND is the normal end of the key, also when there is no import at all.
    if (status != S_NOTFOUND) {
        db.Check(status);
    }
}

}  // namespace tavlek::reading
