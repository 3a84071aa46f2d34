// The I/O-error sweep: a whole session (OpenDB, SaveToDb of two batches of
// several orders with customers and lines, each under its batch id,
// GetDBVersjon, CloseDB) on a database that holds earlier batches, with its
// Nth disk operation failing, for N = 1, 2, ... until a session runs without
// reaching N. The operation fails once, or it and every later one fails (a
// disk that stays broken or full). After each session, with the faults off:
// a save that returned is stored whole, a save that raised or never ran
// (OpenDB gave a status) left nothing, every earlier batch is whole,
// `tavlek check` says ok. Then, as a host does, every batch whose save raised
// or never ran is sent again under its id until its save returns, and one
// more batch is saved: afterwards every batch is stored exactly once, under
// its id. Every session starts from a copy of one database that holds
// earlier batches, so that every session makes the same operations.
//
// One outcome is left open by the disk itself: a commit whose sync fails
// while every later sync fails too has written the whole batch, which may
// then be found stored whole though the save raised; never in part. Its
// retry must then find it stored and store nothing.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fault_vfs.h"
#include "sweep_support.h"
#include "tavlek/database_directory.h"
#include "tavlek/dblink.h"
#include "tavlek/text.h"
#include "temp_dir.h"

namespace fault {
namespace {

using namespace TavlekDBLink;
using reliability::BatchName;
using reliability::MakeBatch;
using tavlek::testing::TempDir;

using Mode = FaultPlan::Mode;

constexpr std::int16_t kVersion = 5;
// Failed points described in full; the figures count them all.
constexpr int kReportedPoints = 10;

// The last line the facade logged, for the messages of a failed point.
class LastLine : public Logging::ILogWriter {
  public:
    void WriteToLog(const std::u16string& msg) override { line = tavlek::text::Utf16ToUtf8(msg); }
    std::string line;
};

struct Variant {
    const char* name;
    FaultPlan plan;
    int orders;  // of the faulted batch; 0: four
    bool inShortSweep;
};

void PrintTo(const Variant& variant, std::ostream* out) {
    *out << variant.name;
}

struct Figures {
    std::uint64_t points = 0;
    int returned = 0, raised = 0, notRun = 0, lost = 0, partial = 0, raisedButStored = 0,
        storedTwice = 0;
    RetryFigures retries;
};

class IoErrorSweep : public ::testing::TestWithParam<Variant> {
  protected:
    void SetUp() override {
        m_Logger.AddLogWriter(m_Log, Logging::Logger::LogLevelDebug);
        Tavlek::SetLogger(&m_Logger);
    }
    void TearDown() override { Tavlek::SetLogger(nullptr); }

    Logging::Logger m_Logger;
    std::shared_ptr<LastLine> m_Log = std::make_shared<LastLine>();
};

enum class Outcome { kReturned, kRaised, kNotRun };

struct SaveResult {
    Outcome outcome = Outcome::kNotRun;
    bool afterFault = false;     // the fault had struck before this save began
    bool alreadyStored = false;  // the save returned finding its new batch stored
};

const char* Describe(Outcome outcome) {
    return outcome == Outcome::kReturned ? "returned"
           : outcome == Outcome::kRaised ? "raised"
                                         : "did not run (OpenDB refused)";
}

// OpenDB, two saves, GetDBVersjon, CloseDB: what became of each save. The
// second save shows that the session goes on soundly after a failure, as a
// server that keeps its database open does.
std::vector<SaveResult> FaultedSession(const std::filesystem::path& dir,
                                       const std::vector<BatchId>& ids, const FaultVfs& vfs) {
    std::vector<SaveResult> outcomes(ids.size());
    if (Tavlek::OpenDB(tavlek::text::Utf8ToUtf16(dir.string())) != 0) {
        return outcomes;
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto batch = MakeBatch(ids[i]);
        outcomes[i].afterFault = vfs.FaultsHit() > 0;
        try {
            outcomes[i].alreadyStored =
                Tavlek::SaveToDb(batch.orders, batch.import, BatchName(ids[i])).AlreadyStored;
            outcomes[i].outcome = Outcome::kReturned;
        } catch (const TavlekDbLinkSaveException&) {
            outcomes[i].outcome = Outcome::kRaised;
        }
    }
    const std::int32_t version = Tavlek::GetDBVersjon();
    EXPECT_TRUE(version == kVersion || version == 0) << version;
    EXPECT_EQ(Tavlek::CloseDB(), 0);
    return outcomes;
}

TEST_P(IoErrorSweep, EveryFailedOperationLeavesTheBatchWholeOrAbsent) {
    const Variant& variant = GetParam();
    if (!variant.inShortSweep && !FullSweep()) {
        GTEST_SKIP() << "runs with TAVLEK_FAULT_FULL=1 (make stress)";
    }
    FaultVfs& vfs = FaultVfs::Install();
    TempDir temp;
    const auto origin = temp.path() / "origin";
    tavlek::CreateDatabaseDirectory(origin, {.dbVersion = kVersion});
    std::set<BatchId> earlier;
    for (int number = 0; number < 3; ++number) {
        ASSERT_EQ(SaveWhole(origin, {0, number}), "");
        earlier.insert({0, number});
    }

    Figures figures;
    const auto started = std::chrono::steady_clock::now();
    int failedPoints = 0;
    for (std::uint64_t n = 1;; ++n) {
        const int run = static_cast<int>(n);
        const std::vector<BatchId> ids{{run, 3, variant.orders}, {run, 2, variant.orders}};
        const auto dir = temp.path() / ("point" + std::to_string(n));
        std::filesystem::copy(origin, dir, std::filesystem::copy_options::recursive);
        std::set<BatchId> stored = earlier;
        std::vector<BatchId> cutOff;
        FaultPlan plan = variant.plan;
        plan.at = n;
        vfs.Arm(plan);
        const std::vector<SaveResult> results = FaultedSession(dir, ids, vfs);
        const std::string lastLine = m_Log->line;
        const bool hit = vfs.FaultsHit() > 0;
        const Op op = vfs.FirstFault();
        vfs.Disarm();

        ++figures.points;
        std::string what;
        std::string problems;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const Outcome outcome = results[i].outcome;
            what += (i == 0 ? "" : ", ") + BatchName(ids[i]) + " " + Describe(outcome);
            (outcome == Outcome::kReturned ? figures.returned
             : outcome == Outcome::kRaised ? figures.raised
                                           : figures.notRun)++;
            if (outcome == Outcome::kReturned) {
                stored.insert(ids[i]);
            } else {
                cutOff.push_back(ids[i]);
            }
            if (results[i].alreadyStored) {
                problems +=
                    "\n  " + BatchName(ids[i]) + " was found stored already at its first save";
            }
            // A fault that struck once must not outlast itself: a later
            // save of the session meets a sound disk and must succeed.
            if (plan.mode == Mode::kOnce && results[i].afterFault && outcome == Outcome::kRaised) {
                problems += "\n  " + BatchName(ids[i]) + " raised after the fault had passed";
            }
        }
        // A commit whose sync failed has written the whole batch to the
        // WAL; while every later sync fails too, nothing can make those
        // writes durable or take them back, so the batch may turn up stored
        // whole. The save raised, as it must: it cannot know. Its retry
        // below settles it.
        std::optional<BatchId> unknown;
        if (plan.mode == Mode::kFromOn && op == Op::kSync) {
            for (std::size_t i = 0; i < ids.size() && !unknown; ++i) {
                if (results[i].outcome == Outcome::kRaised) {
                    unknown = ids[i];
                }
            }
        }
        // Whole or absent, before anything is sent again.
        const StoredVerdict verdict = CheckStored(dir, stored, unknown);
        figures.lost += verdict.lost;
        figures.partial += verdict.partial;
        figures.raisedButStored += verdict.maybeStored ? 1 : 0;
        for (const std::string& problem : verdict.problems) {
            problems += "\n  " + problem;
        }
        // The host's answer to a save that raised: the same batch again,
        // under its id, once the disk is sound. A batch found stored above
        // must come back stored already, any other be stored now.
        for (const std::string& problem :
             RetryCutOff(dir, cutOff, verdict.found, &figures.retries)) {
            problems += "\n  " + problem;
        }
        if (std::string next = SaveWhole(dir, {run, 1}); !next.empty()) {
            problems += "\n  the save after the retries: " + next;
        }
        std::set<BatchId> all = earlier;
        all.insert(ids.begin(), ids.end());
        all.insert({run, 1});
        const StoredOnceVerdict once = CheckStoredOnce(dir, all);
        figures.storedTwice += once.storedTwice;
        for (const std::string& problem : once.problems) {
            problems += "\n  after the retries: " + problem;
        }
        if (!problems.empty() && ++failedPoints <= kReportedPoints) {
            ADD_FAILURE() << variant.name << ": " << OpName(op) << " at operation " << n << ": "
                          << what << " (last log line of the session: " << lastLine
                          << "):" << problems;
        }
        std::filesystem::remove_all(dir);
        if (!hit) {
            break;
        }
    }
    PrintSweepFigures(
        started,
        "%s: fault points %llu, saves returned %d, raised %d, not run (OpenDB refused) %d, "
        "batches lost %d, partial %d, raised after a failed sync and found stored whole %d; "
        "retried under their ids %d, of them already stored %d; batches stored twice %d; "
        "failed points %d",
        variant.name, static_cast<unsigned long long>(figures.points), figures.returned,
        figures.raised, figures.notRun, figures.lost, figures.partial, figures.raisedButStored,
        figures.retries.retried, figures.retries.alreadyStored, figures.storedTwice, failedPoints);
    EXPECT_EQ(failedPoints, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Variants, IoErrorSweep,
    ::testing::Values(
        Variant{"once", {.mode = Mode::kOnce}, 0, true},
        Variant{"from then on, disk full", {.mode = Mode::kFromOn, .diskFull = true}, 0, true},
        Variant{"syncs from then on", {.mode = Mode::kFromOn, .syncsOnly = true}, 0, true},
        Variant{"syncs once", {.mode = Mode::kOnce, .syncsOnly = true}, 0, true},
        Variant{"once, disk full", {.mode = Mode::kOnce, .diskFull = true}, 0, true},
        Variant{"from then on, I/O error", {.mode = Mode::kFromOn}, 0, true},
        Variant{"once, 60 orders", {.mode = Mode::kOnce}, 60, false},
        Variant{"from then on, 60 orders", {.mode = Mode::kFromOn, .diskFull = true}, 60, false}),
    [](const ::testing::TestParamInfo<Variant>& info) {
        std::string name;
        for (const char* c = info.param.name; *c != '\0'; ++c) {
            if (std::isalnum(static_cast<unsigned char>(*c))) {
                name += *c;
            }
        }
        return name;
    });

}  // namespace
}  // namespace fault
