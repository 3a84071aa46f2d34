/*
 * Gathers benchmark timings and free-standing samples by name and reduces each subject and
 * baseline pair to medians or 99th percentiles, minima and a ratio. Figures are registered during
 * static initialisation, the collector and AddSamples fill up while benchmarks run, and only then
 * can Evaluate give complete results for PrintFigures and ToJson. Names are the only link between
 * a figure and its data, so a name without data gives an unmeasured result, not an error. The
 * sample and figure stores are process-wide and unlocked.
 */
#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace bench {
namespace {

std::map<std::string, std::vector<double>>& SampleStore() {
    static std::map<std::string, std::vector<double>> store;
    return store;
}

// A local static is constructed on first call, so RegisterFigures works from another file's static
// initialiser whatever order the files are initialised in.
std::vector<FigureSpec>& FigureStore() {
    static std::vector<FigureSpec> figures;
    return figures;
}

// Returned by reference for unknown names, so it has to outlive the call; a local vector would
// leave the caller with a dangling reference.
const std::vector<double> kNone;

// The q-quantile (0..1) by linear interpolation between closest ranks.
double Quantile(std::vector<double> values, double q) {
    // Sorts the by-value copy, so the caller's samples keep their round order, which Evaluate
    // needs to pair them. There must be at least one value, as size() - 1 would wrap on an empty
    // vector; Evaluate returns before that case.
    std::sort(values.begin(), values.end());
    // For 1, 2, 3, 10 and q = 0.5 the rank is 1.5, so low is 1, high is 2 and the result is 2 +
    // 0.5 * (3 - 2) = 2.5.
    const double rank = q * static_cast<double>(values.size() - 1);
    const auto low = static_cast<std::size_t>(std::floor(rank));
    // Clamped for a single value or q = 1, where low is already the last index.
    const auto high = std::min(low + 1, values.size() - 1);
    return values[low] + (rank - static_cast<double>(low)) * (values[high] - values[low]);
}

double Minimum(const std::vector<double>& values) {
    return *std::min_element(values.begin(), values.end());
}

std::string FormatRatio(double ratio) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", ratio);
    return text;
}

// The scale is chosen before rounding: 0.00025 s prints as "250.00 us", and 1048575 bytes still
// print as "1048575 B" while one more gives "1.0 MiB".
std::string FormatValue(double value, Unit unit) {
    char text[32];
    switch (unit) {
        case Unit::Bytes:
            if (value >= 1024.0 * 1024.0) {
                std::snprintf(text, sizeof text, "%.1f MiB", value / (1024.0 * 1024.0));
            } else {
                std::snprintf(text, sizeof text, "%.0f B", value);
            }
            break;
        case Unit::Count:
            std::snprintf(text, sizeof text, "%.2f", value);
            break;
        case Unit::Seconds:
            if (value < 1e-6) {
                std::snprintf(text, sizeof text, "%.1f ns", value * 1e9);
            } else if (value < 1e-3) {
                std::snprintf(text, sizeof text, "%.2f us", value * 1e6);
            } else if (value < 1.0) {
                std::snprintf(text, sizeof text, "%.2f ms", value * 1e3);
            } else {
                std::snprintf(text, sizeof text, "%.3f s", value);
            }
            break;
    }
    return text;
}

const char* UnitName(Unit unit) {
    switch (unit) {
        case Unit::Bytes:
            return "bytes";
        case Unit::Count:
            return "count";
        case Unit::Seconds:
            break;
    }
    return "s";
}

}  // namespace

// The library asks for the context on each run of the benchmarks and takes false as a refusal to
// go on, so the repeats are skipped with true.
bool RoundCollector::ReportContext(const Context& context) {
    if (m_ContextShown) {
        return true;
    }
    m_ContextShown = true;
    return ConsoleReporter::ReportContext(context);
}

