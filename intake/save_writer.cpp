/*
 * Runs saves one at a time on a single thread that owns the database facade. Save queues a job and
 * blocks until that thread answers it, or refuses at once when the writer is stopping, the
 * database is down or the queue is full. Run opens the database, takes jobs in order and probes
 * when idle; a lost database sends it back to opening, with growing pauses. m_Mutex guards the
 * queue and the state that callers see, and is not held during database calls. Stop lets queued
 * jobs finish if the database is open; otherwise they are refused.
 */
#include "save_writer.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <future>
#include <string_view>
#include <utility>

#include "log_line.h"
#include "reading_error.h"
#include "tavlek/engine.h"
#include "tavlek/error.h"
#include "tavlek/text.h"

namespace tavlek::intake {
namespace {

using TavlekDBLink::Tavlek;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kFirstBackoff{100};
constexpr std::chrono::milliseconds kLongestBackoff{5000};
// How long the writer may sit idle before it asks the database whether it
// still answers.
constexpr std::chrono::seconds kProbeInterval{1};

// Where the facade's own lines begin, after the logger's stamp.
constexpr std::u16string_view kFacadeLine = u"Tavlek: ";
constexpr std::u16string_view kStatusMark = u"(res = ";

// Rounds up, and gives at least 1, so that a caller is not told to retry too early: 100 ms gives
// 1, 3200 ms gives 4 and 5000 ms gives 5.
int WholeSeconds(std::chrono::milliseconds time) {
    return static_cast<int>(
        std::max<std::chrono::milliseconds::rep>(1, (time.count() + 999) / 1000));
}

}  // namespace

// Lives on the stack of the thread that called Save and only refers to that caller's batch and id.
// This holds because Save does not return before the answer is set; a queued job must therefore be
// answered exactly once and not touched afterwards.
struct SaveWriter::Job {
    const batchfile::Batch& batch;
    const std::string& batchId;
    std::promise<SaveAnswer> answer;
};

// Keeps the first failure line that the writer's thread logs during a save.
class SaveWriter::FailureLine : public Logging::ILogWriter {
  public:
    void WriteToLog(const std::u16string& msg) override {
        // Lines may be logged on other threads too. m_Writer is atomic for this test; the other
        // fields are used only on the writer's thread and need no lock. A line already kept is not
        // replaced, so the first failure is the one reported.
        if (std::this_thread::get_id() != m_Writer.load() || !m_Line.empty()) {
            return;
        }
        const std::size_t begin = msg.find(kFacadeLine);
        if (begin == std::u16string::npos) {
            return;
        }
        m_Line = text::Utf16ToUtf8(std::u16string_view(msg).substr(begin));
        const std::size_t mark = msg.find(kStatusMark, begin);
        // Reads the number after the mark by hand: "(res = -14)" gives -14. A line without the
        // mark leaves the status at 0.
        if (mark != std::u16string::npos) {
            std::int32_t status = 0;
            bool negative = false;
            std::size_t at = mark + kStatusMark.size();
            if (at < msg.size() && msg[at] == u'-') {
                negative = true;
                ++at;
            }
            for (; at < msg.size() && msg[at] >= u'0' && msg[at] <= u'9'; ++at) {
                status = status * 10 + (msg[at] - u'0');
            }
            m_Status = negative ? -status : status;
        }
    }

    // Called on the writer's thread only, as WriteToLog keeps only its lines.
    void Begin() {
        m_Writer = std::this_thread::get_id();
        m_Line.clear();
        m_Status = 0;
    }
    const std::string& line() const { return m_Line; }
    std::int32_t status() const { return m_Status; }

  private:
    std::atomic<std::thread::id> m_Writer;
    std::string m_Line;
    std::int32_t m_Status = 0;
};

SaveWriter::SaveWriter(std::string databaseDirectory, Logging::Logger& logger,
                       std::size_t queueCapacity, Metrics& metrics)
    : m_Directory(std::move(databaseDirectory)),
      m_Logger(logger),
      m_Capacity(queueCapacity),
      m_Metrics(metrics),
      m_FailureLine(std::make_shared<FailureLine>()),
      m_Backoff(kFirstBackoff) {
    // The failure writer is attached before the thread starts, and the thread starts last, because
    // Run uses the other members at once.
    m_Logger.AddLogWriter(m_FailureLine, Logging::Logger::LogLevelError);
    m_Thread = std::thread(&SaveWriter::Run, this);
}

SaveWriter::~SaveWriter() {
    Stop();
}

void SaveWriter::Stop() {
    {
        const std::lock_guard lock(m_Mutex);
        m_Stopping = true;
    }
    m_Changed.notify_all();
    // False after the first Stop, so the destructor may call Stop again.
    if (m_Thread.joinable()) {
        m_Thread.join();
    }
}

SaveAnswer SaveWriter::Save(const batchfile::Batch& batch, const std::string& batchId) {
    Job job{batch, batchId, {}};
    // Taken before the job is queued, because the writer may answer it as soon as the lock is
    // released.
    std::future<SaveAnswer> answer = job.answer.get_future();
    {
        const std::lock_guard lock(m_Mutex);
        SaveAnswer refusal;
        if (m_Stopping) {
            refusal.result = SaveResult::kUnavailable;
            refusal.reason = "the server is stopping";
        } else if (!m_Up) {
            // Refused at once rather than queued, so callers do not block while the database is
            // being opened again. The advised wait is the current backoff in whole seconds.
            refusal.result = SaveResult::kUnavailable;
            refusal.reason = m_Down;
            refusal.retryAfterSeconds = WholeSeconds(m_Backoff);
        } else if (m_Queue.size() >= m_Capacity) {
            refusal.result = SaveResult::kBusy;
            refusal.reason = "the save queue is full (" + std::to_string(m_Capacity) +
                             " batches waiting for the writer)";
        } else {
            m_Queue.push_back(&job);
            m_Metrics.SetQueueDepth(m_Queue.size());
            // Serves here only as the mark for "queued"; the real result comes from the writer
            // through the future.
            refusal.result = SaveResult::kStored;  // queued: no refusal
        }
        if (refusal.result != SaveResult::kStored) {
            m_Metrics.CountSave(refusal.result);
            return refusal;
        }
    }
    m_Changed.notify_all();
    return answer.get();
}

SaveWriter::Health SaveWriter::health() const {
    const std::lock_guard lock(m_Mutex);
    // m_Down keeps its last text after the database is back, so it is given only while the
    // database is down.
    return Health{m_Up, m_Up ? "" : m_Down};
}

void SaveWriter::Run() {
    // Held for the thread's whole life: other code that takes this mutex waits until the writer
    // has stopped.
    const std::lock_guard facade(Tavlek::Mutex);
    m_FailureLine->Begin();
    Tavlek::SetLogger(&m_Logger);
    bool open = false;
    for (;;) {
        if (!open) {
            // Called without m_Mutex, as Open takes it itself to store its reason and opening may
            // take long.
            open = Open();
            std::unique_lock lock(m_Mutex);
            m_Up = open;
            m_Metrics.SetDatabaseUp(open);
            if (!open) {
                // Jobs may have been queued before the loss was noticed; they are answered now
                // instead of waiting through the backoff.
                RefuseQueued();
                if (m_Stopping) {
                    break;
                }
                // Only a stop ends this wait early. The pauses run 100, 200, 400, 800, 1600 and
                // 3200 ms, then stay at 5000 ms until an open succeeds.
                m_Changed.wait_for(lock, m_Backoff, [this] { return m_Stopping; });
                m_Backoff = std::min(2 * m_Backoff, kLongestBackoff);
                continue;
            }
            m_Backoff = kFirstBackoff;
        }
        Job* job = nullptr;
        {
            std::unique_lock lock(m_Mutex);
            const bool woken = m_Changed.wait_for(
                lock, kProbeInterval, [this] { return m_Stopping || !m_Queue.empty(); });
            // The queue is tested before m_Stopping, so that a stop still runs the jobs already
            // queued while the database is open.
            if (m_Queue.empty()) {
                if (m_Stopping) {
                    break;
                }
                if (!woken) {
                    // Released first, because Probe may call Lose, which locks m_Mutex again, and
                    // because callers should not wait on a database call.
                    lock.unlock();
                    Probe();
                    open = m_Up;
                }
                continue;
            }
            job = m_Queue.front();
            m_Queue.pop_front();
            m_Metrics.SetQueueDepth(m_Queue.size());
        }
        RunSave(*job);
        const std::lock_guard lock(m_Mutex);
        // RunSave may have lost the database, or lost it and opened it again; m_Up tells which.
        // When it is false the next turn opens at once, before any pause.
        open = m_Up;
    }
    Tavlek::CloseDB();
    Tavlek::SetLogger(nullptr);
    m_Metrics.SetDatabaseUp(false);
}

bool SaveWriter::Open() {
    // Open is also the way to reopen, so what is left of an earlier connection is closed first. It
    // changes m_Down but not m_Up: the caller publishes the result.
    Tavlek::CloseDB();
    std::string reason;
    try {
        const std::int32_t status = Tavlek::OpenDB(text::Utf8ToUtf16(m_Directory));
        if (status == S_OKAY) {
            // Kept as the value that Probe compares with later.
            m_Version = Tavlek::GetDBVersjon();
            LogLine(m_Logger, "the database " + m_Directory + " is open",
                    Logging::Logger::LogLevelNotice);
            return true;
        }
        reason = reading::StatusReason(status, Tavlek::LastFailureText());
    } catch (const std::exception& error) {
        // The exception may have come after OpenDB succeeded, so the database is closed here too.
        Tavlek::CloseDB();
        reason = error.what();
    }
    const std::lock_guard lock(m_Mutex);
    m_Down = "cannot open the database " + m_Directory + ": " + reason;
    LogLine(m_Logger, m_Down + "; trying again in " + std::to_string(m_Backoff.count()) + " ms",
            Logging::Logger::LogLevelError);
    return false;
}

void SaveWriter::Probe() {
    // A database on a server that stopped answering reads no version. A
    // database whose versjon is 0 cannot be told apart so; a lost one is
    // then found by the next save.
    if (m_Version != 0 && Tavlek::GetDBVersjon() != m_Version) {
        const std::string lost = "the database " + m_Directory + " stopped answering";
        LogLine(m_Logger, lost + "; opening it again", Logging::Logger::LogLevelError);
        Lose(lost);
    }
}

// Takes m_Mutex, so it must not be called with it held. It only marks the loss; Run sees m_Up
// false and does the opening.
void SaveWriter::Lose(const std::string& reason) {
    Tavlek::CloseDB();
    const std::lock_guard lock(m_Mutex);
    m_Up = false;
    m_Down = reason + "; it is being opened again";
    m_Metrics.SetDatabaseUp(false);
}

// The caller holds m_Mutex. Setting an answer lets that Save return and ends its Job, so the queue
// must be emptied before the lock is released.
void SaveWriter::RefuseQueued() {
    for (Job* job : m_Queue) {
        SaveAnswer answer;
        answer.result = SaveResult::kUnavailable;
        answer.reason = m_Down;
        answer.retryAfterSeconds = WholeSeconds(m_Backoff);
        m_Metrics.CountSave(answer.result);
        job->answer.set_value(std::move(answer));
    }
    m_Queue.clear();
    m_Metrics.SetQueueDepth(0);
}

// Makes one attempt and turns every standard exception into an answer. It leaves opening again and
// trying again to RunSave.
SaveAnswer SaveWriter::SaveOnce(const Job& job) {
    // Clears what an earlier save left, or its line would be kept as the first failure of this
    // one.
    m_FailureLine->Begin();
    SaveAnswer answer;
    try {
        if (job.batchId.empty()) {
            Tavlek::SaveToDb(job.batch.orders, job.batch.import);
            // Stored as the import's fields keep them: their low 16 bits.
            answer.outcome.IdKode = static_cast<std::int16_t>(job.batch.import.IdKode);
            answer.outcome.Type = static_cast<std::int16_t>(job.batch.import.Type);
        } else {
            answer.outcome = Tavlek::SaveToDb(job.batch.orders, job.batch.import, job.batchId);
            answer.hasLopenr = true;
        }
        answer.result = answer.outcome.AlreadyStored ? SaveResult::kReplayed : SaveResult::kStored;
    } catch (const TavlekDBLink::TavlekDbLinkSaveException&) {
        // The status is taken from the line that the facade logged during this save, as
        // FailureLine parsed it.
        answer.status = m_FailureLine->status();
        answer.reason = m_FailureLine->line();
        answer.cause = Tavlek::LastFailureText();
        // The choice decides what RunSave does next: kUnavailable and kUnknown make it open the
        // database again, while kBusy and kFailed are answered as they are.
        switch (answer.status) {
            case S_TIMEOUT:
                answer.result = SaveResult::kBusy;
                break;
            case S_UNKNOWN:
                answer.result = SaveResult::kUnknown;
                break;
            case S_STORAGE:
            case S_NOFILE:
            case S_USERIDHELD:
            case S_DBNOTOPEN:
                answer.result = SaveResult::kUnavailable;
                break;
            default:
                answer.result = SaveResult::kFailed;
        }
    } catch (const ArgumentError& error) {
        // The library refuses what the batch holds (a null text): so would
        // any retry.
        answer.result = SaveResult::kRefused;
        answer.reason = error.what();
    } catch (const NullReferenceError& error) {
        answer.result = SaveResult::kRefused;
        answer.reason = error.what();
    } catch (const std::exception& error) {
        answer.result = SaveResult::kFailed;
        answer.reason = m_FailureLine->line().empty() ? error.what() : m_FailureLine->line();
    }
    return answer;
}

void SaveWriter::RunSave(Job& job) {
    const Clock::time_point started = Clock::now();
    SaveAnswer answer = SaveOnce(job);
    // A status that a lost connection gives (and a storage failure too):
    // the database is opened again at once. Where that fails, the database
    // is not reachable. Where it opens, the save is made once more on it:
    // nothing of the first is stored, or, for an outcome not known, the
    // batch's id tells. Its answer is then the outcome, but that a first
    // outcome not known stays so unless the second save finds the batch
    // (stored now, or stored already): a second that fails before it asks
    // about the id says nothing of the first.
    const SaveResult first = answer.result;
    // Without an id, a batch whose first outcome is unknown could be stored twice, so it is not
    // sent again and its answer stays unknown.
    const bool retrySafe = first == SaveResult::kUnavailable ||
                           (first == SaveResult::kUnknown && !job.batchId.empty());
    if (first == SaveResult::kUnavailable || first == SaveResult::kUnknown) {
        const std::string lost =
            "a save failed with " + reading::StatusReason(answer.status, answer.cause);
        LogLine(m_Logger, lost + "; opening the database again", Logging::Logger::LogLevelError);
        if (!Open()) {
            // Open has stored the reason, but m_Up still says true; without this, new saves would
            // be queued for a closed database.
            const std::lock_guard lock(m_Mutex);
            m_Up = false;  // for the reason that Open kept
            m_Metrics.SetDatabaseUp(false);
            answer.retryAfterSeconds = WholeSeconds(m_Backoff);
        } else if (retrySafe) {
            SaveAnswer again = SaveOnce(job);
            // The new connection was lost as well. Lose makes Run open the database again before
            // the next job.
            if (again.result == SaveResult::kUnknown) {
                Lose(lost);
            }
            // If the first outcome is unknown and the second is kBusy, the answer stays kUnknown
            // with both reasons. If the second is kReplayed, the first did commit, and kReplayed
            // is the answer.
            if (first == SaveResult::kUnknown && again.result != SaveResult::kStored &&
                again.result != SaveResult::kReplayed) {
                answer.reason += "; made once more: " + again.reason;
                answer.retryAfterSeconds = again.retryAfterSeconds;
            } else {
                answer = std::move(again);
                if (answer.result == SaveResult::kUnavailable) {
                    answer.result = SaveResult::kFailed;  // not the connection, which is new
                }
            }
        }
    }
    // One time and one count for each job, however many attempts it took; the time includes
    // opening again. Saves refused before they reach the writer are counted but not timed.
    m_Metrics.TimeSave(Clock::now() - started);
    m_Metrics.CountSave(answer.result);
    // Last, because the waiting Save may return at once and end the job.
    job.answer.set_value(std::move(answer));
}

}  // namespace tavlek::intake
