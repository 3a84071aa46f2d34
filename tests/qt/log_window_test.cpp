// The example host end to end: the log_window program run as a process on
// the test's display, on a database directory it makes.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../logging/temp_dir.h"

extern char** environ;

namespace {

using tavlek::test::ReadFile;
using tavlek::test::TempDir;

// Runs the program args[0] with args; its exit status, or -1 when it had to be killed
// after limit.
int RunProgram(const std::vector<std::string>& args, std::chrono::seconds limit) {
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return -2;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(LogWindowExample, StoresABatchAndShowsTheLibrarysLines) {
    const TempDir dir;
    const std::string log = (dir.path() / "log_window.log").string();
    const std::string picture = (dir.path() / "window.png").string();
    ASSERT_EQ(RunProgram({TAVLEK_LOG_WINDOW, (dir.path() / "db").string(), "--log", log,
                          "--picture", picture},
                         std::chrono::seconds(60)),
              0);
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
    EXPECT_EQ(RunProgram({TAVLEK_LOG_WINDOW, "--help"}, std::chrono::seconds(20)), 0);
    EXPECT_EQ(RunProgram({TAVLEK_LOG_WINDOW}, std::chrono::seconds(20)), 2);
    EXPECT_EQ(RunProgram({TAVLEK_LOG_WINDOW, "db", "--no-such-option"}, std::chrono::seconds(20)),
              2);
    ::setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace
