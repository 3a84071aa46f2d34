// Runs every benchmark in several rounds (each round runs each subject and its
// baseline once, one after the other), then prints the figures with their
// ratios and targets and writes them as JSON.
//
// Figure 6 runs the tavlek tool once, after the rounds.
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
         "fig4/spdlog_basic_file_sink", Statistic::PerIteration, 1.0},
        {"4 raw", "Logger::Write to a FileWriter vs raw write(2)", "fig4/logger_filewriter",
         "fig4/raw_write", Statistic::PerIteration, 1.3},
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

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: %s [--rounds=N] [--json=FILE] [--data=DIR] [--cache=DIR] "
                     "[--tool=PATH] [--benchmark_...]\n",
                     argv[0]);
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
    try {
        bench::MeasureImportMemory(options.tool);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "figure 6: %s\n", error.what());
    }

    std::vector<bench::FigureResult> results;
    for (const FigureSpec& figure : Figures()) {
        results.push_back(bench::Evaluate(figure, collector));
    }
    const bool passed = bench::PrintFigures(results);

    const nlohmann::json report = {{"rounds", options.rounds}, {"figures", bench::ToJson(results)}};
    std::ofstream(options.json) << report.dump(2) << '\n';
    std::printf("\nwritten: %s\n%s\n", options.json.c_str(),
                passed ? "every target met" : "a target was missed");
    return passed ? 0 : 1;
}
