#include "facade_session.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "tavlek/dblink.h"
#include "tavlek/engine.h"
#include "tavlek/text.h"
#include "tool_error.h"

namespace tavlek::tool {
namespace {

using TavlekDBLink::Tavlek;

std::chrono::milliseconds LockTimeout() {
    constexpr std::chrono::milliseconds kDefault{10000};
    const char* setting = std::getenv("TAVLEK_LOCK_TIMEOUT_MS");
    if (setting == nullptr || *setting == '\0') {
        return kDefault;
    }
    char* end = nullptr;
    const long long value = std::strtoll(setting, &end, 10);
    return (*end == '\0' && value >= 0) ? std::chrono::milliseconds(value) : kDefault;
}

}  // namespace

FacadeSession::FacadeSession(const std::string& dir, Logging::Logger& logger)
    : m_Lock(Tavlek::Mutex) {
    Tavlek::SetLogger(&logger);
    const auto deadline = std::chrono::steady_clock::now() + LockTimeout();
    const Text path = text::Utf8ToUtf16(dir);
    for (;;) {
        std::int32_t status;
        try {
            status = Tavlek::OpenDB(path);
        } catch (const Error& error) {
            Tavlek::SetLogger(nullptr);
            throw CannotOpenDatabase(dir, error.what());
        }
        if (status == S_OKAY) {
            return;
        }
        if (status != S_USERIDHELD || std::chrono::steady_clock::now() >= deadline) {
            Tavlek::CloseDB();
            Tavlek::SetLogger(nullptr);
            throw CannotOpenDatabase(dir, "status " + std::to_string(status));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

FacadeSession::~FacadeSession() {
    Tavlek::CloseDB();
    Tavlek::SetLogger(nullptr);
}

void StandardErrorWriter::WriteToLog(const std::u16string& msg) {
    std::string line = text::Utf16ToUtf8(msg);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace tavlek::tool
