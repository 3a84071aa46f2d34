// Collecting the runs of several rounds and turning them into figures: each
// figure is a subject measured against a baseline of the same run, shown by
// its median and its minimum, with the ratio of the medians checked against
// the figure's target.
//
// Each benchmark file registers the figures it measures (RegisterFigures), so
// that a new file of benchmarks adds its rows to the table without touching
// the runner. Not thread-safe: benchmarks run one at a time.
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

// Values that a benchmark records beside its own timing (the seconds of one
// save, the bytes one save wrote), pooled over all rounds.
void AddSamples(const std::string& name, const std::vector<double>& values);
const std::vector<double>& Samples(const std::string& name);

// How a figure reads a benchmark.
enum class Statistic {
    PerIteration,  // mean time per iteration of each round, over the rounds
    SampleMedian,  // median of the pooled samples
    SampleP99,     // 99th percentile of the pooled samples
};

// What a figure's values are, for printing.
enum class Unit {
    Seconds,
    Bytes,
    Count,  // a plain number: fsyncs per save, bytes per record byte
};

struct FigureSpec {
    std::string id;  // "1", "2 p99", ...; the table is ordered by its number
    std::string title;
    std::string subject;   // sample or benchmark name
    std::string baseline;  // sample or benchmark name
    Statistic statistic;
    std::optional<double> maxRatio;  // none: the figure is only reported
    Unit unit = Unit::Seconds;
    // Met when subject <= maxRatio * baseline + allowance (in the unit).
    double allowance = 0;
};

// Adds figures to the table; returns true, for use in a static initialiser.
bool RegisterFigures(const std::vector<FigureSpec>& figures);
// Every registered figure, by the number of its id, then in registration order.
std::vector<FigureSpec> RegisteredFigures();

struct Reading {
    std::string name;
    double value = 0;  // by the figure's statistic
    double min = 0;
};

struct FigureResult {
    FigureSpec spec;
    Reading subject;
    Reading baseline;
    double ratio = 0;     // of the values: what the target is checked on
    double ratioMin = 0;  // of the minima
    std::string target;   // as printed, e.g. "<= 1.15"
    bool measured = false;
    std::optional<bool> passed;  // none: only reported
};

FigureResult Evaluate(const FigureSpec& spec, const RoundCollector& collector);

// Prints the table of figures; returns whether every target was met.
bool PrintFigures(const std::vector<FigureResult>& figures);
nlohmann::json ToJson(const std::vector<FigureResult>& figures);

}  // namespace bench
