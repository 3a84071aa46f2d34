// The two printed forms of a database's contents: an indented, readable tree
// and a JSON document. Every record field appears under its schema name with
// its value as stored (numbers as numbers, texts decoded to UTF-8); with raw,
// each record's bytes as lowercase hex as well. Both are written import by
// import as they are read, so that what is held does not grow with the
// database.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "database_reader.h"

namespace tavlek::reading {

// Takes the next piece of the output; raises to end the dump (a short write
// must not leave a cut dump passing for a whole one).
using DumpOutput = std::function<void(const std::string&)>;

// One record's fields as the JSON document holds them, under their schema
// names; with raw, also "raw", its bytes as lowercase hex.
nlohmann::ordered_json RecordJson(const StoredRecord& record, bool raw);

// One import as the JSON document holds it: its fields, "batchId" (null
// when it has none) and "orders", each order with its fields, "kunde" (null
// when it has none) and "items".
nlohmann::ordered_json ImportJson(const StoredImport& import, bool raw);

// The JSON document, indented, UTF-8, ending in a line break.
void DumpJson(const ReadOnlyDatabase& db, bool raw, const DumpOutput& out);
// The readable tree, UTF-8, one record a line.
void DumpTree(const ReadOnlyDatabase& db, bool raw, const DumpOutput& out);

}  // namespace tavlek::reading
