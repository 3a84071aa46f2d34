// Figure 4: one Logger::Write to one FileWriter, against spdlog's basic file
// sink flushing after every message with the same line pattern, and against a
// raw write(2) loop of the same bytes. All three append to a fresh file in the
// same directory, one write(2) per entry.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>

#include "tavlek/logging.h"
#include "tavlek/text.h"
#include "workspace.h"

namespace bench {
namespace {

constexpr char16_t kMessage[] = u"Tavlek: Lagring til databasen fullført.";

std::filesystem::path FreshFile(const char* name) {
    const auto path = GetWorkspace().dataDir / name;
    std::filesystem::remove(path);
    return path;
}

// Bytes per entry, so that the console shows that all three wrote alike.
void CountBytes(benchmark::State& state, const std::filesystem::path& path) {
    state.counters["bytes_per_entry"] = static_cast<double>(std::filesystem::file_size(path)) /
                                        static_cast<double>(state.iterations());
}

void LoggerFileWriter(benchmark::State& state) {
    const auto path = FreshFile("logger.log");
    {
        Logging::Logger logger;
        logger.AddLogWriter(std::make_shared<Logging::FileWriter>(path),
                            Logging::Logger::LogLevelDebug);
        const std::u16string message = kMessage;
        for (auto _ : state) {
            logger.Write(message, Logging::Logger::LogLevelDebug);
        }
    }
    CountBytes(state, path);
}

void SpdlogBasicFileSink(benchmark::State& state) {
    const auto path = FreshFile("spdlog.log");
    {
        auto sink = std::make_shared<spdlog::sinks::basic_file_sink_st>(path.string());
        spdlog::logger logger("bench", sink);
        // The log line of the library: CR LF, local "YYYY-MM-DD HH:MM:SS", ", ",
        // the thread number, ": ", the message; no line end after it.
        logger.set_formatter(std::make_unique<spdlog::pattern_formatter>(
            "\r\n%Y-%m-%d %H:%M:%S, %t: %v", spdlog::pattern_time_type::local, ""));
        logger.set_level(spdlog::level::trace);
        logger.flush_on(spdlog::level::trace);
        const std::string message = tavlek::text::Utf16ToUtf8(kMessage);
        for (auto _ : state) {
            logger.log(spdlog::level::info, message);
        }
    }
    CountBytes(state, path);
}

void RawWrite(benchmark::State& state) {
    const auto path = FreshFile("raw.log");
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    const std::string entry = "\r\n" + std::string(stamp) + ", " + std::to_string(gettid()) + ": " +
                              tavlek::text::Utf16ToUtf8(kMessage);

    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        state.SkipWithError("cannot open the raw log file");
        return;
    }
    for (auto _ : state) {
        if (write(fd, entry.data(), entry.size()) != static_cast<ssize_t>(entry.size())) {
            state.SkipWithError("short write");
            break;
        }
    }
    close(fd);
    CountBytes(state, path);
}

BENCHMARK(LoggerFileWriter)->Name("fig4/logger_filewriter");
BENCHMARK(SpdlogBasicFileSink)->Name("fig4/spdlog_basic_file_sink");
BENCHMARK(RawWrite)->Name("fig4/raw_write");

}  // namespace
}  // namespace bench
