#include "virtual_display.h"

#include <signal.h>
#include <stdlib.h>

#include <optional>
#include <random>
#include <stdexcept>
#include <vector>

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
    tavlek::testing::WriteFile(path, entry);
}

}  // namespace

VirtualDisplay::VirtualDisplay() {
    const std::filesystem::path authority = m_Dir.path() / "Xauthority";
    const std::filesystem::path log = m_Dir.path() / "Xvfb.log";
    WriteAuthority(authority);

    const std::optional<std::filesystem::path> xvfb = tavlek::testing::FindProgram("Xvfb");
    if (!xvfb) {
        throw std::runtime_error("cannot start Xvfb: it is not on PATH");
    }
    tavlek::testing::ChildOptions options;
    options.errorFile = log;
    // Xvfb writes its display number to its standard output once it takes
    // connections.
    m_Server = std::make_unique<tavlek::testing::ChildProcess>(
        std::vector<std::string>{xvfb->string(), "-displayfd", "1", "-auth", authority.string(),
                                 "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"},
        options);
    const std::optional<std::string> number = m_Server->NextLine();
    if (!number || number->empty()) {
        throw std::runtime_error("Xvfb did not start: " + tavlek::testing::ReadFile(log));
    }
    m_Display = ":" + *number;
}

VirtualDisplay::~VirtualDisplay() {
    m_Server->Kill(SIGTERM);
    m_Server->Wait();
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
