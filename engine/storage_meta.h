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

// The format that the meta table's 'format' row holds (its text, or
// present false when there is none): S_DICTMISMATCH when it holds none that
// can be one (the database is not one of ours).
int32_t ParseMetaFormat(const std::string& text, bool present, int32_t* format);
// The same, read through read, or the read's failure.
int32_t ReadMetaFormat(const MetaReader& read, int32_t* format);

// Whether the database, whose meta table records format, is of the expected
// format and was made with the dictionary: S_FORMAT, S_DICTMISMATCH, or the
// read's failure.
int32_t CheckMeta(int32_t format, int32_t expectedFormat, const MetaReader& read,
                  const Dictionary& dictionary);

}  // namespace tavlek::engine
