// A fresh directory of a test's own, removed with everything in it when the
// object goes, and whole-file reads and writes for the files a test makes.
//
// Not thread-safe; one owner.
#pragma once

#include <filesystem>
#include <string>

namespace tavlek::testing {

class TempDir {
  public:
    // Makes parent/tavlek-XXXXXX; raises std::runtime_error when it cannot.
    explicit TempDir(const std::filesystem::path& parent = std::filesystem::temp_directory_path());
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_Path; }

  private:
    std::filesystem::path m_Path;
};

// The bytes of the file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
// Makes or replaces the file with bytes; raises std::runtime_error when it
// cannot be written.
void WriteFile(const std::filesystem::path& path, const std::string& bytes);

}  // namespace tavlek::testing
