// A child process started from a program file, with its standard output and
// standard error captured through pipes and, on request, its standard input
// fed through one. The child inherits the environment and the umask.
//
// Not thread-safe; one owner drives it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace reliability {

using Clock = std::chrono::steady_clock;

class ChildProcess {
  public:
    // Starts argv[0] with the arguments argv[1...]. Raises std::runtime_error
    // when the program cannot be started.
    explicit ChildProcess(const std::vector<std::string>& argv, bool feedStdin = false);
    // A child still running is killed with SIGKILL and reaped.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_Pid; }

    // Collects output until deadline or until the child has closed both
    // outputs; true in the second case.
    bool ReadUntil(Clock::time_point deadline);
    // Collects output until standard output holds the line `line` (true) or
    // the deadline passes or the outputs close (false).
    bool WaitForLine(const std::string& line, Clock::time_point deadline);
    void CloseStdin();
    void Kill(int signal);
    // Collects the rest of the output and reaps the child; returns its wait status.
    int Wait();

    const std::string& out() const { return m_Out; }
    const std::string& err() const { return m_Err; }
    std::vector<std::string> OutLines() const;

  private:
    pid_t m_Pid = -1;
    int m_OutFd = -1;
    int m_ErrFd = -1;
    int m_InFd = -1;
    std::string m_Out;
    std::string m_Err;
};

struct RunResult {
    int status;  // wait status
    std::string out;
    std::string err;
};

// Runs a program to its end.
RunResult RunProgram(const std::vector<std::string>& argv);

// "exit N" or "signal N", for messages.
std::string DescribeStatus(int waitStatus);
// True when the child exited by itself with this code.
bool ExitedWith(int waitStatus, int code);

}  // namespace reliability
