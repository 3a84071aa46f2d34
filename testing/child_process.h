// A child process of a test or a benchmark: a program started with its
// arguments (or a function of the test run in a forked copy of it),
// additions to the environment it inherits and a standard input of the
// caller's choosing; its standard output and error captured through pipes or
// written to files; its lines read as they come, with a bound for a child
// that hangs; killed or waited for, with what the kernel counted for it. A
// program starts with every signal at its default and none blocked, as a
// shell starts one, but for the signals the options ignore.
//
// Not thread-safe; one owner drives a child.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavlek::testing {

using Clock = std::chrono::steady_clock;

// How long a test waits for a child that should answer soon before it calls
// the child hung: generous, for a loaded machine and the sanitizers.
constexpr std::chrono::seconds kHangLimit{60};

// Now plus kHangLimit.
Clock::time_point HangDeadline();

struct ChildOptions {
    // Set in the child's environment (name, value), over what it inherits.
    std::vector<std::pair<std::string, std::string>> environment;
    // Standard input: this text in a regular file of its own (a file, so
    // that the child may stat it as it would a batch file); else a pipe that
    // stays open for Write and CloseInput when inputPipe is set; else the
    // caller's own standard input.
    std::optional<std::string> input;
    bool inputPipe = false;
    // Standard output and error go to these files (made or emptied) in place
    // of being captured; one path for both shares one open file, as 2>&1 does.
    std::filesystem::path outputFile;
    std::filesystem::path errorFile;
    // The soft RLIMIT_FSIZE of the child.
    std::optional<rlim_t> fileSizeLimit;
    // Signals a program starts with ignored (an ignored signal stays ignored
    // across exec).
    std::vector<int> ignoredSignals;
};

// The descriptors a child is given as its standard input, output and error
// (-1: the caller's own).
struct ChildEnds {
    int in;
    int out;
    int err;
};

class ChildProcess {
  public:
    // Starts argv[0] (a path) with the arguments argv[1...]. Raises
    // std::runtime_error when the program cannot be started.
    explicit ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options = {});
    // Runs body in a forked child of this process (no exec), which leaves
    // with _exit(body()), so that nothing of the parent's state is torn down
    // twice. The options' environment, signals and file-size limit are a
    // program's only.
    explicit ChildProcess(const std::function<int()>& body, const ChildOptions& options = {});
    // A child still running is killed with SIGKILL and reaped.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_Pid; }

    // Collects output until deadline or until the child has closed both
    // captured outputs; true in the second case.
    bool ReadUntil(Clock::time_point deadline);
    // The next line of standard output not yet returned, or nothing when the
    // output ends or the deadline passes first.
    std::optional<std::string> NextLine(Clock::time_point deadline = HangDeadline());
    // Reads lines as NextLine does until one equals line (true), or until the
    // output ends or the deadline passes (false).
    bool WaitForLine(const std::string& line, Clock::time_point deadline = HangDeadline());
    // Writes text to the child's input pipe (ChildOptions::inputPipe).
    void Write(const std::string& text);
    void CloseInput();
    void Kill(int signal);
    // Collects the rest of the output and reaps the child; returns its wait status.
    int Wait();
    // As Wait, but a child that has not ended by deadline is killed with
    // SIGKILL and reaped, and the answer is nothing.
    std::optional<int> WaitUntil(Clock::time_point deadline);

    const std::string& out() const { return m_Out; }
    const std::string& err() const { return m_Err; }
    std::vector<std::string> OutLines() const;
    // What the kernel counted for the child once it is reaped (wait4).
    const rusage& usage() const { return m_Usage; }

  private:
    // Makes the child's standard input and outputs as the options ask,
    // then starts it with launch, which returns its pid.
    void Start(const ChildOptions& options, const std::function<pid_t(const ChildEnds&)>& launch);
    // One wait of at most deadline for output, and what is there read.
    void ReadSome(Clock::time_point deadline);
    // Reaps the child (wait4 with flags); its wait status, or -1 when it is
    // still running.
    int Reap(int flags);

    pid_t m_Pid = -1;
    int m_OutFd = -1;
    int m_ErrFd = -1;
    int m_InFd = -1;
    std::string m_Out;
    std::string m_Err;
    std::size_t m_LinesRead = 0;  // bytes of m_Out that NextLine has returned
    rusage m_Usage{};
};

struct RunResult {
    int status = 0;  // wait status
    std::string out;
    std::string err;
};

// Runs a program, or a body in a forked child, to its end.
RunResult RunProgram(const std::vector<std::string>& argv, const ChildOptions& options = {});
RunResult RunForked(const std::function<int()>& body, const ChildOptions& options = {});

// The exit code of a child that exited, or -1 when a signal ended it.
int ExitCode(int waitStatus);
// "exit N" or "signal N", for messages.
std::string DescribeStatus(int waitStatus);

// The program of that name in a directory of PATH, or nothing.
std::optional<std::filesystem::path> FindProgram(const std::string& name);

}  // namespace tavlek::testing
