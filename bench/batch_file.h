// Writes the sample orders as a batch file of the tavlek tool (the JSON format
// of its import command), one order at a time.
#pragma once

#include <filesystem>

namespace bench {

// A batch of `orders` orders numbered from firstOrdreNr, each with a customer
// and linesPerOrder lines, as MakeSampleBatch makes them.
void WriteBatchFile(const std::filesystem::path& path, int firstOrdreNr, int orders,
                    int linesPerOrder);

}  // namespace bench
