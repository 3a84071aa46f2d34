// Figure 6: the peak resident memory of `tavlek import` storing a batch of
// 10^5 order lines, against the size of the batch file. The tool runs as a
// child process; its peak comes from the kernel's accounting (ru_maxrss).
#pragma once

#include <filesystem>

namespace bench {

// Writes the batch file, makes a database directory, runs `tool import` on
// them and records the samples "fig6/import_peak_rss" and
// "fig6/batch_file_size" (bytes). Raises std::runtime_error when the tool
// cannot be run or does not store the batch.
void MeasureImportMemory(const std::filesystem::path& tool);

}  // namespace bench
