// Where the benchmarks keep their files and find the programs they run, set
// once by main before any runs; and the scratch directory of one run.
#pragma once

#include <filesystem>
#include <string>

namespace bench {

struct Workspace {
    std::filesystem::path dataDir;            // scratch files of the benchmarks
    std::filesystem::path cacheDir;           // files kept between runs (the large databases)
    std::filesystem::path tool;               // the tavlek tool
    std::filesystem::path handWrittenImport;  // the baseline of `tavlek import`
};

const Workspace& GetWorkspace();
void SetWorkspace(Workspace workspace);

// A directory of its own under the data directory for one run of a
// benchmark, removed with the object.
class ScratchDir {
  public:
    explicit ScratchDir(const std::string& name);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return m_Path; }

  private:
    std::filesystem::path m_Path;
};

}  // namespace bench
