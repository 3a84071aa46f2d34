#include "report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace bench {
namespace {

std::map<std::string, std::vector<double>>& SampleStore() {
    static std::map<std::string, std::vector<double>> store;
    return store;
}

const std::vector<double> kNone;

// The q-quantile (0..1) by linear interpolation between closest ranks.
double Quantile(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    const double rank = q * static_cast<double>(values.size() - 1);
    const auto low = static_cast<std::size_t>(std::floor(rank));
    const auto high = std::min(low + 1, values.size() - 1);
    return values[low] + (rank - static_cast<double>(low)) * (values[high] - values[low]);
}

double Median(std::vector<double> values) {
    return Quantile(std::move(values), 0.5);
}

std::string FormatRatio(double ratio) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", ratio);
    return text;
}

std::string FormatValue(double value, const std::string& unit) {
    char text[32];
    if (unit == "bytes") {
        std::snprintf(text, sizeof text, "%.1f MiB", value / (1024.0 * 1024.0));
    } else if (value < 1e-6) {
        std::snprintf(text, sizeof text, "%.1f ns", value * 1e9);
    } else if (value < 1e-3) {
        std::snprintf(text, sizeof text, "%.2f us", value * 1e6);
    } else if (value < 1.0) {
        std::snprintf(text, sizeof text, "%.2f ms", value * 1e3);
    } else {
        std::snprintf(text, sizeof text, "%.3f s", value);
    }
    return text;
}

}  // namespace

bool RoundCollector::ReportContext(const Context& context) {
    if (m_ContextShown) {
        return true;
    }
    m_ContextShown = true;
    return ConsoleReporter::ReportContext(context);
}

void RoundCollector::ReportRuns(const std::vector<Run>& runs) {
    for (const Run& run : runs) {
        if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0) {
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

void AddSamples(const std::string& name, const std::vector<double>& seconds) {
    auto& samples = SampleStore()[name];
    samples.insert(samples.end(), seconds.begin(), seconds.end());
}

const std::vector<double>& Samples(const std::string& name) {
    const auto found = SampleStore().find(name);
    return found == SampleStore().end() ? kNone : found->second;
}

FigureResult Evaluate(const FigureSpec& spec, const RoundCollector& collector) {
    FigureResult result;
    result.id = spec.id;
    result.title = spec.title;
    result.subjectName = spec.subject;
    result.baselineName = spec.baseline;
    result.unit = spec.unit;
    result.target = "reported";
    if (spec.maxRatio) {
        result.target = "<= " + FormatRatio(*spec.maxRatio);
        if (spec.allowance > 0) {
            result.target += " x + " + FormatValue(spec.allowance, spec.unit);
        }
    }
    // A figure with a target that could not be measured has missed it.
    if (spec.maxRatio) {
        result.passed = false;
    }

    if (spec.statistic == Statistic::PerIteration) {
        const auto& subject = collector.Times(spec.subject);
        const auto& baseline = collector.Times(spec.baseline);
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
        result.subject = Median(subject);
        result.baseline = Median(baseline);
        result.ratio = Median(ratios);
    } else {
        const auto& subject = Samples(spec.subject);
        const auto& baseline = Samples(spec.baseline);
        if (subject.empty() || baseline.empty()) {
            return result;
        }
        const double q = spec.statistic == Statistic::SampleMedian ? 0.5
                         : spec.statistic == Statistic::SampleP99  ? 0.99
                                                                   : 1.0;
        result.subject = Quantile(subject, q);
        result.baseline = Quantile(baseline, q);
        result.ratio = result.subject / result.baseline;
    }
    result.measured = true;
    if (spec.maxRatio) {
        // subject <= maxRatio * baseline + allowance, read on the figure's ratio.
        result.passed = result.ratio <= *spec.maxRatio + spec.allowance / result.baseline;
    }
    return result;
}

bool PrintFigures(const std::vector<FigureResult>& figures) {
    bool allPassed = true;
    std::printf("\n%-7s %-52s %12s %12s %8s %22s  %s\n", "figure", "what", "subject", "baseline",
                "ratio", "target", "result");
    for (const FigureResult& figure : figures) {
        std::string verdict = "reported";
        if (!figure.measured) {
            verdict = "NOT MEASURED";
        } else if (figure.passed) {
            verdict = *figure.passed ? "pass" : "FAIL";
        }
        if (figure.passed && !*figure.passed) {
            allPassed = false;
        }
        if (!figure.measured) {
            std::printf("%-7s %-52s %12s %12s %8s %22s  %s\n", figure.id.c_str(),
                        figure.title.c_str(), "-", "-", "-", figure.target.c_str(),
                        verdict.c_str());
            continue;
        }
        std::printf("%-7s %-52s %12s %12s %8s %22s  %s\n", figure.id.c_str(), figure.title.c_str(),
                    FormatValue(figure.subject, figure.unit).c_str(),
                    FormatValue(figure.baseline, figure.unit).c_str(),
                    FormatRatio(figure.ratio).c_str(), figure.target.c_str(), verdict.c_str());
    }
    return allPassed;
}

nlohmann::json ToJson(const std::vector<FigureResult>& figures) {
    nlohmann::json list = nlohmann::json::array();
    for (const FigureResult& figure : figures) {
        nlohmann::json entry = {
            {"id", figure.id},
            {"title", figure.title},
            {"unit", figure.unit},
            {"target", figure.target},
            {"measured", figure.measured},
            {"subject", {{"name", figure.subjectName}}},
            {"baseline", {{"name", figure.baselineName}}},
        };
        if (figure.measured) {
            entry["subject"]["value"] = figure.subject;
            entry["baseline"]["value"] = figure.baseline;
            entry["ratio"] = figure.ratio;
        }
        entry["passed"] = figure.passed ? nlohmann::json(*figure.passed) : nlohmann::json(nullptr);
        list.push_back(std::move(entry));
    }
    return list;
}

}  // namespace bench
