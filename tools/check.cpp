/*
 * Collects the problems found in a database as lines of text, and an empty result means that no
 * check reported anything. CheckDatabase runs the engine's own integrity check, then compares key
 * entries, set memberships and batch ids with the records found by walking the storage. The parts
 * share one Checker, whose problem list they append to and whose owner counts are filled by
 * Members and then read by ExactlyOneOwner. Parts started through Run can fail on a read without
 * stopping those after them.
 */
#include "check.h"

#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string_view>
#include <tuple>

#include "json_position.h"
#include "tavlek/records.h"
#include "tavlek/schema.h"
#include "tavlek/text.h"
#include "tool_error.h"

namespace tavlek::tool {
namespace {

using namespace TavlekDBLink;

using Key = std::tuple<std::int16_t, std::int16_t, std::int16_t>;

// A type number without a description still gives usable text, such as "record of type 99 at
// address 7", so a damaged record can be reported too.
std::string Describe(std::int32_t type, DB_ADDR address) {
    const RecordDescription* description = FindRecordDescription(type);
    return (description != nullptr ? std::string(description->name)
                                   : "record of type " + std::to_string(type)) +
           " at address " + std::to_string(address);
}

// The key fields are read from the start of the record, so its bytes must hold at least a whole
// pelkoimport_pelkoid. Copying them avoids relying on the buffer's alignment, and the tuple brings
// the ordering that std::map needs.
Key KeyOf(const StoredRecord& import) {
    pelkoimport_pelkoid key{};
    std::memcpy(&key, import.bytes.data(), sizeof key);
    return {key.idkode, key.type, key.lopenr};
}

std::string KeyText(const Key& key) {
    return std::string("(").append(std::to_string(std::get<0>(key))) + ", " +
           std::to_string(std::get<1>(key)) + ", " + std::to_string(std::get<2>(key)) + ")";
}

// The addresses of every record of a type, in storage order.
std::vector<DB_ADDR> AllOfType(const ReadOnlyDatabase& db, std::int32_t type) {
    // The walk moves the engine's current record, and so do the callers' loops. Gathering all
    // addresses first keeps the two from disturbing each other.
    std::vector<DB_ADDR> addresses;
    std::int32_t status = d_recfrstA(type, db.task(), 0);
    while (status == S_OKAY) {
        DB_ADDR address = 0;
        db.Check(d_crgetA(&address, db.task(), 0));
        addresses.push_back(address);
        status = d_recnextA(type, db.task(), 0);
    }
    // S_NOTFOUND is the normal end of the walk, also for a type with no records. Any other status
    // is a failed read and goes to Check.
    if (status != S_NOTFOUND) {
        db.Check(status);
    }
    return addresses;
}

class Checker {
  public:
    explicit Checker(const ReadOnlyDatabase& db) : m_Db(db) {}

    void EngineCheck() {
        std::string report(64 * 1024, '\0');
        const std::int32_t status = d_integrityA(report.data(), report.size(), m_Db.task(), 0);
        if (status == S_OKAY) {
            return;
        }
        // Cuts the zero-filled buffer at the first null, so unused space doesn't become part of
        // the last line. An empty report leaves no lines, and the status is reported instead.
        report.resize(std::strlen(report.c_str()));
        std::istringstream lines(report);
        std::string line;
        bool any = false;
        while (std::getline(lines, line)) {
            if (!line.empty()) {
                m_Problems.push_back(line);
                any = true;
            }
        }
        if (!any) {
            m_Problems.push_back("the engine's check gave status " + std::to_string(status));
        }
    }

    // Compares two walks: storage order gives the imports that exist, key order gives those the
    // index reaches. An import found only by the first has no key entry.
    void Keys() {
        std::map<DB_ADDR, Key> imports;
        for (const DB_ADDR address : AllOfType(m_Db, PELKOIMPORT)) {
            m_Db.Check(d_crsetA(&address, m_Db.task(), 0));
            imports.emplace(address, KeyOf(ReadCurrentRecord(m_Db)));
        }
        // Every key entry leads to an import holding that value, each import once.
        std::map<DB_ADDR, int> entries;
        std::map<Key, DB_ADDR> owners;
        std::int32_t status = d_keyfrstA(PELKOIMPORT_PELKOID, m_Db.task(), 0);
        while (status == S_OKAY) {
            const StoredRecord record = ReadCurrentRecord(m_Db);
            if (record.type != PELKOIMPORT) {
                Report("a key entry of pelkoimport_pelkoid leads to " +
                       Describe(record.type, record.address));
            } else {
                ++entries[record.address];
                const Key key = KeyOf(record);
                // emplace keeps the first address seen for a key value. If addresses 5 and 9 both
                // hold (1, 2, 3), the second insert fails and 5 differs from 9, so they're
                // reported as sharing it. A repeated entry for address 5 isn't a shared value, but
                // raises its count to 2 for the loop below.
                const auto [owner, added] = owners.emplace(key, record.address);
                if (!added && owner->second != record.address) {
                    Report("the imports at addresses " + std::to_string(owner->second) + " and " +
                           std::to_string(record.address) + " share the key value " + KeyText(key));
                }
            }
            status = d_keynextA(PELKOIMPORT_PELKOID, m_Db.task(), 0);
        }
        if (status != S_NOTFOUND) {
            m_Db.Check(status);
        }
        for (const auto& [address, key] : imports) {
            const auto found = entries.find(address);
            if (found == entries.end()) {
                Report(Describe(PELKOIMPORT, address) + " with key value " + KeyText(key) +
                       " has no key entry");
            } else if (found->second > 1) {
                Report(Describe(PELKOIMPORT, address) + " has " + std::to_string(found->second) +
                       " key entries");
            }
        }
    }

