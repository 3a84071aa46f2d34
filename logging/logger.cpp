#include <langinfo.h>
#include <pthread.h>
#include <unistd.h>
#include <algorithm>
#include <charconv>
#include <clocale>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "tavlek/error.h"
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

// One conversion of a strftime form ("%d", "%Ey", "%-m") or a run of literal
// text between conversions.
struct FormPiece {
    std::string_view text;
    char conversion;  // the conversion's letter, or 0 for literal text
};

std::vector<FormPiece> SplitForm(std::string_view form) {
    std::vector<FormPiece> pieces;
    std::size_t i = 0;
    while (i < form.size()) {
        if (form[i] != '%' || i + 1 >= form.size() || form[i + 1] == '%') {
            const std::size_t start = i;
            i = form[i] == '%' ? i + 2 : i + 1;
            while (i < form.size() && form[i] != '%') {
                ++i;
            }
            pieces.push_back({form.substr(start, i - start), 0});
            continue;
        }
        std::size_t end = i + 1;
        while (end < form.size() && std::strchr("_-0^#EO123456789", form[end]) != nullptr) {
            ++end;
        }
        if (end == form.size()) {
            pieces.push_back({form.substr(i), 0});
            break;
        }
        pieces.push_back({form.substr(i, end + 1 - i), form[end]});
        i = end + 1;
    }
    return pieces;
}

// The locale's short date when it is numeric. A date form that spells the
// month out (glibc's nb_NO: "%d. %b %Y") gets its fields in the same order
// with the month as a number, joined by the first mark that stands between
// two of them ('.' when only blanks do), and without the weekday.
std::string DateForm(std::string_view localeForm) {
    const std::vector<FormPiece> pieces = SplitForm(localeForm);
    const auto isMonthName = [](const FormPiece& piece) {
        return piece.conversion != 0 && std::strchr("bBh", piece.conversion) != nullptr;
    };
    if (std::none_of(pieces.begin(), pieces.end(), isMonthName)) {
        return "%x";
    }
    std::string separator;
    std::vector<std::string_view> fields;
    for (const FormPiece& piece : pieces) {
        if (piece.conversion == 0) {
            const std::size_t first = piece.text.find_first_not_of(" \t");
            if (separator.empty() && !fields.empty() && first != std::string_view::npos) {
                separator =
                    piece.text.substr(first, piece.text.find_last_not_of(" \t") + 1 - first);
            }
        } else if (piece.conversion != 'a' && piece.conversion != 'A') {
            fields.push_back(isMonthName(piece) ? "%m" : piece.text);
        }
    }
    if (separator.empty()) {
        separator.push_back('.');
    }
    std::string form;
    for (const std::string_view field : fields) {
        if (!form.empty()) {
            form += separator;
        }
        form += field;
    }
    return form;
}

// The locale's time of day when it shows the seconds, else HH:MM:SS (glibc's
// nb_NO time form, "kl. %H.%M %z", has none).
std::string TimeForm(std::string_view localeForm) {
    for (const FormPiece& piece : SplitForm(localeForm)) {
        if (piece.conversion != 0 && std::strchr("STr", piece.conversion) != nullptr) {
            return "%X";
        }
    }
    return "%H:%M:%S";
}

// The strftime form of a line's date and time under the LC_TIME locale in force:
// its numeric short date, one blank and its time of day with the seconds.
std::string StampForm(const char* locale) {
    if (IsCLocale(locale)) {
        return "%Y-%m-%d %H:%M:%S";
    }
    return DateForm(::nl_langinfo(D_FMT)) + " " + TimeForm(::nl_langinfo(T_FMT));
}

pid_t ThreadId();

// The start of a line, "<date> <time>, <thread>: ": the local date and time of
// a second in the form of the LC_TIME locale in force (StampForm) and the
// calling thread's number. Each thread keeps the text of the last second it
// formatted, so a line costs one clock read and a comparison unless the
// second or the locale changed.
class LinePrefix {
  public:
    std::u16string_view Now() {
        const std::time_t now = std::time(nullptr);
        const char* locale = std::setlocale(LC_TIME, nullptr);
        if (now != m_Second || !IsFormattedLocale(locale)) {
            Format(now, locale);
        }
        return m_Text;
    }
    // After a fork: the child's thread has another number.
    void Forget() { m_Second = -1; }

  private:
    // Compared in place, not through strlen: a line is far more common than a
    // change of locale, and this test is a good part of a line's cost.
    bool IsFormattedLocale(const char* locale) const {
        for (const char c : m_Locale) {
            if (*locale++ != c) {
                return false;
            }
        }
        return *locale == '\0';
    }

    void Format(std::time_t now, const char* locale) {
        if (!IsFormattedLocale(locale)) {
            m_Form = StampForm(locale);
        }
        std::tm local{};
        localtime_r(&now, &local);
        char text[128];
        const std::size_t length = std::strftime(text, sizeof text, m_Form.c_str(), &local);
        // Locale texts are taken as UTF-8; a byte that is not becomes U+FFFD.
        m_Text = tavlek::text::Utf8ToUtf16(std::string_view(text, length));
        m_Text.append(u", ");
        char digits[24];
        const char* end = std::to_chars(digits, digits + sizeof digits, ThreadId()).ptr;
        m_Text.append(static_cast<const char*>(digits), end);
        m_Text.append(u": ");
        m_Second = now;
        m_Locale = locale;
    }

    std::time_t m_Second = -1;
    std::string m_Locale;
    std::string m_Form;
    std::u16string m_Text;
};

thread_local LinePrefix t_LinePrefix;

// The kernel thread id, read once per thread: gettid(2) is a system call
// that would cost about as much as building the rest of the line. A forked
// child's only thread has a new id, so the child forgets the copied one.
thread_local pid_t t_ThreadId = 0;

void ForgetThreadId() {
    t_ThreadId = 0;
    t_LinePrefix.Forget();
}

pid_t ThreadId() {
    if (t_ThreadId == 0) {
        [[maybe_unused]] static const int registered =
            pthread_atfork(nullptr, nullptr, &ForgetThreadId);
        t_ThreadId = ::gettid();
    }
    return t_ThreadId;
}

// The line of each Write is built in a buffer that its thread reuses, so that
// a line costs no allocation once the buffer has grown; a buffer grown by an
// unusually long message is given back at the thread's next line.
constexpr std::size_t kKeptLineCapacity = 32 * 1024;
thread_local std::u16string t_Line;
thread_local bool t_LineInUse = false;

// Marks t_Line as in use for the scope of one delivery.
class LineInUse {
  public:
    explicit LineInUse(bool taken) : m_Taken(taken) {
        if (m_Taken) {
            if (t_Line.capacity() > kKeptLineCapacity) {
                std::u16string().swap(t_Line);
            }
            t_LineInUse = true;
        }
    }
    ~LineInUse() {
        if (m_Taken) {
            t_LineInUse = false;
        }
    }
    LineInUse(const LineInUse&) = delete;
    LineInUse& operator=(const LineInUse&) = delete;

  private:
    bool m_Taken;
};

}  // namespace

Logger::~Logger() {
    ForEachDisposable([](IDisposable& writer) {
        try {
            writer.Dispose();
        } catch (...) {
            // Nobody is left to hand the error to; the other writers still close.
        }
    });
}

void Logger::AddLogWriter(std::shared_ptr<ILogWriter> writer, std::int32_t level) {
    if (!writer) {
        throw tavlek::NullReferenceError("Logger: AddLogWriter was given no writer.");
    }
    m_LogWriters[level].push_back(std::move(writer));
}

void Logger::Write(const std::u16string& msg, std::int32_t level) {
    const auto first = m_LogWriters.lower_bound(level);
    if (first == m_LogWriters.end() || first->first >= LogLevelEnd) {
        return;  // no writer would receive the line
    }
    const std::u16string_view prefix = t_LinePrefix.Now();
    // A Write made by a writer during a delivery builds its line apart.
    std::u16string nestedLine;
    std::u16string& line = t_LineInUse ? nestedLine : t_Line;
    const LineInUse inUse(&line == &t_Line);
    line.assign(prefix).append(msg);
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
    ForEachDisposable([](IDisposable& writer) { writer.Dispose(); });
}

void Logger::ForEachDisposable(const std::function<void(IDisposable&)>& dispose) {
    for (std::int32_t level = LogLevelBegin; level < LogLevelEnd; ++level) {
        const auto list = m_LogWriters.find(level);
        if (list == m_LogWriters.end()) {
            continue;
        }
        for (const auto& writer : list->second) {
            if (auto* disposable = dynamic_cast<IDisposable*>(writer.get())) {
                dispose(*disposable);
            }
        }
    }
}

}  // namespace Logging
