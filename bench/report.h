// Collecting the runs of several rounds and turning them into figures: each
// figure is a subject measured against a baseline of the same run, with the
// ratio's median over the rounds and a pass or fail against its target.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace bench {

// Shows every run on the console (the context once) and keeps each run's real
// time per iteration, in seconds, one entry per round.
class RoundCollector : public benchmark::ConsoleReporter {
  public:
    bool ReportContext(const Context& context) override;
    void ReportRuns(const std::vector<Run>& runs) override;

    // The per-round times of a benchmark; empty when it never ran.
    const std::vector<double>& Times(const std::string& name) const;

  private:
    bool m_ContextShown = false;
    std::map<std::string, std::vector<double>> m_Times;
};

// Per-call durations (seconds) that a benchmark records beside its own timing,
// pooled over all rounds, for medians and percentiles of single calls.
void AddSamples(const std::string& name, const std::vector<double>& seconds);
const std::vector<double>& Samples(const std::string& name);

// How a figure reads a benchmark.
enum class Statistic {
    PerIteration,  // mean time per iteration of each round; median over rounds
    SampleMedian,  // median of the pooled per-call samples
    SampleP99,     // 99th percentile of the pooled per-call samples
    SampleMax,     // largest of the pooled samples (a peak)
};

struct FigureSpec {
    std::string id;  // "1", "2 p99", ...
    std::string title;
    std::string subject;   // benchmark name
    std::string baseline;  // benchmark name
    Statistic statistic;
    std::optional<double> maxRatio;  // none: the figure is only reported
    std::string unit = "s";          // of both sides: "s" or "bytes"
    // Met when subject <= maxRatio * baseline + allowance (in the unit).
    double allowance = 0;
};

struct FigureResult {
    std::string id;
    std::string title;
    std::string subjectName;
    std::string baselineName;
    std::string unit;  // "s" or "bytes"
    double subject = 0;
    double baseline = 0;
    double ratio = 0;
    std::string target;          // as printed, e.g. "<= 1.25"
    std::optional<bool> passed;  // none: only reported, or not measured
    bool measured = false;
};

FigureResult Evaluate(const FigureSpec& spec, const RoundCollector& collector);

// Prints the table of figures; returns whether every target was met.
bool PrintFigures(const std::vector<FigureResult>& figures);
nlohmann::json ToJson(const std::vector<FigureResult>& figures);

}  // namespace bench
