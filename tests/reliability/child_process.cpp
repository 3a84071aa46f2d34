/*
 * Starts a program with posix_spawn, gathers its output through pipes and turns its wait status
 * into text or a yes/no answer. The constructor leaves the parent holding one end of each pipe,
 * and ReadUntil is the single place that moves bytes from them into m_Out and m_Err. WaitForLine
 * and Wait are built on it, and a descriptor of -1 marks a closed stream throughout.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace reliability {

namespace {

void MakePipe(int fds[2]) {
    // Close-on-exec keeps the original pipe ends out of spawned programs; the dup2 copies lack the
    // flag and survive. A child that inherited the write end of its own stdin would never see end
    // of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    }
}

void CloseFd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, bool feedStdin) {
    int out[2], err[2], in[2] = {-1, -1};
    MakePipe(out);
    MakePipe(err);
    if (feedStdin) {
        MakePipe(in);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    if (feedStdin) {
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    const int rc = ::posix_spawn(&m_Pid, args[0], &actions, nullptr, args.data(), environ);
    // The parent must drop its write ends, or read would never report end of file after the child
    // exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (feedStdin) {
        ::close(in[0]);
    }
    m_OutFd = out[0];
    m_ErrFd = err[0];
    m_InFd = in[1];
    // The destructor does not run when a constructor throws, so the descriptors are closed here.
    if (rc != 0) {
        CloseFd(m_OutFd);
        CloseFd(m_ErrFd);
        CloseFd(m_InFd);
        m_Pid = -1;
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
}

ChildProcess::~ChildProcess() {
    if (m_Pid > 0) {
        ::kill(m_Pid, SIGKILL);
        int status;
        ::waitpid(m_Pid, &status, 0);
    }
    CloseFd(m_OutFd);
    CloseFd(m_ErrFd);
    CloseFd(m_InFd);
}

bool ChildProcess::ReadUntil(Clock::time_point deadline) {
    while (m_OutFd >= 0 || m_ErrFd >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd fds[2] = {{m_OutFd, POLLIN, 0}, {m_ErrFd, POLLIN, 0}};
        // The one-second cap keeps a far deadline, such as the time_point::max() from Wait, within
        // int; the loop then polls again. poll skips entries whose descriptor is -1.
        const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) {
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        }
        if (ready <= 0) {
            continue;
        }
        int* owners[2] = {&m_OutFd, &m_ErrFd};
        std::string* sinks[2] = {&m_Out, &m_Err};
        for (int i = 0; i < 2; ++i) {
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
    return true;
}

bool ChildProcess::WaitForLine(const std::string& line, Clock::time_point deadline) {
    for (;;) {
        for (const std::string& seen : OutLines()) {
            if (seen == line) {
                return true;
            }
        }
        if (Clock::now() >= deadline || (m_OutFd < 0 && m_ErrFd < 0)) {
            return false;
        }
        // ReadUntil does not return early for new data, so 20 ms slices let the loop notice a line
        // soon after it arrives.
        ReadUntil(std::min(deadline, Clock::now() + std::chrono::milliseconds(20)));
    }
}

void ChildProcess::CloseStdin() {
    CloseFd(m_InFd);
}

void ChildProcess::Kill(int signal) {
    if (m_Pid > 0) {
        ::kill(m_Pid, signal);
    }
}

int ChildProcess::Wait() {
    // Draining comes before waitpid because a child blocked on a full pipe would never exit. Stdin
    // is still open here, so a child that reads to end of file needs CloseStdin first.
    ReadUntil(Clock::time_point::max());
    int status = 0;
    while (::waitpid(m_Pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Keeps Kill and the destructor from signalling a reaped pid, which the system may reuse.
    m_Pid = -1;
    CloseFd(m_InFd);
    return status;
}

std::vector<std::string> ChildProcess::OutLines() const {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Only text ended by a newline counts: "a\nb" yields just "a".
    for (std::size_t end; (end = m_Out.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(m_Out.substr(start, end - start));
    }
    return lines;
}

RunResult RunProgram(const std::vector<std::string>& argv) {
    ChildProcess child(argv);
    const int status = child.Wait();
    return {status, child.out(), child.err()};
}

std::string DescribeStatus(int waitStatus) {
    if (WIFSIGNALED(waitStatus)) {
        return "signal " + std::to_string(WTERMSIG(waitStatus));
    }
    return "exit " + std::to_string(WEXITSTATUS(waitStatus));
}

bool ExitedWith(int waitStatus, int code) {
    // WEXITSTATUS means something only after a normal exit; for a child killed by a signal it
    // could read as 0.
    return WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == code;
}

}  // namespace reliability
