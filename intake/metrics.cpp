/*
 * Keeps running totals in atomics and renders them on demand. The counting calls take no lock, so
 * they can run on several threads while a page is being made. A save's time goes into one bucket
 * and into a microsecond total; the running sums that Prometheus expects are made only in
 * PrometheusText. Counters gives a shorter list for people, without save times and responses by
 * status.
 */
#include "metrics.h"

#include <cstdio>

namespace tavlek::intake {
namespace {

// Indexed by SaveResult's value, as are kResultLabels and m_Saves: the order must stay that of the
// enum, or counts appear under another outcome's name.
constexpr std::array<const char*, kSaveResultCount> kResultNames{
    "stored", "replayed", "refused", "busy", "unavailable", "unknown", "failed"};
constexpr std::array<const char*, kSaveResultCount> kResultLabels{
    "Batches stored",
    "Batches sent again (nothing stored)",
    "Batches refused",
    "Batches turned away busy",
    "Database not reachable",
    "Outcome unknown",
    "Saves failed"};

std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

}  // namespace

void Metrics::CountSave(SaveResult result) {
    ++m_Saves[static_cast<std::size_t>(result)];
}

void Metrics::TimeSave(std::chrono::steady_clock::duration took) {
    const double seconds = std::chrono::duration<double>(took).count();
    std::size_t bucket = 0;
    // Finds the first bound not below the time; a time equal to a bound belongs to it, as le means
    // at most. 3 ms passes 0.0005, 0.001 and 0.0025 and lands in bucket 3 (0.005); 6 s passes all
    // 12 and lands in bucket 12, the one for +Inf.
    while (bucket < kSaveSecondsBounds.size() && seconds > kSaveSecondsBounds[bucket]) {
        ++bucket;
    }
    ++m_SaveBuckets[bucket];
    // Whole microseconds, so that the sum is an integer atomic; the fraction of a microsecond is
    // dropped.
    m_SaveMicroseconds += static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(took).count());
}

void Metrics::CountBodyBytes(std::size_t bytes) {
    m_BodyBytes += bytes;
}

void Metrics::CountResponse(int status) {
    // The status is the array index, so one outside 0 to 599 is left uncounted rather than written
    // past the end.
    if (status >= 0 && status < kStatusCount) {
        ++m_Responses[static_cast<std::size_t>(status)];
    }
}

void Metrics::SetQueueDepth(std::size_t depth) {
    m_QueueDepth = depth;
}

void Metrics::SetDatabaseUp(bool up) {
    m_DatabaseUp = up;
}

std::string Metrics::PrometheusText() const {
    std::string out;
    out +=
        "# HELP tavlek_intake_saves_total Batches handed to the server, by what became of them.\n";
    out += "# TYPE tavlek_intake_saves_total counter\n";
    for (std::size_t i = 0; i < kSaveResultCount; ++i) {
        out += std::string("tavlek_intake_saves_total{outcome=\"") + kResultNames[i] + "\"} " +
               std::to_string(m_Saves[i].load()) + "\n";
    }
    out += "# HELP tavlek_intake_save_seconds Time the writer took for each save.\n";
    out += "# TYPE tavlek_intake_save_seconds histogram\n";
    std::uint64_t cumulative = 0;
    // One turn more than there are bounds, for the +Inf bucket. Buckets holding 2, 0 and 3 are put
    // out as 2, 2 and 5.
    for (std::size_t i = 0; i <= kSaveSecondsBounds.size(); ++i) {
        cumulative += m_SaveBuckets[i].load();
        const std::string bound =
            i < kSaveSecondsBounds.size() ? Number(kSaveSecondsBounds[i]) : "+Inf";
        out += "tavlek_intake_save_seconds_bucket{le=\"" + bound + "\"} " +
               std::to_string(cumulative) + "\n";
    }
    out += "tavlek_intake_save_seconds_sum " +
           Number(static_cast<double>(m_SaveMicroseconds.load()) / 1e6) + "\n";
    // After the loop cumulative is the sum of the buckets, so the count equals the +Inf bucket
    // even when saves are timed while the text is made.
    out += "tavlek_intake_save_seconds_count " + std::to_string(cumulative) + "\n";
    out += "# HELP tavlek_intake_queue_depth Saves waiting for the writer.\n";
    out += "# TYPE tavlek_intake_queue_depth gauge\n";
    out += "tavlek_intake_queue_depth " + std::to_string(m_QueueDepth.load()) + "\n";
    out += "# HELP tavlek_intake_database_up Whether the database is open and answered last.\n";
    out += "# TYPE tavlek_intake_database_up gauge\n";
    out += std::string("tavlek_intake_database_up ") + (m_DatabaseUp.load() ? "1" : "0") + "\n";
    out += "# HELP tavlek_intake_received_bytes_total Bytes of request bodies received.\n";
    out += "# TYPE tavlek_intake_received_bytes_total counter\n";
    out += "tavlek_intake_received_bytes_total " + std::to_string(m_BodyBytes.load()) + "\n";
    out += "# HELP tavlek_intake_responses_total Responses sent, by status.\n";
    out += "# TYPE tavlek_intake_responses_total counter\n";
    for (int status = 0; status < kStatusCount; ++status) {
        if (const std::uint64_t count = m_Responses[static_cast<std::size_t>(status)].load();
            count != 0) {
            out += "tavlek_intake_responses_total{status=\"" + std::to_string(status) + "\"} " +
                   std::to_string(count) + "\n";
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> Metrics::Counters() const {
    std::vector<std::pair<std::string, std::string>> counters;
    for (std::size_t i = 0; i < kSaveResultCount; ++i) {
        counters.emplace_back(kResultLabels[i], std::to_string(m_Saves[i].load()));
    }
    counters.emplace_back("Saves waiting", std::to_string(m_QueueDepth.load()));
    counters.emplace_back("Database", m_DatabaseUp.load() ? "open" : "not reachable");
    counters.emplace_back("Bytes received", std::to_string(m_BodyBytes.load()));
    return counters;
}

}  // namespace tavlek::intake
