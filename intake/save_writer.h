// The one writer of an intake server. The library's facade is one task per
// process, so a single thread owns it: it opens the database once (OpenDB),
// takes the saves that request threads hand it through a bounded queue, one
// at a time, and gives each its answer. When the database is lost (OpenDB
// fails, a save fails in a way that shows the connection gone, or an idle
// probe of the database finds no answer), the writer closes it and opens it
// again with back-off, 0.1 s doubling to 5 s; meanwhile every save is
// answered at once as unavailable, nothing stored. A save that failed as a
// lost connection does, on a database that then opens again at once, is
// made once more there (see RunSave).
//
// A failed save's engine status is told by the facade only in its failure
// line in the log, "... (res = N).": the writer registers a log writer that
// keeps the failure line its own thread writes during a save.
//
// Thread-safe: Save and health may be called from any thread at once. The
// writer holds Tavlek::Mutex for as long as it runs; nothing else in the
// process may call the facade meanwhile.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "batch_reader.h"
#include "metrics.h"
#include "tavlek/dblink.h"
#include "tavlek/logging.h"

namespace tavlek::intake {

// What a save handed to the writer came to.
struct SaveAnswer {
    SaveResult result = SaveResult::kFailed;
    // Stored or replayed: the import the batch is stored under. For a batch
    // without an id the running number is not known (hasLopenr false).
    TavlekDBLink::SaveOutcome outcome;
    bool hasLopenr = false;
    // Otherwise: what a person reads, without secrets. For a failed save the
    // library's failure line, and the engine's words for its cause
    // (Tavlek::LastFailureText()); the engine status, 0 when none is known.
    std::string reason;
    std::string cause;
    std::int32_t status = 0;
    // For busy and unavailable: when to try again, in whole seconds.
    int retryAfterSeconds = 1;
};

class SaveWriter {
  public:
    // Registers its log writer with logger (which must outlive the writer,
    // and have no other call running meanwhile) and starts the thread, which
    // opens the database in databaseDirectory. queueCapacity saves may wait.
    SaveWriter(std::string databaseDirectory, Logging::Logger& logger, std::size_t queueCapacity,
               Metrics& metrics);
    // Stop, when it has not been called.
    ~SaveWriter();
    SaveWriter(const SaveWriter&) = delete;
    SaveWriter& operator=(const SaveWriter&) = delete;

    // Hands the batch to the writer and waits for its answer. batchId empty:
    // the batch has none. The batch must not change until this returns.
    // At once, nothing stored: busy when the queue is full, unavailable
    // while the database is being opened again or the writer stops.
    SaveAnswer Save(const batchfile::Batch& batch, const std::string& batchId);

    struct Health {
        bool up = false;
        std::string reason;  // why not, when not up
    };
    // Whether the database is open and answered the last save or probe.
    Health health() const;

    // Refuses new saves, runs those queued to their end and answers them,
    // then closes the database and ends the thread.
    void Stop();

  private:
    struct Job;
    class FailureLine;

    void Run();
    // Opens the database anew; false, with the reason kept, when it cannot.
    bool Open();
    // Runs a save on the facade, once more on the database opened again
    // where its connection may be lost, and answers it.
    void RunSave(Job& job);
    // One save on the facade.
    SaveAnswer SaveOnce(const Job& job);
    // Marks the database lost: closed, to be opened again.
    void Lose(const std::string& reason);
    // Answers every queued save unavailable. Called with m_Mutex held.
    void RefuseQueued();
    // Whether the database still answers, asked when it has been idle a while.
    void Probe();

    const std::string m_Directory;
    Logging::Logger& m_Logger;
    const std::size_t m_Capacity;
    Metrics& m_Metrics;
    std::shared_ptr<FailureLine> m_FailureLine;

    mutable std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::deque<Job*> m_Queue;
    bool m_Stopping = false;
    bool m_Up = false;
    std::string m_Down = "the database is being opened";
    std::chrono::milliseconds m_Backoff;
    std::int32_t m_Version = 0;  // basidata's versjon when the database opened
    std::thread m_Thread;
};

}  // namespace tavlek::intake
