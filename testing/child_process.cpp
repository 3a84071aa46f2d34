/*
 * Runs a program or a forked function as a child process, collects what it writes and hands back
 * its wait status. Both constructors go through Start, which makes the stream ends, has a launch
 * function return the pid and keeps the parent's ends. ReadSome alone moves pipe data into m_Out
 * and m_Err; the line readers and the waits loop over it. A descriptor of -1 marks a finished
 * stream, and an m_Pid of -1 a child already collected, after which nothing signals or waits for
 * that pid.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <thread>

extern char** environ;

namespace tavlek::testing {

namespace {

std::runtime_error SystemError(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

void CloseFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        // The -1 makes a second close harmless and tells the read loops that this stream is over.
        fd = -1;
    }
}

// A descriptor of the parent's, closed when it goes.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : m_Fd(fd) {}
    Fd(Fd&& other) noexcept : m_Fd(other.Release()) {}
    ~Fd() { CloseFd(m_Fd); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd& operator=(Fd&& other) noexcept {
        CloseFd(m_Fd);
        m_Fd = other.Release();
        return *this;
    }

    int get() const { return m_Fd; }
    // Gives up ownership: the destructor then finds -1 and closes nothing.
    int Release() { return std::exchange(m_Fd, -1); }

  private:
    int m_Fd = -1;
};

// A pipe whose ends close on exec; the child is given its end by dup2.
void MakePipe(Fd& read, Fd& write) {
    int fds[2];
    // The flag is set in the same call, so a program started by another thread at that moment
    // cannot inherit an end. A stray write end would keep the reader from ever seeing end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw SystemError("pipe2");
    }
    read = Fd(fds[0]);
    write = Fd(fds[1]);
}

Fd OpenOutput(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
        throw SystemError("cannot open " + path.string());
    }
    return fd;
}

// The text in a file of memory of its own, read from its start.
Fd InputFile(const std::string& text) {
    // Unlike a pipe, which blocks the writer when full, this takes the whole text before the child
    // exists.
    Fd fd(::memfd_create("input", MFD_CLOEXEC));
    if (fd.get() < 0) {
        throw SystemError("memfd_create");
    }
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno != EINTR) {
            throw SystemError("cannot write the child's input");
        }
        // A write may take only part of the text; an interrupted one adds 0 and is repeated.
        done += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    // The child's duplicate shares this offset: without the rewind it would start at the end and
    // read nothing.
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) {
        throw SystemError("lseek");
    }
    return fd;
}

// The inherited environment with the additions in place of what they name.
std::vector<std::string> ChildEnvironment(
    const std::vector<std::pair<std::string, std::string>>& additions) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // "PATH=/bin" gives "PATH"; an entry without '=' counts as a name in whole.
        const std::string_view name = text.substr(0, text.find('='));
        if (std::none_of(additions.begin(), additions.end(),
                         [&](const auto& addition) { return addition.first == name; })) {
            entries.emplace_back(text);
        }
    }
    for (const auto& [name, value] : additions) {
        entries.push_back(name + "=" + value);
    }
    return entries;
}

// The result points into strings, which must outlive it unchanged. The closing null pointer is how
// exec finds the end of the list.
std::vector<char*> Pointers(const std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (const std::string& string : strings) {
        pointers.push_back(const_cast<char*>(string.c_str()));
    }
    pointers.push_back(nullptr);
    return pointers;
}

// In the child: its ends as its standard input, output and error, open
// across exec.
void Place(const ChildEnds& ends) {
    // A negative end is skipped, so the child keeps the stream it inherited. dup2 gives a copy
    // without the close-on-exec flag, but does nothing when both numbers are equal; there the flag
    // has to be cleared by hand.
    const int fds[3] = {ends.in, ends.out, ends.err};
    for (int target = 0; target < 3; ++target) {
        if (fds[target] == target) {
            ::fcntl(target, F_SETFD, 0);
        } else if (fds[target] >= 0) {
            ::dup2(fds[target], target);
        }
    }
}

}  // namespace

Clock::time_point HangDeadline() {
    return Clock::now() + kHangLimit;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options) {
    if (argv.empty()) {
        throw std::runtime_error("no program to start");
    }
    // Held in a local because envp only points into it.
    const std::vector<std::string> environment = ChildEnvironment(options.environment);
    const std::vector<char*> envp = Pointers(environment);
    const std::vector<char*> args = Pointers(argv);
    // posix_spawn's attributes can reset signals to their default but neither ignore one nor set a
    // file size limit, so either option needs the fork below.
    if (!options.fileSizeLimit && options.ignoredSignals.empty()) {
        // posix_spawn starts the program without a copy of this process,
        // whose memory would count in the child's peak (ru_maxrss).
        Start(options, [&](const ChildEnds& ends) {
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            const int fds[3] = {ends.in, ends.out, ends.err};
            for (int target = 0; target < 3; ++target) {
                if (fds[target] >= 0) {
                    posix_spawn_file_actions_adddup2(&actions, fds[target], target);
                }
            }
            posix_spawnattr_t attributes;
            posix_spawnattr_init(&attributes);
            sigset_t all, none;
            ::sigfillset(&all);
            ::sigemptyset(&none);
            // Ignored signals and the signal mask survive exec; without these two the child would
            // start with the parent's.
            posix_spawnattr_setsigdefault(&attributes, &all);
            posix_spawnattr_setsigmask(&attributes, &none);
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
            pid_t pid = -1;
            // posix_spawn returns the error number instead of setting errno. It takes args[0] as a
            // path and does not search PATH.
            const int error =
                ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), envp.data());
            posix_spawnattr_destroy(&attributes);
            posix_spawn_file_actions_destroy(&actions);
            if (error != 0) {
                throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
            }
            return pid;
        });
        return;
    }
    // A limit or an ignored signal is set in the child between fork and exec,
    // where the child of a threaded process may only make system calls:
    // everything else is made before.
    std::array<bool, NSIG> ignored{};
    for (const int signal : options.ignoredSignals) {
        // at() throws for a number outside the array, a negative one included, while there is no
        // child yet.
        ignored.at(static_cast<std::size_t>(signal)) = true;
    }
    rlimit fileSize{};
    if (options.fileSizeLimit) {
        ::getrlimit(RLIMIT_FSIZE, &fileSize);
        // Only the soft limit changes; the hard limit goes back as getrlimit gave it.
        fileSize.rlim_cur = *options.fileSizeLimit;
    }
    Start(options, [&](const ChildEnds& ends) {
        Fd execFailed, execFailedInChild;
        // Tells the parent whether exec worked: success closes the write end, so the read gives 0
        // bytes, while failure sends errno through it.
        MakePipe(execFailed, execFailedInChild);
        const pid_t pid = ::fork();
        if (pid < 0) {
            throw SystemError("fork");
        }
        if (pid == 0) {
            Place(ends);
            struct sigaction action {};
            for (int signal = 1; signal < NSIG; ++signal) {
                action.sa_handler = ignored[static_cast<std::size_t>(signal)] ? SIG_IGN : SIG_DFL;
                ::sigaction(signal, &action, nullptr);
            }
            sigset_t none;
            ::sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            if (options.fileSizeLimit) {
                ::setrlimit(RLIMIT_FSIZE, &fileSize);
            }
            ::execve(args[0], args.data(), envp.data());
            // Saved at once, since the write below may change errno.
            const int error = errno;
            (void)!::write(execFailedInChild.get(), &error, sizeof error);
            ::_exit(127);
        }
        // The parent has to drop its own write end, or the read below would never see end of file
        // after a successful exec.
        execFailedInChild = Fd();
        int error = 0;
        ssize_t n;
        while ((n = ::read(execFailed.get(), &error, sizeof error)) < 0 && errno == EINTR) {
        }
        // The child is collected here because m_Pid is not set yet and a throwing constructor runs
        // no destructor.
        if (n > 0) {
            ::waitpid(pid, nullptr, 0);
            throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
        }
        return pid;
    });
}

// Of the options, only those for the streams count here. The body runs in a copy of this process
// and ends in _exit, so no exit handlers run and stdio buffers are not flushed: the body must
// flush what it prints. The low 8 bits of its result become the exit code.
ChildProcess::ChildProcess(const std::function<int()>& body, const ChildOptions& options) {
    Start(options, [&](const ChildEnds& ends) {
        const pid_t pid = ::fork();
        if (pid < 0) {
            throw SystemError("fork");
        }
        if (pid == 0) {
            Place(ends);
            ::_exit(body());
        }
        return pid;
    });
}

void ChildProcess::Start(const ChildOptions& options,
                         const std::function<pid_t(const ChildEnds&)>& launch) {
    // The child's ends are locals on purpose: they close when Start returns, leaving the parent no
    // write end that would hold back end of file. If launch throws, the parent's ends close too.
    Fd childIn, childOut, childErr, parentIn, parentOut, parentErr;
    // A given text wins over inputPipe. With neither, childIn stays -1 and the child keeps this
    // process's standard input.
    if (options.input) {
        childIn = InputFile(*options.input);
    } else if (options.inputPipe) {
        MakePipe(childIn, parentIn);
    }
    if (options.outputFile.empty()) {
        MakePipe(parentOut, childOut);
    } else {
        childOut = OpenOutput(options.outputFile);
    }
    // With one path for both, the streams share one descriptor and so one offset; two separate
    // opens would write over each other.
    const bool errorWithOutput =
        !options.errorFile.empty() && options.errorFile == options.outputFile;
    if (options.errorFile.empty()) {
        MakePipe(parentErr, childErr);
    } else if (!errorWithOutput) {
        childErr = OpenOutput(options.errorFile);
    }
    m_Pid =
        launch({childIn.get(), childOut.get(), errorWithOutput ? childOut.get() : childErr.get()});
    m_InFd = parentIn.Release();
    m_OutFd = parentOut.Release();
    m_ErrFd = parentErr.Release();
}

ChildProcess::~ChildProcess() {
    // A child not yet collected is killed and waited for, so none outlives the object or stays a
    // zombie.
    if (m_Pid > 0) {
        ::kill(m_Pid, SIGKILL);
        ::waitpid(m_Pid, nullptr, 0);
    }
    CloseFd(m_OutFd);
    CloseFd(m_ErrFd);
    CloseFd(m_InFd);
}

// Does one round: waits up to a second for data, then reads at most 4096 bytes from each ready
// stream. Callers loop and check their own condition. Past the deadline it returns without
// reading.
void ChildProcess::ReadSome(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
        return;
    }
    // A negative descriptor (an output not captured, or closed) is not polled.
    pollfd fds[2] = {{m_OutFd, POLLIN, 0}, {m_ErrFd, POLLIN, 0}};
    // The cap keeps the far deadline that Wait passes within poll's int.
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) {
        throw SystemError("poll");
    }
    // Pointers to the members, so that closing a stream stores the -1 in the object and not in the
    // local pollfd.
    int* owners[2] = {&m_OutFd, &m_ErrFd};
    std::string* sinks[2] = {&m_Out, &m_Err};
    for (int i = 0; i < 2 && ready > 0; ++i) {
        // Any event counts, not just POLLIN: a hang-up may come alone, and the read then returns 0
        // and closes the stream.
        if (fds[i].fd < 0 || fds[i].revents == 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
            sinks[i]->append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            CloseFd(*owners[i]);
        }
    }
}

// True once both streams have ended, false at the deadline. The end comes when the last holder of
// the write end closes it, so a process the child left running can delay it past the child's own
// exit.
bool ChildProcess::ReadUntil(Clock::time_point deadline) {
    while (m_OutFd >= 0 || m_ErrFd >= 0) {
        if (Clock::now() >= deadline) {
            return false;
        }
        ReadSome(deadline);
    }
    return true;
}

std::optional<std::string> ChildProcess::NextLine(Clock::time_point deadline) {
    for (;;) {
        // m_LinesRead is the offset in m_Out just after the last line handed out. With "a\nb" the
        // first call returns "a" and sets it to 2; "b" is held back until its newline arrives, and
        // is not returned if the output ends first. The text stays in m_Out, where OutLines goes
        // through it from the start.
        const std::size_t end = m_Out.find('\n', m_LinesRead);
        if (end != std::string::npos) {
            std::string line = m_Out.substr(m_LinesRead, end - m_LinesRead);
            m_LinesRead = end + 1;
            return line;
        }
        // Tested after the search, so lines already collected are still handed out when the
        // deadline has passed or the output has ended.
        if (m_OutFd < 0 || Clock::now() >= deadline) {
            return std::nullopt;
        }
        ReadSome(deadline);
    }
}

// Uses up the lines before the match and the match itself; a later NextLine goes on after it.
bool ChildProcess::WaitForLine(const std::string& line, Clock::time_point deadline) {
    for (std::optional<std::string> next; (next = NextLine(deadline));) {
        if (*next == line) {
            return true;
        }
    }
    return false;
}

// Needs a child started with inputPipe and no input text, and no CloseInput before it: only then
// is m_InFd an open pipe.
void ChildProcess::Write(const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(m_InFd, text.data() + done, text.size() - done);
        if (n < 0 && errno != EINTR) {
            throw SystemError("cannot write to the child's input");
        }
        done += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
}

void ChildProcess::CloseInput() {
    CloseFd(m_InFd);
}

void ChildProcess::Kill(int signal) {
    if (m_Pid > 0) {
        ::kill(m_Pid, signal);
    }
}

// Collects the child if it can, filling m_Usage. With WNOHANG and a child still running, wait4
// gives 0 and this returns -1 with m_Pid unchanged, so callers tell the cases apart by m_Pid.
int ChildProcess::Reap(int flags) {
    int status = 0;
    pid_t done;
    while ((done = ::wait4(m_Pid, &status, flags, &m_Usage)) < 0 && errno == EINTR) {
    }
    if (done == m_Pid || done < 0) {
        m_Pid = -1;
        CloseInput();
        return status;
    }
    return -1;
}

int ChildProcess::Wait() {
    // Drained before reaping: a child blocked on a full pipe would never exit. A child that reads
    // its piped input to the end needs CloseInput before this.
    ReadUntil(Clock::time_point::max());
    return Reap(0);
}

std::optional<int> ChildProcess::WaitUntil(Clock::time_point deadline) {
    ReadUntil(deadline);
    do {
        // Runs at least once, even past the deadline, so a child that has already ended still
        // gives its status.
        if (const int status = Reap(WNOHANG); m_Pid < 0) {
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (Clock::now() < deadline);
    Kill(SIGKILL);
    // Collects the killed child and the output still in the pipes.
    Wait();
    return std::nullopt;
}

std::vector<std::string> ChildProcess::OutLines() const {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Text after the last newline is left out: "a\nb\nc" gives "a" and "b".
    for (std::size_t end; (end = m_Out.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(m_Out.substr(start, end - start));
    }
    return lines;
}

namespace {

RunResult RunToTheEnd(ChildProcess& child) {
    const int status = child.Wait();
    return {status, child.out(), child.err()};
}

}  // namespace

RunResult RunProgram(const std::vector<std::string>& argv, const ChildOptions& options) {
    ChildProcess child(argv, options);
    return RunToTheEnd(child);
}

RunResult RunForked(const std::function<int()>& body, const ChildOptions& options) {
    ChildProcess child(body, options);
    return RunToTheEnd(child);
}

int ExitCode(int waitStatus) {
    // Exit codes run from 0 to 255, so -1 cannot be mistaken for one.
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
}

std::string DescribeStatus(int waitStatus) {
    if (WIFSIGNALED(waitStatus)) {
        return "signal " + std::to_string(WTERMSIG(waitStatus));
    }
    return "exit " + std::to_string(WEXITSTATUS(waitStatus));
}

std::optional<std::filesystem::path> FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        // An empty entry, as between the colons of "/a::/b", leaves just the name, which is looked
        // up in the current directory.
        const std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    return std::nullopt;
}

}  // namespace tavlek::testing
