#include "virtual_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <random>
#include <stdexcept>

namespace tavlek::test {
namespace {

// An authority file of one entry that holds for every display number of this
// host: family FamilyWild, empty address and number, MIT-MAGIC-COOKIE-1.
// Each field is a big-endian 16-bit length and its bytes.
void WriteAuthority(const std::filesystem::path& path) {
    std::random_device random;
    std::string cookie(16, '\0');
    for (char& byte : cookie) {
        byte = static_cast<char>(random());
    }
    std::string entry = "\xff\xff";
    for (const std::string& field :
         {std::string(), std::string(), std::string("MIT-MAGIC-COOKIE-1"), cookie}) {
        entry += static_cast<char>(field.size() >> 8);
        entry += static_cast<char>(field.size() & 0xff);
        entry += field;
    }
    WriteFile(path, entry);
}

}  // namespace

VirtualDisplay::VirtualDisplay() {
    const std::filesystem::path authority = m_Dir.path() / "Xauthority";
    const std::filesystem::path log = m_Dir.path() / "Xvfb.log";
    WriteAuthority(authority);

    std::array<int, 2> ready{};
    if (::pipe2(ready.data(), O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot make a pipe for Xvfb");
    }
    m_Server = ::fork();
    if (m_Server < 0) {
        throw std::runtime_error("cannot start Xvfb: fork failed");
    }
    if (m_Server == 0) {
        // Xvfb writes its display number to the pipe once it takes connections.
        const int fd = ::dup(ready[1]);
        const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(logFd, STDOUT_FILENO);
        ::dup2(logFd, STDERR_FILENO);
        const std::string fdText = std::to_string(fd);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fdText.c_str(), "-auth", authority.c_str(),
                 "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset", nullptr);
        ::_exit(127);
    }
    ::close(ready[1]);
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (number.empty() || number.back() != '\n') {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd wait{ready[0], POLLIN, 0};
        char byte = 0;
        if (left.count() <= 0 || ::poll(&wait, 1, int(left.count())) <= 0 ||
            ::read(ready[0], &byte, 1) != 1) {
            ::close(ready[0]);
            throw std::runtime_error("Xvfb did not start: " + ReadFile(log));
        }
        number += byte;
    }
    ::close(ready[0]);
    number.pop_back();
    m_Display = ":" + number;
}

VirtualDisplay::~VirtualDisplay() {
    if (m_Server > 0) {
        ::kill(m_Server, SIGTERM);
        int status = 0;
        while (::waitpid(m_Server, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

void VirtualDisplay::UseForQt() const {
    const std::filesystem::path runtime = m_Dir.path() / "runtime";
    std::filesystem::create_directory(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    ::setenv("DISPLAY", m_Display.c_str(), 1);
    ::setenv("XAUTHORITY", (m_Dir.path() / "Xauthority").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::unsetenv("WAYLAND_DISPLAY");
}

}  // namespace tavlek::test
