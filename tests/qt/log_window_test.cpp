// The example host end to end: the log_window program run as a process on
// the test's display, on a database directory it makes.
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "temp_dir.h"

namespace {

using tavlek::testing::ReadFile;
using tavlek::testing::TempDir;

// Runs the program args[0] with args to its end, which must come within the
// hang limit with exit code code.
void ExpectExit(const std::vector<std::string>& args, int code) {
    tavlek::testing::ChildProcess child(args);
    const std::optional<int> status = child.WaitUntil(tavlek::testing::HangDeadline());
    ASSERT_TRUE(status) << args[0] << " hung:\n" << child.out() << child.err();
    ASSERT_EQ(tavlek::testing::ExitCode(*status), code)
        << tavlek::testing::DescribeStatus(*status) << "\n"
        << child.out() << child.err();
}

TEST(LogWindowExample, StoresABatchAndShowsTheLibrarysLines) {
    const TempDir dir;
    const std::string log = (dir.path() / "log_window.log").string();
    const std::string picture = (dir.path() / "window.png").string();
    ASSERT_NO_FATAL_FAILURE(ExpectExit(
        {TAVLEK_LOG_WINDOW, (dir.path() / "db").string(), "--log", log, "--picture", picture}, 0));
    const std::string lines = ReadFile(log);
    EXPECT_NE(lines.find(": Tavlek: Databasen åpnet og klar til bruk.\r\n"), std::string::npos)
        << lines;
    EXPECT_NE(lines.find(": Tavlek: Lagring til databasen fullført."), std::string::npos) << lines;
    EXPECT_NE(lines.find(": Terminal 1: "), std::string::npos) << lines;
    EXPECT_GT(ReadFile(picture).size(), 1000u);
}

TEST(LogWindowExample, ArgumentsNeedNoDisplay) {
    // The program reads its arguments before it connects to a display.
    const char* display = ::getenv("DISPLAY");
    const std::string saved = display ? display : "";
    ::unsetenv("DISPLAY");
    ExpectExit({TAVLEK_LOG_WINDOW, "--help"}, 0);
    ExpectExit({TAVLEK_LOG_WINDOW}, 2);
    ExpectExit({TAVLEK_LOG_WINDOW, "db", "--no-such-option"}, 2);
    ::setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace
