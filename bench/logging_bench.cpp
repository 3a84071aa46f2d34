// Figure 4: one Logger::Write to one FileWriter, against spdlog's basic file
// sink flushing after every message with the same line pattern, and against a
// raw write(2) loop of the same bytes. All three append to a fresh file in the
// same directory, one write(2) per entry.
//
// The three take turns in blocks of a few thousand entries, so that a busy
// spell of the machine falls on all of them alike; each block's time per
// entry is one sample.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>

#include "report.h"
#include "tavlek/logging.h"
#include "tavlek/text.h"
#include "turns.h"
#include "workspace.h"

namespace bench {
namespace {

constexpr char16_t kMessage[] = u"Tavlek: Lagring til databasen fullført.";
constexpr int kEntriesPerBlock = 2000;

[[maybe_unused]] const bool kRegistered = RegisterFigures({
    {"4", "Logger::Write to a FileWriter vs spdlog file sink", "fig4/logger_filewriter",
     "fig4/spdlog_basic_file_sink", Statistic::SampleMedian, 1.0},
    {"4 raw", "Logger::Write to a FileWriter vs raw write(2)", "fig4/logger_filewriter",
     "fig4/raw_write", Statistic::SampleMedian, 1.3},
});

std::filesystem::path FreshFile(const char* name) {
    const auto path = GetWorkspace().dataDir / name;
    std::filesystem::remove(path);
    return path;
}

// Appends entries through the library: a Logger with one FileWriter.
class LoggerSubject {
  public:
    LoggerSubject() : m_Path(FreshFile("logger.log")) {
        m_Logger.AddLogWriter(std::make_shared<Logging::FileWriter>(m_Path),
                              Logging::Logger::LogLevelDebug);
    }
    void Write() { m_Logger.Write(m_Message, Logging::Logger::LogLevelDebug); }
    const std::filesystem::path& path() const { return m_Path; }

  private:
    std::filesystem::path m_Path;
    Logging::Logger m_Logger;
    const std::u16string m_Message = kMessage;
};

// spdlog's single-threaded basic file sink, flushed after every message.
class SpdlogSubject {
  public:
    SpdlogSubject()
        : m_Path(FreshFile("spdlog.log")),
          m_Logger("bench", std::make_shared<spdlog::sinks::basic_file_sink_st>(m_Path.string())) {
        // The log line of the library: CR LF, local "YYYY-MM-DD HH:MM:SS", ", ",
        // the thread number, ": ", the message; no line end after it.
        m_Logger.set_formatter(std::make_unique<spdlog::pattern_formatter>(
            "\r\n%Y-%m-%d %H:%M:%S, %t: %v", spdlog::pattern_time_type::local, ""));
        m_Logger.set_level(spdlog::level::trace);
        m_Logger.flush_on(spdlog::level::trace);
    }
    void Write() { m_Logger.log(spdlog::level::info, m_Message); }
    const std::filesystem::path& path() const { return m_Path; }

  private:
    std::filesystem::path m_Path;
    spdlog::logger m_Logger;
    const std::string m_Message = tavlek::text::Utf16ToUtf8(kMessage);
};

// write(2) of the bytes of one entry, made once.
class RawWriteSubject {
  public:
    RawWriteSubject() : m_Path(FreshFile("raw.log")) {
        char stamp[32];
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
        m_Entry = "\r\n" + std::string(stamp) + ", " + std::to_string(gettid()) + ": " +
                  tavlek::text::Utf16ToUtf8(kMessage);
        m_Descriptor = open(m_Path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (m_Descriptor < 0) {
            throw std::runtime_error("cannot open " + m_Path.string());
        }
    }
    ~RawWriteSubject() { close(m_Descriptor); }
    RawWriteSubject(const RawWriteSubject&) = delete;
    RawWriteSubject& operator=(const RawWriteSubject&) = delete;
    void Write() {
        if (write(m_Descriptor, m_Entry.data(), m_Entry.size()) !=
            static_cast<ssize_t>(m_Entry.size())) {
            throw std::runtime_error("short write to " + m_Path.string());
        }
    }
    const std::filesystem::path& path() const { return m_Path; }

  private:
    std::filesystem::path m_Path;
    std::string m_Entry;
    int m_Descriptor = -1;
};

template <typename Subject>
double SecondsPerEntry(Subject& subject) {
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < kEntriesPerBlock; ++i) {
        subject.Write();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() /
           kEntriesPerBlock;
}

void LogWriters(benchmark::State& state) {
    LoggerSubject logger;
    SpdlogSubject spdlog;
    RawWriteSubject raw;
    const auto block = [](auto& subject, const char* name) {
        return [&subject, name] {
            const double perEntry = SecondsPerEntry(subject);
            AddSamples(name, {perEntry});
            return perEntry * kEntriesPerBlock;
        };
    };
    RunInTurns(state, {block(logger, "fig4/logger_filewriter"),
                       block(spdlog, "fig4/spdlog_basic_file_sink"), block(raw, "fig4/raw_write")});
    const std::array<const std::filesystem::path*, 3> paths = {&logger.path(), &spdlog.path(),
                                                               &raw.path()};
    const double entries = static_cast<double>(state.iterations()) * kEntriesPerBlock;
    for (std::size_t s = 0; s < paths.size(); ++s) {
        // Bytes per entry of each file, to show that all three wrote alike.
        state.counters[std::string("bytes_") + std::to_string(s)] =
            static_cast<double>(std::filesystem::file_size(*paths[s])) / entries;
    }
}

BENCHMARK(LogWriters)
    ->Name("fig4/logger_spdlog_raw_write")
    ->Iterations(100)
    ->Apply(OwnTimeInMilliseconds);

}  // namespace
}  // namespace bench
