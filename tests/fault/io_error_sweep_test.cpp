// The I/O-error sweep: a whole session (OpenDB, SaveToDb of a batch of
// several orders with customers and lines, GetDBVersjon, CloseDB) on a
// database that holds earlier batches, with its Nth disk operation failing,
// for N = 1, 2, ... until a session runs without reaching N. The operation
// fails once, or it and every later one fails (a disk that stays broken or
// full). After each session, with the faults off: a save that returned is
// stored whole, a save that raised or never ran (OpenDB gave a status) left
// nothing, every earlier batch is whole, `tavlek check` says ok, and the
// next save succeeds.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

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
using tavlek::test::TempDir;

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
    int returned = 0, raised = 0, openRefused = 0, lost = 0, partial = 0, raisedButStored = 0;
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

enum class Outcome { kReturned, kRaised, kOpenRefused };

Outcome FaultedSession(const std::filesystem::path& dir, BatchId id) {
    if (Tavlek::OpenDB(tavlek::text::Utf8ToUtf16(dir.string())) != 0) {
        return Outcome::kOpenRefused;
    }
    const auto batch = MakeBatch(id);
    Outcome outcome = Outcome::kReturned;
    try {
        Tavlek::SaveToDb(batch.orders, batch.import);
    } catch (const TavlekDbLinkSaveException&) {
        outcome = Outcome::kRaised;
    }
    const std::int32_t version = Tavlek::GetDBVersjon();
    EXPECT_TRUE(version == kVersion || version == 0) << version;
    EXPECT_EQ(Tavlek::CloseDB(), 0);
    return outcome;
}

TEST_P(IoErrorSweep, EveryFailedOperationLeavesTheBatchWholeOrAbsent) {
    const Variant& variant = GetParam();
    if (!variant.inShortSweep && !FullSweep()) {
        GTEST_SKIP() << "runs with TAVLEK_FAULT_FULL=1 (make stress)";
    }
    FaultVfs& vfs = FaultVfs::Install();
    TempDir temp;
    const auto dir = temp.path() / "db";
    tavlek::CreateDatabaseDirectory(dir, {.dbVersion = kVersion});
    std::set<BatchId> stored;
    for (int number = 0; number < 3; ++number) {
        ASSERT_EQ(SaveWhole(dir, {0, number}), "");
        stored.insert({0, number});
    }

    Figures figures;
    const auto started = std::chrono::steady_clock::now();
    int failedPoints = 0;
    for (std::uint64_t n = 1;; ++n) {
        const BatchId id{static_cast<int>(n), 3, variant.orders};
        FaultPlan plan = variant.plan;
        plan.at = n;
        vfs.Arm(plan);
        const Outcome outcome = FaultedSession(dir, id);
        const bool hit = vfs.FaultsHit() > 0;
        const Op op = vfs.FirstFault();
        vfs.Disarm();

        ++figures.points;
        const char* what = outcome == Outcome::kReturned ? "returned"
                           : outcome == Outcome::kRaised ? "raised"
                                                         : "OpenDB refused";
        (outcome == Outcome::kReturned ? figures.returned
         : outcome == Outcome::kRaised ? figures.raised
                                       : figures.openRefused)++;
        if (outcome == Outcome::kReturned) {
            stored.insert(id);
        }
        const StoredVerdict verdict = CheckStored(
            dir, stored, outcome == Outcome::kReturned ? std::nullopt : std::optional(id));
        figures.lost += verdict.lost;
        figures.partial += verdict.partial;
        std::string problems;
        for (const std::string& problem : verdict.problems) {
            problems += "\n  " + problem;
        }
        if (verdict.maybeStored) {
            ++figures.raisedButStored;
            problems += "\n  " + BatchName(id) + " is stored whole although the save " + what;
        }
        // The sweep goes on from what is stored.
        stored = verdict.found;
        if (!problems.empty() && ++failedPoints <= kReportedPoints) {
            ADD_FAILURE() << variant.name << ": " << OpName(op) << " at operation " << n
                          << ", the save " << what << " (last log line: " << m_Log->line
                          << "):" << problems;
        }
        ASSERT_EQ(SaveWhole(dir, {static_cast<int>(n), 1}), "")
            << variant.name << ": the save after operation " << n << " failed";
        stored.insert({static_cast<int>(n), 1});
        if (!hit) {
            break;
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf(
        "%s: fault points %llu, saves returned %d, raised %d, OpenDB refused %d, batches lost %d, "
        "partial %d, raised but stored %d, failed points %d, %.1f s\n",
        variant.name, static_cast<unsigned long long>(figures.points), figures.returned,
        figures.raised, figures.openRefused, figures.lost, figures.partial, figures.raisedButStored,
        failedPoints, seconds);
    EXPECT_EQ(failedPoints, 0);
}

using Mode = FaultPlan::Mode;

INSTANTIATE_TEST_SUITE_P(
    Variants, IoErrorSweep,
    ::testing::Values(
        Variant{"once", {.mode = Mode::kOnce}, 0, true},
        Variant{"from then on, disk full", {.mode = Mode::kFromOn, .diskFull = true}, 0, true},
        Variant{"syncs from then on", {.mode = Mode::kFromOn, .syncsOnly = true}, 0, true},
        Variant{"syncs once", {.mode = Mode::kOnce, .syncsOnly = true}, 0, false},
        Variant{"once, disk full", {.mode = Mode::kOnce, .diskFull = true}, 0, false},
        Variant{"from then on, I/O error", {.mode = Mode::kFromOn}, 0, false},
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
