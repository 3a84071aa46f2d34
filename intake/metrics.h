// The intake server's counts: saves by outcome, the time each save took, the
// depth of the save queue, the bytes of request bodies received and the
// responses by status. Put out in the Prometheus text format for GET
// /metrics, and as label/value pairs for a page that shows them.
//
// Thread-safe: every count is an atomic; a snapshot may mix counts taken a
// moment apart.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tavlek::intake {

// What became of one batch handed to the server.
enum class SaveResult : std::size_t {
    kStored,       // stored now
    kReplayed,     // its id was stored already: nothing stored
    kRefused,      // bad input: nothing stored
    kBusy,         // the queue was full or the database's lock not had in time: nothing stored
    kUnavailable,  // the database was not reachable: nothing stored
    kUnknown,      // the commit's answer was lost: stored or not
    kFailed,       // the save failed: nothing stored
};
inline constexpr std::size_t kSaveResultCount = 7;

class Metrics {
  public:
    // The upper bounds of the save-time histogram's buckets, in seconds.
    static constexpr std::array<double, 12> kSaveSecondsBounds{
        0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 5.0};

    void CountSave(SaveResult result);
    // A save that the writer ran, and how long it took.
    void TimeSave(std::chrono::steady_clock::duration took);
    void CountBodyBytes(std::size_t bytes);
    void CountResponse(int status);
    void SetQueueDepth(std::size_t depth);
    void SetDatabaseUp(bool up);

    // The Prometheus text exposition of every count.
    std::string PrometheusText() const;
    // A label and a value for each count a person looks at.
    std::vector<std::pair<std::string, std::string>> Counters() const;

  private:
    static constexpr int kStatusCount = 600;

    std::array<std::atomic<std::uint64_t>, kSaveResultCount> m_Saves{};
    std::array<std::atomic<std::uint64_t>, kSaveSecondsBounds.size() + 1> m_SaveBuckets{};
    std::atomic<std::uint64_t> m_SaveMicroseconds{0};
    std::atomic<std::uint64_t> m_BodyBytes{0};
    std::array<std::atomic<std::uint64_t>, kStatusCount> m_Responses{};
    std::atomic<std::size_t> m_QueueDepth{0};
    std::atomic<bool> m_DatabaseUp{false};
};

}  // namespace tavlek::intake
