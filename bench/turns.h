// Timing several sides of one figure in turns: every iteration runs each side
// once, starting one side later than the iteration before, so that a slow
// spell of the machine or of the disk falls on all sides alike.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

namespace bench {

// The seconds that action takes.
template <typename Action>
double SecondsOf(Action action) {
    const auto started = std::chrono::steady_clock::now();
    action();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// A side of RunInTurns that runs action and keeps each of its times in
// *times; action must outlive it.
template <typename Action>
std::function<double()> TimedSide(const Action& action, std::vector<double>* times) {
    return [&action, times] {
        const double seconds = SecondsOf(action);
        times->push_back(seconds);
        return seconds;
    };
}

// Each side runs its own work, keeps its own samples and returns the seconds
// it took; the iteration's time is their sum.
inline void RunInTurns(benchmark::State& state, const std::vector<std::function<double()>>& sides) {
    std::size_t first = 0;
    for (auto _ : state) {
        double seconds = 0;
        for (std::size_t k = 0; k < sides.size(); ++k) {
            seconds += sides[(first + k) % sides.size()]();
        }
        first = (first + 1) % sides.size();
        state.SetIterationTime(seconds);
    }
}

// For ->Apply on the registration of a figure whose iterations give their
// own time (RunInTurns, SetIterationTime): that time counts, in milliseconds.
inline void OwnTimeInMilliseconds(benchmark::internal::Benchmark* figure) {
    figure->UseManualTime()->Unit(benchmark::kMillisecond);
}

}  // namespace bench
