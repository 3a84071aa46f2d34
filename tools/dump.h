// The two printed forms of a database's contents: an indented, readable tree
// and a JSON document. Every record field appears under its schema name with
// its value as stored (numbers as numbers, texts decoded to UTF-8); with raw,
// each record's bytes as lowercase hex as well.
#pragma once

#include <string>

#include "database_reader.h"

namespace tavlek::tool {

// The JSON document, indented, UTF-8, ending in a line break.
std::string DumpJson(const StoredDatabase& database, bool raw);
// The readable tree, UTF-8, one record a line.
std::string DumpTree(const StoredDatabase& database, bool raw);

}  // namespace tavlek::tool
