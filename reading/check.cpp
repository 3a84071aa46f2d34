#include "check.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "json_position.h"
#include "reading_error.h"
#include "tavlek/records.h"
#include "tavlek/schema.h"
#include "tavlek/text.h"

namespace tavlek::reading {
namespace {

using namespace TavlekDBLink;

std::string Describe(std::int32_t type, DB_ADDR address) {
    const RecordDescription* description = FindRecordDescription(type);
    return (description != nullptr ? std::string(description->name)
                                   : "record of type " + std::to_string(type)) +
           " at address " + std::to_string(address);
}

// Calls visit(address) for every record of a type in storage order; visit
// may move the current record, and the walk goes on from the address.
template <typename Visit>
void ForEachOfType(const ReadOnlyDatabase& db, std::int32_t type, Visit visit) {
    std::int32_t status = d_recfrstA(type, db.task(), 0);
    while (status == S_OKAY) {
        DB_ADDR address = 0;
        db.Check(d_crgetA(&address, db.task(), 0));
        visit(address);
        DB_ADDR current = 0;
        db.Check(d_crgetA(&current, db.task(), 0));
        if (current != address) {
            db.Check(d_crsetA(&address, db.task(), 0));
        }
        status = d_recnextA(type, db.task(), 0);
    }
    if (status != S_NOTFOUND) {
        db.Check(status);
    }
}

// How many times each record of one type was counted, a byte a record:
// record numbers count from 1 in order of creation, so a vector indexed by
// number holds them densely; a number far past that (a damaged file) goes to
// a map.
class RecordCounts {
  public:
    void Add(DB_ADDR record) {
        const std::int64_t number = record & ((std::int64_t{1} << kNumberBits) - 1);
        if (number >= kDenseLimit) {
            ++m_Sparse[record];
            return;
        }
        const auto index = static_cast<std::size_t>(number);
        if (index >= m_Dense.size()) {
            m_Dense.resize(std::max(index + 1, m_Dense.size() * 2));
        }
        m_Dense[index] = static_cast<std::uint8_t>(std::min(m_Dense[index] + 1, 255));
    }
    // The count, 255 for 255 or more.
    int Of(DB_ADDR record) const {
        const std::int64_t number = record & ((std::int64_t{1} << kNumberBits) - 1);
        if (number >= kDenseLimit) {
            const auto found = m_Sparse.find(record);
            return found != m_Sparse.end() ? found->second : 0;
        }
        const auto index = static_cast<std::size_t>(number);
        return index < m_Dense.size() ? m_Dense[index] : 0;
    }

  private:
    static constexpr int kNumberBits = 40;  // an address's low bits: the record number
    static constexpr std::int64_t kDenseLimit = std::int64_t{1} << 26;

    std::vector<std::uint8_t> m_Dense;
    std::map<DB_ADDR, int> m_Sparse;
};

class Checker {
  public:
    explicit Checker(const ReadOnlyDatabase& db) : m_Db(db) {}

    void EngineCheck() {
        std::string report(64 * 1024, '\0');
        const std::int32_t status = d_integrityA(report.data(), report.size(), m_Db.task(), 0);
        if (status == S_OKAY) {
            return;
        }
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
            m_Problems.push_back("the engine's check failed: " +
                                 StatusReason(status, FailureWords(m_Db.task())));
        }
    }

