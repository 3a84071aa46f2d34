#include "dictionary.h"

#include <set>

#include "record_address.h"

namespace tavlek::engine {

namespace {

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
            text += " " + std::to_string(offset);
        }
        text += "\n";
    }
    return text;
}

std::string Dictionary::Problem() const {
    if (name.empty()) {
        return "the dictionary has no name";
    }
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
        if (k.offsets.empty() || k.offsets.size() > kMaxKeyFields) {
            return "key " + std::to_string(k.number) + " has no fields or too many";
        }
        for (uint32_t offset : k.offsets) {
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
    static const Dictionary ss{
        "ss",
        {{10000, 2712}, {10151, 42}, {10152, 344}, {10155, 344}, {10156, 208}},
        {{20072, 10151, 10155}, {20073, 10155, 10152}, {20074, 10155, 10156}},
        {{151006, 10151, {0, 2, 4}, true}},
    };
    return ss;
}

}  // namespace tavlek::engine
