// Runs every benchmark in several rounds, then prints the registered figures
// with their medians, minima, ratios and targets and writes them as JSON.
// Each benchmark times its subject and its baselines in turns and keeps every
// save's (or block's, or process's) value as a sample; the conversion figures
// read Google Benchmark's time per iteration of each round.
//
//   tavlek_bench [--rounds=N] [--json=FILE] [--data=DIR] [--cache=DIR]
//                [--tool=PATH] [--hand-written-import=PATH]
//                [Google Benchmark flags]
//
// Exit status 0 when every target is met, 1 when one is missed, 2 for bad use.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "report.h"
#include "workspace.h"

namespace {

// Defaults for flags that are not given; the two program paths come from macros set by the build.
// All but json are made absolute in main before use, so json is opened relative to the working
// directory.
struct Options {
    int rounds = 5;
    std::filesystem::path json = "bench.json";
    std::filesystem::path data = "bench-data";
    std::filesystem::path cache = "bench-cache";
    std::filesystem::path tool = TAVLEK_TOOL_PATH;
    std::filesystem::path handWrittenImport = HAND_WRITTEN_IMPORT_PATH;
};

// Expects argv after benchmark::Initialize has removed the flags it knows. A repeated flag takes
// its last value. The first argument that matches nothing ends the parse with false, and options
// then keeps whatever was set before it.
bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Returns the text after the prefix, so "--rounds=7" gives "7", or null when arg starts
        // differently. "--json=" gives an empty string, which is not null and so still counts as a
        // match. The pointer leads into argv and needs no copy.
        const auto value = [&](std::string_view name) -> const char* {
            return arg.starts_with(name) ? argv[i] + name.size() : nullptr;
        };
        if (const char* v = value("--rounds=")) {
            // atoi gives 0 for text that starts with no number, so "--rounds=abc" is refused by
            // the same test as "--rounds=0".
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
        } else if (const char* v = value("--hand-written-import=")) {
            options.handWrittenImport = v;
        } else {
            return false;
        }
    }
    return true;
}

// A printf format whose one %s takes the program name; a literal percent sign added here must be
// doubled.
constexpr char kUsage[] =
    "usage: %s [--rounds=N] [--json=FILE] [--data=DIR] [--cache=DIR] [--tool=PATH]\n"
    "          [--hand-written-import=PATH]\n"
    "          [Google Benchmark flags, such as --benchmark_filter=REGEX]\n"
    "\n"
    "Runs every figure next to its baselines, prints the figures (median and\n"
    "minimum of each side, their ratios, the targets) and writes them as JSON.\n"
    "Exit 0 when every target is met, 1 when one is missed, 2 for bad use.\n"
    "\n"
    "  --rounds=N   rounds of every benchmark (default 5)\n"
    "  --json=FILE  where the figures go (default bench.json)\n"
    "  --data=DIR   scratch directory, emptied first and removed at the end\n"
    "               (default bench-data)\n"
    "  --cache=DIR  keeps the prefilled databases between runs\n"
    "               (default bench-cache)\n"
    "  --tool=PATH  the tavlek tool that the import figures run (default the\n"
    "               one built)\n"
    "  --hand-written-import=PATH\n"
    "               the baseline program of the import figures (default the\n"
    "               one built)\n";

}  // namespace

int main(int argc, char** argv) {
    // Looked for ahead of benchmark::Initialize, which would otherwise answer --help with its own
    // text and exit.
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
            std::printf(kUsage, argv[0]);
            return 0;
        }
    }
    // Takes Google Benchmark's flags out of argv and lowers argc, so ParseOptions can treat what
    // is left over as bad use.
    benchmark::Initialize(&argc, argv);
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr, kUsage, argv[0]);
        return 2;
    }
    // Deletes whatever --data names, contents included, while the cache directory is only created
    // when missing and keeps its databases.
    std::filesystem::remove_all(options.data);
    std::filesystem::create_directories(options.data);
    std::filesystem::create_directories(options.cache);
    // Must come before the benchmarks run, since they take their directories from GetWorkspace.
    // Absolute paths keep their meaning if the working directory changes.
    bench::SetWorkspace({std::filesystem::absolute(options.data),
                         std::filesystem::absolute(options.cache),
                         std::filesystem::absolute(options.tool),
                         std::filesystem::absolute(options.handWrittenImport)});

    // One collector takes in all rounds, so a figure is evaluated over the samples of the whole
    // run and not per round.
    bench::RoundCollector collector;
    for (int round = 1; round <= options.rounds; ++round) {
        std::printf("--- round %d of %d\n", round, options.rounds);
        std::fflush(stdout);
        benchmark::RunSpecifiedBenchmarks(&collector);
    }
    benchmark::Shutdown();

    std::vector<bench::FigureResult> results;
    // The figures register themselves while static objects are initialized, before main starts, so
    // the list is complete here.
    for (const bench::FigureSpec& figure : bench::RegisteredFigures()) {
        results.push_back(bench::Evaluate(figure, collector));
    }
    const bool passed = bench::PrintFigures(results);

    const nlohmann::json report = {{"rounds", options.rounds}, {"figures", bench::ToJson(results)}};
    // The temporary stream closes at the end of this statement, so the file is closed before its
    // name is printed below.
    std::ofstream(options.json) << report.dump(2) << '\n';
    std::filesystem::remove_all(options.data);
    std::printf("\nwritten: %s\n%s\n", options.json.c_str(),
                passed ? "every target met" : "a target was missed");
    return passed ? 0 : 1;
}
