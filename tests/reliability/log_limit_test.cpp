// A log file that cannot grow: a child process under a file-size limit
// (RLIMIT_FSIZE, with SIGXFSZ ignored so that the write fails instead of
// killing it) writes through one FileWriter. The write past the limit and the
// write at the limit raise, the writer stays open, and the entry written once
// the limit is lifted lands whole on its own line.
#include <string>

#include <gtest/gtest.h>

#include "child_process.h"
#include "reliability_paths.h"
#include "temp_dir.h"

namespace reliability {
namespace {

using namespace tavlek::testing;

TEST(LogLimitTest, WriteToLogRaisesWhileTheFileCannotGrowAndWritesAgainAfter) {
    TempDir temp;
    const auto file = temp.path() / "logs" / "server.log";
    const RunResult result = RunProgram({kDriver, "log-limit", file.string()});
    ASSERT_EQ(ExitCode(result.status), 0) << DescribeStatus(result.status) << "\n"
                                          << result.out << result.err;

    const std::string raised = "raised: ";
    std::size_t raises = 0;
    for (std::size_t at = 0; (at = result.out.find(raised, at)) != std::string::npos; ++at) {
        ++raises;
    }
    EXPECT_EQ(raises, 2u) << result.out;
    EXPECT_NE(result.out.find(file.string()), std::string::npos)
        << "the error names the file: " << result.out;
    EXPECT_TRUE(result.out.ends_with("wrote after\n")) << result.out;

    const std::string log = ReadFile(file);
    EXPECT_TRUE(log.starts_with("\r\nbefore the limit")) << log;
    EXPECT_TRUE(log.ends_with("\r\nafter the limit")) << log;
    EXPECT_EQ(log.find("while full"), std::string::npos) << log;
}

}  // namespace
}  // namespace reliability
