#include <pthread.h>
#include <unistd.h>
#include <charconv>
#include <clocale>
#include <cstring>
#include <ctime>
#include <string_view>

#include "tavlek/logging.h"
#include "tavlek/text.h"

namespace Logging {
namespace {

// True for the C locale under any of its names ("C", "POSIX", "C.UTF-8"):
// its date form is no regional setting, so lines use the ISO form instead.
bool IsCLocale(const char* name) {
    return std::strcmp(name, "C") == 0 || std::strcmp(name, "POSIX") == 0 ||
           std::strncmp(name, "C.", 2) == 0;
}

// The local date and time of a second in the form of the LC_TIME locale in
// force: "%x %X" under a locale the host has set, else "YYYY-MM-DD HH:MM:SS".
// Each thread keeps the text of the last second it formatted, so a line costs
// one clock read and a comparison unless the second or the locale changed.
class TimeStamp {
  public:
    std::u16string_view Now() {
        const std::time_t now = std::time(nullptr);
        const char* locale = std::setlocale(LC_TIME, nullptr);
        if (now != m_Second || m_Locale != locale) {
            Format(now, locale);
        }
        return m_Text;
    }

  private:
    void Format(std::time_t now, const char* locale) {
        std::tm local{};
        localtime_r(&now, &local);
        char text[128];
        const std::size_t length = std::strftime(
            text, sizeof text, IsCLocale(locale) ? "%Y-%m-%d %H:%M:%S" : "%x %X", &local);
        // Locale texts are taken as UTF-8; a byte that is not becomes U+FFFD.
        m_Text = tavlek::text::Utf8ToUtf16(std::string_view(text, length));
        m_Second = now;
        m_Locale = locale;
    }

    std::time_t m_Second = -1;
    std::string m_Locale;
    std::u16string m_Text;
};

thread_local TimeStamp t_TimeStamp;

// The kernel thread id, read once per thread: gettid(2) is a system call
// that would cost about as much as building the rest of the line. A forked
// child's only thread has a new id, so the child forgets the copied one.
thread_local pid_t t_ThreadId = 0;

void ForgetThreadId() {
    t_ThreadId = 0;
}

pid_t ThreadId() {
    if (t_ThreadId == 0) {
        [[maybe_unused]] static const int registered =
            pthread_atfork(nullptr, nullptr, &ForgetThreadId);
        t_ThreadId = ::gettid();
    }
    return t_ThreadId;
}

void AppendDecimal(long number, std::u16string& out) {
    char digits[24];
    const char* end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    out.append(static_cast<const char*>(digits), end);
}

}  // namespace

Logger::~Logger() {
    Dispose();
}

void Logger::AddLogWriter(std::shared_ptr<ILogWriter> writer, std::int32_t level) {
    m_LogWriters[level].push_back(std::move(writer));
}

void Logger::Write(const std::u16string& msg, std::int32_t level) {
    const auto first = m_LogWriters.lower_bound(level);
    if (first == m_LogWriters.end() || first->first >= LogLevelEnd) {
        return;  // no writer would receive the line
    }
    const std::u16string_view stamp = t_TimeStamp.Now();
    std::u16string line;
    line.reserve(stamp.size() + 2 + 20 + 2 + msg.size());
    line.append(stamp).append(u", ");
    AppendDecimal(ThreadId(), line);
    line.append(u": ").append(msg);
    NotifyWriters(line, level);
}

void Logger::NotifyWriters(const std::u16string& msg, std::int32_t level) {
    for (auto it = m_LogWriters.lower_bound(level);
         it != m_LogWriters.end() && it->first < LogLevelEnd; ++it) {
        for (const auto& writer : it->second) {
            writer->WriteToLog(msg);
        }
    }
}

void Logger::Dispose() {
    for (std::int32_t level = LogLevelBegin; level < LogLevelEnd; ++level) {
        const auto list = m_LogWriters.find(level);
        if (list == m_LogWriters.end()) {
            continue;
        }
        for (const auto& writer : list->second) {
            if (auto* disposable = dynamic_cast<IDisposable*>(writer.get())) {
                disposable->Dispose();
            }
        }
    }
}

}  // namespace Logging