void RoundCollector::ReportRuns(const std::vector<Run>& runs) {
    for (const Run& run : runs) {
        // Aggregate rows such as means would count as extra rounds, failed runs have no valid
        // time, and zero iterations would divide by zero.
        if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0) {
            // The accumulated time covers all iterations of the run: 0.5 s over 1000000 iterations
            // is stored as 5e-7 s. The key is the run's full benchmark name, which a figure must
            // spell the same way.
            m_Times[run.benchmark_name()].push_back(run.real_accumulated_time /
                                                    static_cast<double>(run.iterations));
        }
    }
    ConsoleReporter::ReportRuns(runs);
}

const std::vector<double>& RoundCollector::Times(const std::string& name) const {
    const auto found = m_Times.find(name);
    return found == m_Times.end() ? kNone : found->second;
}

void AddSamples(const std::string& name, const std::vector<double>& values) {
    auto& samples = SampleStore()[name];
    samples.insert(samples.end(), values.begin(), values.end());
}

// Uses find, because operator[] would add an empty entry for each unknown name asked for.
const std::vector<double>& Samples(const std::string& name) {
    const auto found = SampleStore().find(name);
    return found == SampleStore().end() ? kNone : found->second;
}

bool RegisterFigures(const std::vector<FigureSpec>& figures) {
    FigureStore().insert(FigureStore().end(), figures.begin(), figures.end());
    return true;
}

std::vector<FigureSpec> RegisteredFigures() {
    std::vector<FigureSpec> figures = FigureStore();
    // Only the leading number of the id counts: "2 p99" and "2 raw" both read as 2 and stay in
    // registration order thanks to the stable sort. Comparing as text would put "10" before "2".
    std::stable_sort(figures.begin(), figures.end(), [](const FigureSpec& a, const FigureSpec& b) {
        return std::strtol(a.id.c_str(), nullptr, 10) < std::strtol(b.id.c_str(), nullptr, 10);
    });
    return figures;
}

FigureResult Evaluate(const FigureSpec& spec, const RoundCollector& collector) {
    FigureResult result;
    result.spec = spec;
    result.subject.name = spec.subject;
    result.baseline.name = spec.baseline;
    result.target = "reported";
    if (spec.maxRatio) {
        result.target = "<= " + FormatRatio(*spec.maxRatio);
        if (spec.allowance > 0) {
            result.target += " x + " + FormatValue(spec.allowance, spec.unit);
        }
        // A figure with a target that could not be measured has missed it.
        result.passed = false;
    }

    if (spec.statistic == Statistic::PerIteration) {
        const auto& subject = collector.Times(spec.subject);
        const auto& baseline = collector.Times(spec.baseline);
        // Rounds are paired by index; if one side has more, its surplus enters the medians and
        // minima but no ratio.
        const std::size_t rounds = std::min(subject.size(), baseline.size());
        if (rounds == 0) {
            return result;
        }
        // The ratio of each round, so that a slow spell of the machine hits
        // both sides of one ratio alike.
        std::vector<double> ratios;
        for (std::size_t i = 0; i < rounds; ++i) {
            ratios.push_back(subject[i] / baseline[i]);
        }
        result.subject.value = Quantile(subject, 0.5);
        result.subject.min = Minimum(subject);
        result.baseline.value = Quantile(baseline, 0.5);
        result.baseline.min = Minimum(baseline);
        // The median of the round ratios, not the ratio of the two medians. Subject 1, 2, 9
        // against baseline 1, 4, 3 gives ratios 1, 0.5, 3 and so 1, where the medians would give 2
        // / 3.
        result.ratio = Quantile(ratios, 0.5);
    } else {
        const auto& subject = Samples(spec.subject);
        const auto& baseline = Samples(spec.baseline);
        if (subject.empty() || baseline.empty()) {
            return result;
        }
        // Pooled samples have no rounds to pair, so the ratio below is taken between the two
        // quantiles. With 200 samples the p99 rank is 0.99 * 199 = 197.01, close to the third
        // largest value.
        const double q = spec.statistic == Statistic::SampleMedian ? 0.5 : 0.99;
        result.subject.value = Quantile(subject, q);
        result.subject.min = Minimum(subject);
        result.baseline.value = Quantile(baseline, q);
        result.baseline.min = Minimum(baseline);
        result.ratio = result.subject.value / result.baseline.value;
    }
    result.ratioMin = result.subject.min / result.baseline.min;
    result.measured = true;
    // Dividing the target by the baseline turns the allowance into a share of it: maxRatio 1.1
    // with 0.002 s allowed on a 0.010 s baseline gives a limit of 1.1 + 0.2 = 1.3.
    if (spec.maxRatio) {
        // subject <= maxRatio * baseline + allowance, read on the figure's ratio.
        result.passed = result.ratio <= *spec.maxRatio + spec.allowance / result.baseline.value;
    }
    return result;
}

