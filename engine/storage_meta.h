// The meta table that every database keeps beside its records, whatever
// its storage: a name and a text value a row.
//
//   'format'      the storage format's number, in decimal
//   'dictionary'  the dictionary's name
//   'definition'  its canonical definition text (Dictionary::Definition),
//                 the fingerprint compared at every open
//
// A backend keeps the table in its own dialect; what goes in and what an
// open accepts is decided here, once.
//
// Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "dictionary.h"

namespace tavlek::engine {

// The rows of a new database's meta table.
std::vector<std::pair<std::string, std::string>> MetaRows(const Dictionary& dictionary,
                                                          int32_t format);

// Reads one value of a database's meta table: a status, with *present false
// when the table has no such row.
using MetaReader = std::function<int32_t(const char* name, std::string* value, bool* present)>;

// The format the meta table records: S_DICTMISMATCH when it records none
// that can be one (the database is not one of ours), or the read's failure.
int32_t ReadMetaFormat(const MetaReader& read, int32_t* format);

// Whether the database is of the expected format and was made with the
// dictionary: S_FORMAT, S_DICTMISMATCH, or the read's failure.
int32_t CheckMeta(const MetaReader& read, int32_t expectedFormat, const Dictionary& dictionary);

}  // namespace tavlek::engine
