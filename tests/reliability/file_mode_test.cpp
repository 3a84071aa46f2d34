// The tool, the engine and the file writer create files with mode 0644 and
// directories with mode 0755, less the umask: nothing they make is group- or
// world-writable. Under umask 0 the modes are exactly 0644 and 0755.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "child_process.h"
#include "reliability_paths.h"
#include "tavlek/database_directory.h"
#include "tavlek/dblink.h"
#include "tavlek/logging.h"
#include "tavlek/text.h"
#include "temp_dir.h"
#include "test_batch.h"

namespace reliability {
namespace {

using namespace tavlek::testing;
namespace fs = std::filesystem;
using namespace TavlekDBLink;

// Sets the process's umask for the life of the object.
class ScopedUmask {
  public:
    explicit ScopedUmask(mode_t mask) : m_Old(::umask(mask)) {}
    ~ScopedUmask() { ::umask(m_Old); }

  private:
    mode_t m_Old;
};

// The permission bits of root and of everything below it, by path.
std::map<std::string, mode_t> ModesBelow(const fs::path& root) {
    std::map<std::string, mode_t> modes;
    struct stat st;
    if (::lstat(root.c_str(), &st) == 0) {
        modes[root.string()] = st.st_mode;
    }
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (::lstat(entry.path().c_str(), &st) == 0) {
            modes[entry.path().string()] = st.st_mode;
        }
    }
    return modes;
}

void ExpectModes(const std::map<std::string, mode_t>& modes, mode_t mask) {
    for (const auto& [path, mode] : modes) {
        const mode_t permissions = mode & 07777;
        const mode_t created = S_ISDIR(mode) ? 0755 : 0644;
        EXPECT_TRUE(S_ISDIR(mode) || S_ISREG(mode)) << path;
        EXPECT_EQ(permissions, created & ~mask)
            << path << " has mode 0" << std::oct << permissions << " under umask 0" << mask;
    }
}

class FileModeTest : public ::testing::TestWithParam<mode_t> {};

TEST_P(FileModeTest, CreatedFilesAndDirectoriesAreNeverGroupOrWorldWritable) {
    const mode_t mask = GetParam();
    TempDir temp;
    const auto batchFile = temp.path() / "batch.json";
    std::ofstream(batchFile) << R"({"import": {"IdKode": 1, "Type": 5},
        "orders": [{"OrdreNr": 1, "Items": [{"PostType": "V", "Beskrivelse": "Skrue"}]}]})";
    ScopedUmask umask(mask);

    // The library: the database directory, the engine's files while a save's
    // database is open and after, and a file writer that makes its directories.
    const auto dir = temp.path() / "made" / "by" / "library";
    tavlek::CreateDatabaseDirectory(dir);
    ASSERT_EQ(Tavlek::OpenDB(tavlek::text::Utf8ToUtf16(dir.string())), 0);
    const auto batch = MakeBatch({0, 0});
    Tavlek::SaveToDb(batch.orders, batch.import);
    Logging::FileWriter writer(dir / "logs" / "deeper" / "server.log");
    writer.WriteToLog(u"line");
    ExpectModes(ModesBelow(temp.path() / "made"), mask);
    writer.Dispose();
    Tavlek::CloseDB();
    ExpectModes(ModesBelow(temp.path() / "made"), mask);

    // The tool, which inherits the umask.
    const auto toolDir = temp.path() / "by-tool";
    const auto created = RunProgram({kTool, "create", (toolDir / "db").string()});
    ASSERT_EQ(ExitCode(created.status), 0) << created.err;
    const auto imported =
        RunProgram({kTool, "import", (toolDir / "db").string(), batchFile.string(), "--log",
                    (toolDir / "logs" / "tool.log").string()});
    ASSERT_EQ(ExitCode(imported.status), 0) << imported.err;
    ExpectModes(ModesBelow(toolDir), mask);
}

INSTANTIATE_TEST_SUITE_P(Umasks, FileModeTest, ::testing::Values(mode_t{022}, mode_t{0}),
                         [](const auto& info) {
                             return info.param == 0 ? std::string("umask0")
                                                    : std::string("umask022");
                         });

}  // namespace
}  // namespace reliability
