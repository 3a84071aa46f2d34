// Database directories that already hold many imports with their orders, for
// the save on a grown database. Each is built once through the engine's calls
// in large transactions, kept in the cache directory between runs (built
// again when the engine no longer opens it, as after a change of its file
// format), and copied to a scratch directory for each run, so that the saves
// of one run never reach the next.
#pragma once

#include <filesystem>

#include "tavlek/records.h"

namespace bench {

// Each import holds one order with its customer and this many lines.
constexpr int kPrefilledLinesPerOrder = 10;

// Makes target (which must not exist) a copy of the database of `imports`
// imports, building the cached one first when it is missing, and syncs the
// copy to the disk. Imports are
// keyed (idkode, type, 0) for idkode 1, 2, ... and type 1..100.
void CopyPrefilledDatabase(const std::filesystem::path& cacheDir, int imports,
                           const std::filesystem::path& target);

// Fills the new database of the directory dir (on the embedded engine or on
// a server) with the contents of a prefilled database of `imports` imports.
void FillPrefilledDatabase(const std::filesystem::path& dir, int imports);

// An import descriptor for a save into such a database: its key falls in the
// middle of the stored ones, just above a stored import of its type.
TavlekDBLink::PelkoImport MiddleImport(int imports);

}  // namespace bench
