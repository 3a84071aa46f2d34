// Runs every benchmark in several rounds, then prints the figures with their
// ratios and targets and writes them as JSON. Figures 1 to 4 time their
// subject and baseline in turns inside one benchmark and keep each save's (or
// block's) time as a sample, read as a median or percentile over all rounds;
// figure 5 reads Google Benchmark's time per iteration, the ratio of each
// round, median over the rounds; figure 6 runs the tavlek tool once, after
// the rounds (left out when --benchmark_filter does not select
// "fig6/import_memory").
//
//   tavlek_bench [--rounds=N] [--json=FILE] [--data=DIR] [--cache=DIR]
//                [--tool=PATH] [Google Benchmark flags]
//
// Exit status 0 when every target is met, 1 when one is missed, 2 for bad use.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "import_memory.h"
#include "report.h"
#include "workspace.h"

namespace {

using bench::FigureSpec;
using bench::Statistic;

const std::vector<FigureSpec>& Figures() {
    static const std::vector<FigureSpec> figures = {
        {"1", "SaveToDb 1000 orders x 10 lines vs raw SQLite", "fig1/savetodb", "fig1/raw_sqlite",
         Statistic::SampleMedian, 1.25},
        {"2", "SaveToDb 10 orders x 5 lines vs raw SQLite, median", "fig2/savetodb",
         "fig2/raw_sqlite", Statistic::SampleMedian, 1.25},
        {"2 p99", "SaveToDb 10 orders x 5 lines vs raw SQLite, p99", "fig2/savetodb",
         "fig2/raw_sqlite", Statistic::SampleP99, std::nullopt},
        {"3", "SaveToDb of figure 1: 10^5 imports held vs empty", "fig3/savetodb_full",
         "fig3/savetodb_empty", Statistic::SampleMedian, 1.3},
        {"4", "Logger::Write to a FileWriter vs spdlog file sink", "fig4/logger_filewriter",
         "fig4/spdlog_basic_file_sink", Statistic::SampleMedian, 1.0},
        {"4 raw", "Logger::Write to a FileWriter vs raw write(2)", "fig4/logger_filewriter",
         "fig4/raw_write", Statistic::SampleMedian, 1.3},
        {"5 item", "PelkoItem::ToTavlekRecord vs memcpy 208 B", "fig5/pelkoitem_to_record",
         "fig5/memcpy_pelkoitem", Statistic::PerIteration, std::nullopt},
        {"5 ordre", "PelkoOrdre::ToTavlekRecord vs memcpy 344 B", "fig5/pelkoordre_to_record",
         "fig5/memcpy_pelkoordre", Statistic::PerIteration, std::nullopt},
        {"5 kunde", "PelkoKunde::ToTavlekRecord vs memcpy 344 B", "fig5/pelkokunde_to_record",
         "fig5/memcpy_pelkokunde", Statistic::PerIteration, std::nullopt},
        {"5 date", "DatoOgTid_Fra_DateTime vs memcpy 4 B", "fig5/dato_og_tid",
         "fig5/memcpy_dato_og_tid", Statistic::PerIteration, std::nullopt},
        {"6", "tavlek import peak memory, 10^5 lines vs file size", "fig6/import_peak_rss",
         "fig6/batch_file_size", Statistic::SampleMax, 3.0, "bytes", 20.0 * 1024 * 1024},
    };
    return figures;
}

struct Options {
    int rounds = 5;
    std::filesystem::path json = "bench.json";
    std::filesystem::path data = "bench-data";
    std::filesystem::path cache = "bench-cache";
    std::filesystem::path tool = TAVLEK_TOOL_PATH;
};

// Whether --benchmark_filter selects a figure that runs outside Google
// Benchmark's rounds.
bool Selected(const std::string& name) {
    std::string filter = benchmark::GetBenchmarkFilter();
    if (filter.empty() || filter == "all") {
        return true;
    }
    const bool negative = filter.front() == '-';
    if (negative) {
        filter.erase(0, 1);
    }
    return std::regex_search(name, std::regex(filter)) != negative;
}

bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto value = [&](std::string_view name) -> const char* {
            return arg.starts_with(name) ? argv[i] + name.size() : nullptr;
        };
        if (const char* v = value("--rounds=")) {
            options.rounds = std::atoi(v);
            if (options.rounds < 1) {
                return false;
            }
        } else if (const char* v = value("--json=")) {
            options.json = v;
        } else if (const char* v = value("--data=")) {
            options.data = v;
        } else if (const char* v = value("--cache=")) {
            options.cache = v;
        } else if (const char* v = value("--tool=")) {
            options.tool = v;
        } else {
            return false;
        }
    }
    return true;
}

constexpr char kUsage[] =
    "usage: %s [--rounds=N] [--json=FILE] [--data=DIR] [--cache=DIR] [--tool=PATH]\n"
    "          [Google Benchmark flags, such as --benchmark_filter=REGEX]\n"
    "\n"
    "Runs every figure next to its baseline, prints the figures with their ratios\n"
    "and targets, and writes them as JSON. Exit 0 when every target is met, 1 when\n"
    "one is missed, 2 for bad use.\n"
    "\n"
    "  --rounds=N   rounds of every benchmark (default 5)\n"
    "  --json=FILE  where the figures go (default bench.json)\n"
    "  --data=DIR   scratch directory, emptied first and removed at the end\n"
    "               (default bench-data)\n"
    "  --cache=DIR  keeps the database of 10^5 imports between runs\n"
    "               (default bench-cache)\n"
    "  --tool=PATH  the tavlek tool that figure 6 runs (default the one built)\n";

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
            std::printf(kUsage, argv[0]);
            return 0;
        }
    }
    benchmark::Initialize(&argc, argv);
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr, kUsage, argv[0]);
        return 2;
    }
    std::filesystem::remove_all(options.data);
    std::filesystem::create_directories(options.data);
    std::filesystem::create_directories(options.cache);
    bench::SetWorkspace(
        {std::filesystem::absolute(options.data), std::filesystem::absolute(options.cache)});

    bench::RoundCollector collector;
    for (int round = 1; round <= options.rounds; ++round) {
        std::printf("--- round %d of %d\n", round, options.rounds);
        std::fflush(stdout);
        benchmark::RunSpecifiedBenchmarks(&collector);
    }
    benchmark::Shutdown();
    if (Selected("fig6/import_memory")) {
        try {
            bench::MeasureImportMemory(options.tool);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "figure 6: %s\n", error.what());
        }
    }

    std::vector<bench::FigureResult> results;
    for (const FigureSpec& figure : Figures()) {
        results.push_back(bench::Evaluate(figure, collector));
    }
    const bool passed = bench::PrintFigures(results);

    const nlohmann::json report = {{"rounds", options.rounds}, {"figures", bench::ToJson(results)}};
    std::ofstream(options.json) << report.dump(2) << '\n';
    std::filesystem::remove_all(options.data);
    std::printf("\nwritten: %s\n%s\n", options.json.c_str(),
                passed ? "every target met" : "a target was missed");
    return passed ? 0 : 1;
}