bool PrintFigures(const std::vector<FigureResult>& figures) {
    constexpr const char* kRow = "%-8s %-62s %11s %11s %11s %11s %7s %7s %20s  %s\n";
    bool allPassed = true;
    std::printf("\n");
    std::printf(kRow, "figure", "what", "subject", "(min)", "baseline", "(min)", "ratio", "(min)",
                "target", "result");
    for (const FigureResult& figure : figures) {
        std::string verdict = "reported";
        if (!figure.measured) {
            verdict = "NOT MEASURED";
        } else if (figure.passed) {
            verdict = *figure.passed ? "pass" : "FAIL";
        }
        // Tested apart from the verdict, so that an unmeasured figure with a target, whose passed
        // is false, also fails the table. A figure without a target has no passed value and can't.
        if (figure.passed && !*figure.passed) {
            allPassed = false;
        }
        const Unit unit = figure.spec.unit;
        // Returns a string by value; the c_str() pointers taken from it stay valid until the
        // printf call ends.
        const auto shown = [&](double value, bool isRatio) {
            if (!figure.measured) {
                return std::string("-");
            }
            return isRatio ? FormatRatio(value) : FormatValue(value, unit);
        };
        std::printf(kRow, figure.spec.id.c_str(), figure.spec.title.c_str(),
                    shown(figure.subject.value, false).c_str(),
                    shown(figure.subject.min, false).c_str(),
                    shown(figure.baseline.value, false).c_str(),
                    shown(figure.baseline.min, false).c_str(), shown(figure.ratio, true).c_str(),
                    shown(figure.ratioMin, true).c_str(), figure.target.c_str(), verdict.c_str());
    }
    return allPassed;
}

// Numbers go out unrounded in the base unit. For an unmeasured figure value and min are left out
// and the ratios are null; passed is null when there is no target.
nlohmann::json ToJson(const std::vector<FigureResult>& figures) {
    nlohmann::json list = nlohmann::json::array();
    for (const FigureResult& figure : figures) {
        const auto reading = [&](const Reading& side) {
            nlohmann::json entry = {{"name", side.name}};
            if (figure.measured) {
                entry["value"] = side.value;
                entry["min"] = side.min;
            }
            return entry;
        };
        nlohmann::json entry = {
            {"id", figure.spec.id},
            {"title", figure.spec.title},
            {"unit", UnitName(figure.spec.unit)},
            {"statistic", figure.spec.statistic == Statistic::SampleP99 ? "p99" : "median"},
            {"target", figure.target},
            {"measured", figure.measured},
            {"subject", reading(figure.subject)},
            {"baseline", reading(figure.baseline)},
            {"ratio", figure.measured ? nlohmann::json(figure.ratio) : nlohmann::json(nullptr)},
            {"ratio_min",
             figure.measured ? nlohmann::json(figure.ratioMin) : nlohmann::json(nullptr)},
            {"passed", figure.passed ? nlohmann::json(*figure.passed) : nlohmann::json(nullptr)},
        };
        list.push_back(std::move(entry));
    }
    return list;
}

}  // namespace bench
