// Running a program as a whole process and reading what the kernel counted
// for it: its wall time, its peak resident memory (ru_maxrss) and the bytes
// it sent to the storage layer (ru_oublock, the process's write_bytes in
// blocks of 512 bytes).
//
// Not thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace bench {

struct ChildRun {
    double seconds = 0;
    double peakBytes = 0;
    double writtenBytes = 0;
};

// Runs argv[0] (a path) with argv, its standard output and error to the file
// outputPath; raises std::runtime_error when it cannot be run or does not
// exit with status 0.
ChildRun RunChild(const std::vector<std::string>& argv, const std::filesystem::path& outputPath);

// The fsync and fdatasync calls of one run of argv under strace, or none
// (with a note on standard error) when strace is not installed or the run
// under it fails; call it for a program that has just run well without it.
std::optional<int> CountChildSyncs(const std::vector<std::string>& argv,
                                   const std::filesystem::path& outputPath);

}  // namespace bench
