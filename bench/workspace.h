// Where the benchmarks keep their files, set once by main before any runs.
#pragma once

#include <filesystem>

namespace bench {

struct Workspace {
    std::filesystem::path dataDir;   // scratch files of the benchmarks
    std::filesystem::path cacheDir;  // files kept between runs (the large database)
};

const Workspace& GetWorkspace();
void SetWorkspace(Workspace workspace);

}  // namespace bench
