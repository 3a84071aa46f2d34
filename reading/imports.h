// The imports of a database as a reader that shows them asks for them: one
// import by its key, and an overview of what is stored (how many imports of
// each kind, and the last ones stored).
//
// Not thread-safe: as the ReadOnlyDatabase read through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "database_reader.h"

namespace tavlek::reading {

// The import of that key with its orders, customers, lines and batch id;
// none when no import has it.
std::optional<StoredImport> FindImport(const ReadOnlyDatabase& db, const ImportKey& key);

// An import's kind: its idkode and type.
using ImportKind = std::pair<std::int16_t, std::int16_t>;

struct ImportOverview {
    std::size_t imports = 0;
    std::map<ImportKind, std::size_t> importsByKind;
    // The imports stored last (record addresses count up in order of
    // creation), the newest first.
    std::vector<StoredImport> lastStored;
};

// Walks every import record once; reads the last lastCount whole.
ImportOverview ReadOverview(const ReadOnlyDatabase& db, std::size_t lastCount);

}  // namespace tavlek::reading
