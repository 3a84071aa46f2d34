// RowStore::Integrity: the storage's own check (the backend's), then the
// structure the rows cannot hold by themselves, read row by row in one
// consistent state: every record of exactly its type's size and of a number
// in range, every set membership with both its owner and its seq and an
// owner that exists, and every stored key value equal to the record's
// fields. One line per problem, at most kMaxProblems.
#include <algorithm>
#include <cstring>

#include "record_address.h"
#include "row_store.h"
#include "tavlek/engine.h"

namespace tavlek::engine {

namespace {

constexpr size_t kMaxProblems = 100;

std::string RecordText(const RecordType& type, int64_t number) {
    return std::to_string(type.number) + ":" + std::to_string(number);
}

// The types in an order that puts a set's owner type before its member
// type where the sets allow it, so that an owner's existence is known when
// its members are read.
std::vector<int> OwnersFirst(const Dictionary& dictionary) {
    std::vector<int> order;
    std::vector<bool> placed(dictionary.records.size(), false);
    for (size_t round = 0; order.size() < dictionary.records.size(); ++round) {
        for (size_t t = 0; t < dictionary.records.size(); ++t) {
            bool ready = !placed[t];
            for (const SetType& set : dictionary.sets) {
                const int owner = dictionary.RecordIndex(set.owner);
                ready = ready && (set.member != dictionary.records[t].number ||
                                  owner == static_cast<int>(t) || placed[owner] ||
                                  round > dictionary.records.size());
            }
            if (ready) {
                placed[t] = true;
                order.push_back(static_cast<int>(t));
            }
        }
    }
    return order;
}

}  // namespace

int32_t RowStore::Integrity(std::string* report) {
    std::vector<std::string> problems;
    auto note = [&problems](std::string line) {
        if (problems.size() < kMaxProblems) {
            problems.push_back(std::move(line));
        }
    };
    // Outside a transaction the check makes its own, for one consistent state.
    const bool own = !m_InTransaction;
    if (own) {
        Begin();
    }
    int32_t status = EnsureSnapshot();
    // Per type that owns a set, once read whole: the numbers of its records.
    std::vector<std::vector<int64_t>> numbers(m_Dictionary.records.size());
    std::vector<bool> read(m_Dictionary.records.size(), false);
    struct Pending {
        int set;
        int64_t member, owner;
    };
    std::vector<Pending> pending;
    auto ownerMissing = [&](int set, int64_t member, int64_t owner) {
        const RecordType& memberType = m_Dictionary.records[m_SetTypes[set].member];
        const RecordType& ownerType = m_Dictionary.records[m_SetTypes[set].owner];
        note("set " + std::to_string(m_Dictionary.sets[set].number) + " member " +
             RecordText(memberType, member) + " under " + RecordText(ownerType, owner) +
             ": owner does not exist");
    };
    auto exists = [&](int type, int64_t number) {
        return std::binary_search(numbers[type].begin(), numbers[type].end(), number);
    };
    if (status == S_OKAY) {
        m_Backend->NativeCheck(&problems);
    } else {
        problems.push_back("storage: " + m_Backend->FailureText());
    }
    // Without a snapshot nothing is read; once a scan failed and the storage
    // ended the transaction, nothing more.
    const std::vector<int> order =
        status == S_OKAY ? OwnersFirst(m_Dictionary) : std::vector<int>{};
    for (const int t : order) {
        if (status != S_OKAY && m_Backend->TransactionLost()) {
            break;
        }
        const RecordType& type = m_Dictionary.records[t];
        const TypeLayout& layout = m_Layout[t];
        const bool owns = std::any_of(m_Dictionary.sets.begin(), m_Dictionary.sets.end(),
                                      [&](const SetType& set) { return set.owner == type.number; });
        const int32_t scan = m_Backend->ScanRows(t, [&](const ScannedRow& row) {
            const std::string what = "record " + RecordText(type, row.number);
            if (!IsRecordNumber(row.number)) {
                note(what + ": record number out of range");
                return;
            }
            if (owns) {
                numbers[t].push_back(row.number);
            }
            for (size_t i = 0; i < layout.memberSets.size() && i < row.sets.size(); ++i) {
                const int set = layout.memberSets[i];
                const ScannedRow::Membership& in = row.sets[i];
                if (!in.hasOwner && !in.hasSeq) {
                    continue;
                }
                if (!in.hasOwner || !in.hasSeq) {
                    note("set " + std::to_string(m_Dictionary.sets[set].number) + " member " +
                         RecordText(type, row.number) + ": owner or seq missing");
                    continue;
                }
                const int owner = m_SetTypes[set].owner;
                if (!read[owner]) {
                    pending.push_back({set, row.number, in.owner});
                } else if (!exists(owner, in.owner)) {
                    ownerMissing(set, row.number, in.owner);
                }
            }
            if (row.data.size() != type.size) {
                note(what + ": " + std::to_string(row.data.size()) + " bytes, its type has " +
                     std::to_string(type.size));
                return;
            }
            unsigned char value[kMaxKeyBytes];
            for (size_t i = 0; i < layout.keys.size() && i < row.keys.size(); ++i) {
                const KeyField& key = m_Dictionary.keys[layout.keys[i]];
                const size_t length = EncodeRecordKey(key, row.data.data(), value);
                if (row.keys[i].size() != length ||
                    std::memcmp(row.keys[i].data(), value, length) != 0) {
                    note(what + ": key " + std::to_string(key.number) +
                         " differs from the record's fields");
                }
            }
        });
        if (scan != S_OKAY) {
            status = scan;
            note("storage: " + m_Backend->FailureText());
        }
        // A damaged table may hand its rows back out of order.
        std::sort(numbers[t].begin(), numbers[t].end());
        read[t] = scan == S_OKAY;
    }
    for (const Pending& member : pending) {
        const int owner = m_SetTypes[member.set].owner;
        if (read[owner] && !exists(owner, member.owner)) {
            ownerMissing(member.set, member.member, member.owner);
        }
    }
    if (own) {
        Abort();
    }
    if (problems.size() > kMaxProblems) {
        problems.resize(kMaxProblems);
    }
    for (const std::string& line : problems) {
        *report += line + "\n";
    }
    return problems.empty() ? S_OKAY : S_STORAGE;
}

}  // namespace tavlek::engine
