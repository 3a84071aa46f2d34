/*
 * Finds, prints and validates the parts of a database definition, and builds the built-in one from
 * the schema tables. Sets and keys refer to record types by number, and the lookups turn a number
 * into a position in the vectors. Validation uses the same lookups, so a dangling reference is
 * reported instead of being used as an index of -1.
 */
#include "dictionary.h"

#include <set>
#include <string_view>
#include <utility>

#include "record_address.h"
#include "tavlek/directory_layout.h"
#include "tavlek/schema.h"

namespace tavlek::engine {

namespace {

// Linear search that stops at the first match: with a number listed twice the later item is out of
// reach, a case Problem refuses.
template <typename T>
int IndexOf(const std::vector<T>& items, int32_t number) {
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i].number == number) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

}  // namespace

int Dictionary::RecordIndex(int32_t number) const {
    return IndexOf(records, number);
}
int Dictionary::SetIndex(int32_t number) const {
    return IndexOf(sets, number);
}
int Dictionary::KeyIndex(int32_t number) const {
    return IndexOf(keys, number);
}

// Lists the parts in vector order, so the same parts in another order give another text. A unique
// key 7 on record 1 with offsets 0 and 4 gives "key 7 record 1 unique int16 at 0 4". Files record
// this text, so a change of wording here makes it differ from the text in existing files.
std::string Dictionary::Definition() const {
    std::string text = "dictionary " + name + "\n";
    for (const RecordType& r : records) {
        text += "record " + std::to_string(r.number) + " size " + std::to_string(r.size) + "\n";
    }
    for (const SetType& s : sets) {
        text += "set " + std::to_string(s.number) + " owner " + std::to_string(s.owner) +
                " member " + std::to_string(s.member) + "\n";
    }
    for (const KeyField& k : keys) {
        text += "key " + std::to_string(k.number) + " record " + std::to_string(k.record) +
                (k.unique ? " unique" : " duplicates") + " int16 at";
        for (uint32_t offset : k.offsets) {
            text += ' ';
            text += std::to_string(offset);
        }
        text += "\n";
    }
    return text;
}

std::string Dictionary::Problem() const {
    if (name.empty()) {
        return "the dictionary has no name";
    }
    // One pool for record types, sets and keys: a set numbered like a record type is refused too.
    std::set<int32_t> numbers;
    for (const RecordType& r : records) {
        if (r.number <= 0 || r.number > kMaxRecordType) {
            return "record type " + std::to_string(r.number) + " is out of range";
        }
        if (r.size == 0) {
            return "record type " + std::to_string(r.number) + " has no size";
        }
        if (!numbers.insert(r.number).second) {
            return "number " + std::to_string(r.number) + " is used twice";
        }
    }
    for (const SetType& s : sets) {
        if (RecordIndex(s.owner) < 0 || RecordIndex(s.member) < 0) {
            return "set " + std::to_string(s.number) + " names an unknown record type";
        }
        if (!numbers.insert(s.number).second) {
            return "number " + std::to_string(s.number) + " is used twice";
        }
    }
    for (const KeyField& k : keys) {
        int record = RecordIndex(k.record);
        if (record < 0) {
            return "key " + std::to_string(k.number) + " names an unknown record type";
        }
        // The upper limit keeps an encoded key within kMaxKeyBytes.
        if (k.offsets.empty() || k.offsets.size() > kMaxKeyFields) {
            return "key " + std::to_string(k.number) + " has no fields or too many";
        }
        for (uint32_t offset : k.offsets) {
            // A field takes two bytes: in a 10-byte record offset 8 fits, while offset 9 would end
            // at 11 and is refused.
            if (offset + 2 > records[record].size) {
                return "key " + std::to_string(k.number) + " reaches past its record";
            }
        }
        if (!numbers.insert(k.number).second) {
            return "number " + std::to_string(k.number) + " is used twice";
        }
    }
    return {};
}

const Dictionary& SsDictionary() {
    // Built on the first call, once even when threads race for it, and shared by reference
    // afterwards.
    static const Dictionary ss = [] {
        Dictionary d{std::string(tavlek::directory::kDatabaseName), {}, {}, {}};
        for (const TavlekDBLink::RecordDescription& r : TavlekDBLink::kRecordTypes) {
            d.records.push_back({r.recordType, static_cast<uint32_t>(r.size)});
        }
        for (const TavlekDBLink::SetDescription& s : TavlekDBLink::kSets) {
            d.sets.push_back({s.set, s.ownerType, s.memberType});
        }
        for (const TavlekDBLink::KeyDescription& k : TavlekDBLink::kKeys) {
            KeyField key{k.key, k.recordType, {}, k.unique};
            for (std::string_view name : k.fields) {
                // The result of FindField is dereferenced at once, so a field named by a key has
                // to exist in the key's record type.
                key.offsets.push_back(
                    static_cast<uint32_t>(TavlekDBLink::FindField(k.recordType, name)->offset));
            }
            d.keys.push_back(std::move(key));
        }
        return d;
    }();
    return ss;
}

}  // namespace tavlek::engine