    // Every batch id is kept with an import that is stored.
    void BatchIds() {
        const std::vector<DB_ADDR> stored = AllOfType(m_Db, PELKOIMPORT);
        const std::set<DB_ADDR> imports(stored.begin(), stored.end());
        ForEachBatchId(m_Db, [&](const std::string& id) {
            std::int32_t type = 0;
            DB_ADDR address = 0;
            // The callback takes the current record to be the one the id is kept with, so nothing
            // may move it before these two reads.
            m_Db.Check(d_crtypeA(&type, m_Db.task(), 0));
            m_Db.Check(d_crgetA(&address, m_Db.task(), 0));
            if (type != PELKOIMPORT || imports.count(address) == 0) {
                Report("the batch id " + batchfile::Quote(id) + " is kept with " +
                       Describe(type, address) + ", which is not a stored import");
            }
        });
    }

    // Runs one part of the check; a read that fails in a damaged file ends
    // that part with a problem line, and the other parts still run.
    template <typename Part>
    void Run(const char* what, Part part) {
        try {
            part();
        } catch (const CannotReadDatabase& error) {
            // Problems the part reported before failing stay in the list. Other exception types
            // pass through to the caller.
            Report("reading " + std::string(what) + " failed with status " +
                   std::to_string(error.status()));
        }
    }

    // Counts, for every member of set under each owner of ownerType, how many
    // owners it has in that set, and reports members of the wrong type.
    void Members(std::int32_t ownerType, std::int32_t set, std::int32_t memberType,
                 const char* setName) {
        for (const DB_ADDR owner : AllOfType(m_Db, ownerType)) {
            m_Db.Check(d_crsetA(&owner, m_Db.task(), 0));
            // The set's owner must be made current from the current record before its members can
            // be walked, hence the order of these two calls.
            m_Db.Check(d_setorA(set, m_Db.task(), 0));
            ForEachMember(m_Db, set, [&] {
                std::int32_t type = 0;
                DB_ADDR member = 0;
                m_Db.Check(d_crtypeA(&type, m_Db.task(), 0));
                m_Db.Check(d_crgetA(&member, m_Db.task(), 0));
                if (type != memberType) {
                    Report(Describe(type, member) + " is a member of " + setName + " under " +
                           Describe(ownerType, owner));
                }
                // A new pair starts at 0, so the first visit makes it 1. Members of the wrong type
                // are counted as well, after being reported.
                ++m_Owners[{set, member}];
            });
        }
    }

    // Every record of type is a member of set under exactly one owner.
    void ExactlyOneOwner(std::int32_t type, std::int32_t set, const char* ownerName) {
        for (const DB_ADDR address : AllOfType(m_Db, type)) {
            // Members must have run for this set first. A record it never met has no entry and
            // counts as 0 owners, which is reported just as 2 would be.
            const auto found = m_Owners.find({set, address});
            const int owners = found != m_Owners.end() ? found->second : 0;
            if (owners != 1) {
                Report(Describe(type, address) + " is a member of " + std::to_string(owners) + " " +
                       ownerName + " records, not 1");
            }
        }
    }

    // Moves the list out, so call it once, after the last part.
    std::vector<std::string> Problems() { return std::move(m_Problems); }

  private:
    void Report(std::string problem) { m_Problems.push_back(std::move(problem)); }

    // Held by reference, so the database must outlive the Checker.
    const ReadOnlyDatabase& m_Db;
    // The set is part of the key because one record can be a member of several sets, each with its
    // own count.
    std::map<std::pair<std::int32_t, DB_ADDR>, int> m_Owners;  // (set, member): owners
    std::vector<std::string> m_Problems;
};

}  // namespace

std::vector<std::string> CheckDatabase(const ReadOnlyDatabase& db) {
    Checker checker(db);
    // Needs no Run around it, since it turns a bad status into problem lines itself.
    checker.EngineCheck();
    checker.Run("the key entries", [&] { checker.Keys(); });
    for (const SetDescription& set : kSets) {
        const std::string name(set.name);
        const std::string ownerName(FindRecordDescription(set.ownerType)->name);
        // Both steps share one Run on purpose: if Members fails halfway, ExactlyOneOwner is
        // skipped, and records not yet counted aren't reported as having 0 owners.
        checker.Run(("the set " + name).c_str(), [&] {
            checker.Members(set.ownerType, set.set, set.memberType, name.c_str());
            checker.ExactlyOneOwner(set.memberType, set.set, ownerName.c_str());
        });
    }
    // Last: a damaged table of batch ids may leave the read transaction lost.
    checker.Run("the batch ids", [&] { checker.BatchIds(); });
    return checker.Problems();
}

}  // namespace tavlek::tool
