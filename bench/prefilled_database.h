// A database directory that already holds many imports with their orders, for
// the save on a full database. It is built once through the engine's calls in
// large transactions, kept in the cache directory between runs, and copied
// to a scratch directory for each run, so that the saves of one run never
// reach the next.
#pragma once

#include <filesystem>

namespace bench {

// The number of imports the database holds; each has one order with its
// customer and kPrefilledLinesPerOrder lines.
constexpr int kPrefilledImports = 100000;
constexpr int kPrefilledLinesPerOrder = 2;

// Imports are keyed (idkode, type, 0) for idkode 1..1000 and type 1..100.
// A save of this kind finds an import of its type just below its key.
constexpr int kPrefilledMiddleIdKode = 500;
constexpr int kPrefilledMiddleType = 50;

// Makes target (which must not exist) a copy of the prefilled database
// directory, building the cached one first when it is missing.
void CopyPrefilledDatabase(const std::filesystem::path& cacheDir,
                           const std::filesystem::path& target);

}  // namespace bench
