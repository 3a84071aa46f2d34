// A database dictionary: the record types, sets and keys of one database
// definition, and `ss`, the built-in dictionary of the order database.
//
// A file records the dictionary that made it (its name and its canonical
// definition text); a database opens only under the same dictionary.
//
// Thread-safe: immutable once built.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavlek::engine {

struct RecordType {
    int32_t number;
    uint32_t size;  // bytes of every record of the type
};

struct SetType {
    int32_t number;
    int32_t owner;   // record type of the owner
    int32_t member;  // record type of the members
};

// A key over int16 fields of one record type; the key value is the fields'
// bytes concatenated in key order (the key's own layout).
struct KeyField {
    int32_t number;
    int32_t record;
    std::vector<uint32_t> offsets;  // byte offset in the record of each int16 field
    bool unique;
};

constexpr size_t kMaxKeyFields = 16;

struct Dictionary {
    std::string name;
    std::vector<RecordType> records;
    std::vector<SetType> sets;
    std::vector<KeyField> keys;

    // Index into records / sets / keys, or -1 when the number is unknown.
    int RecordIndex(int32_t number) const;
    int SetIndex(int32_t number) const;
    int KeyIndex(int32_t number) const;

    // The canonical text of the definition: equal texts, equal dictionaries.
    std::string Definition() const;

    // Empty when the dictionary can be used; otherwise what is wrong with it.
    std::string Problem() const;
};

// The dictionary of the order database ss, built from the schema in
// tavlek/schema.h: its record types and sizes, its sets and its key.
const Dictionary& SsDictionary();

}  // namespace tavlek::engine
