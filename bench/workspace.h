// Where the benchmarks keep their files and find the programs they run, set
// once by main before any runs. A run's scratch directory is a
// tavlek::testing::TempDir under dataDir.
#pragma once

#include <filesystem>

namespace bench {

struct Workspace {
    std::filesystem::path dataDir;            // scratch files of the benchmarks
    std::filesystem::path cacheDir;           // files kept between runs (the large databases)
    std::filesystem::path tool;               // the tavlek tool
    std::filesystem::path handWrittenImport;  // the baseline of `tavlek import`
};

const Workspace& GetWorkspace();
void SetWorkspace(Workspace workspace);

}  // namespace bench
