/*
 * Keeps the database open through the process-wide facade while a session object lives. The
 * constructor takes the facade's lock before it touches the logger or opens anything; the
 * destructor closes the database while the logger is still attached, then detaches it, and the
 * lock goes last, as a member.
 */
#include "facade_session.h"

#include <cstdio>
#include <string_view>

#include "tavlek/dblink.h"
#include "tavlek/engine.h"
#include "tavlek/text.h"
#include "tool_error.h"

namespace tavlek::tool {
namespace {

using TavlekDBLink::Tavlek;

}  // namespace

FacadeSession::FacadeSession(const std::string& dir, Logging::Logger& logger)
    : m_Lock(Tavlek::Mutex) {
    const BusyWait wait;
    Tavlek::SetLogger(&logger);
    const Text path = text::Utf8ToUtf16(dir);
    for (;;) {
        std::int32_t status;
        try {
            status = Tavlek::OpenDB(path);
        } catch (const Error& error) {
            // A log writer may raise after the database has opened.
            Tavlek::CloseDB();
            Tavlek::SetLogger(nullptr);
            throw CannotOpenDatabase(dir, error.what());
        }
        if (status == S_OKAY) {
            return;
        }
        // Only a held database is tried again, until the wait runs out. A throwing constructor
        // runs no destructor, so the cleanup is done here.
        if (status != S_USERIDHELD || !wait.Again()) {
            Tavlek::CloseDB();
            Tavlek::SetLogger(nullptr);
            throw CannotOpenDatabase(dir, StatusReason(status, Tavlek::LastFailureText()));
        }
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