    void Keys() {
        // Every key entry leads to an import holding that value, each import once.
        // The walk is in key order: entries that share a value follow each other.
        RecordCounts entries;
        std::optional<std::pair<ImportKey, DB_ADDR>> run;  // the value, and its first entry
        std::int32_t status = d_keyfrstA(PELKOIMPORT_PELKOID, m_Db.task(), 0);
        while (status == S_OKAY) {
            const StoredRecord record = ReadCurrentRecord(m_Db);
            if (record.type != PELKOIMPORT) {
                Report("a key entry of pelkoimport_pelkoid leads to " +
                       Describe(record.type, record.address));
            } else {
                entries.Add(record.address);
                const ImportKey key = KeyOf(record);
                if (!run || run->first != key) {
                    run.emplace(key, record.address);
                } else if (run->second != record.address) {
                    Report("the imports at addresses " + std::to_string(run->second) + " and " +
                           std::to_string(record.address) + " share the key value " + KeyText(key));
                }
            }
            status = d_keynextA(PELKOIMPORT_PELKOID, m_Db.task(), 0);
        }
        if (status != S_NOTFOUND) {
            m_Db.Check(status);
        }
        ForEachOfType(m_Db, PELKOIMPORT, [&](DB_ADDR address) {
            const ImportKey key = KeyOf(ReadCurrentRecord(m_Db));
            const int count = entries.Of(address);
            if (count == 0) {
                Report(Describe(PELKOIMPORT, address) + " with key value " + KeyText(key) +
                       " has no key entry");
            } else if (count > 1) {
                Report(Describe(PELKOIMPORT, address) + " has " + std::to_string(count) +
                       " key entries");
            }
        });
    }

    // Every batch id is kept with an import that is stored.
    void BatchIds() {
        RecordCounts imports;
        ForEachOfType(m_Db, PELKOIMPORT, [&](DB_ADDR address) { imports.Add(address); });
        ForEachBatchId(m_Db, [&](const std::string& id) {
            std::int32_t type = 0;
            DB_ADDR address = 0;
            m_Db.Check(d_crtypeA(&type, m_Db.task(), 0));
            m_Db.Check(d_crgetA(&address, m_Db.task(), 0));
            if (type != PELKOIMPORT || imports.Of(address) == 0) {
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
            Report("reading " + std::string(what) + " failed: " + error.what());
        }
    }

    // Counts, for every member of set under each owner of ownerType, how many
    // owners it has in that set, and reports members of the wrong type.
    void Members(std::int32_t ownerType, std::int32_t set, std::int32_t memberType,
                 const char* setName) {
        RecordCounts& counts = m_Owners[set];
        ForEachOfType(m_Db, ownerType, [&](DB_ADDR owner) {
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
                counts.Add(member);
            });
        });
    }

    // Every record of type is a member of set under exactly one owner.
    void ExactlyOneOwner(std::int32_t type, std::int32_t set, const char* ownerName) {
        const RecordCounts& counts = m_Owners[set];
        ForEachOfType(m_Db, type, [&](DB_ADDR address) {
            const int owners = counts.Of(address);
            if (owners != 1) {
                Report(Describe(type, address) + " is a member of " + std::to_string(owners) + " " +
                       ownerName + " records, not 1");
            }
        });
    }

    std::vector<std::string> Problems() { return std::move(m_Problems); }

  private:
    void Report(std::string problem) { m_Problems.push_back(std::move(problem)); }

    const ReadOnlyDatabase& m_Db;
    std::map<std::int32_t, RecordCounts> m_Owners;  // by set
    std::vector<std::string> m_Problems;
};

}  // namespace

std::vector<std::string> CheckDatabase(const ReadOnlyDatabase& db) {
    Checker checker(db);
    checker.EngineCheck();
    checker.Run("the key entries", [&] { checker.Keys(); });
    for (const SetDescription& set : kSets) {
        const std::string name(set.name);
        const std::string ownerName(FindRecordDescription(set.ownerType)->name);
        checker.Run(("the set " + name).c_str(), [&] {
            checker.Members(set.ownerType, set.set, set.memberType, name.c_str());
            checker.ExactlyOneOwner(set.memberType, set.set, ownerName.c_str());
        });
    }
    // Last: a damaged table of batch ids may leave the read transaction lost.
    checker.Run("the batch ids", [&] { checker.BatchIds(); });
    return checker.Problems();
}

}  // namespace tavlek::reading
