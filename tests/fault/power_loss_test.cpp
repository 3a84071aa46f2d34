// The power-loss sweep: a child process runs a session (OpenDB, saves,
// CloseDB) on the fault VFS and loses its power at a chosen point: instead
// of a sync, just after one, or just after a write. Writes since each file's last sync are
// dropped, or torn in the second variant. The loss point is swept over every
// sync and every so many writes of the session, for small batches and for
// one large batch. Then, with the power back: every save that had returned is
// stored whole, the save under way is stored whole or not at all, nothing
// else is stored, and `tavlek check` says ok. Then, as a host that starts
// again does, the batch under way and those after it are sent again under
// their ids, and one more batch is saved: afterwards every batch is stored
// exactly once, under its id.
//
// Every point starts from a copy of one database that holds earlier
// batches, so that every session makes the same disk operations.
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "fault_vfs.h"
#include "sweep_support.h"
#include "tavlek/database_directory.h"
#include "temp_dir.h"

namespace fault {
namespace {

using reliability::BatchName;
using reliability::ParseBatchName;
using namespace tavlek::testing;

const std::string kDriver = FAULT_DRIVER_PATH;

struct Session {
    const char* name;
    int saves;
    int orders;                             // per batch; 0: one to four
    int shortWritePoints, fullWritePoints;  // write loss points swept
};

void PrintTo(const Session& session, std::ostream* out) {
    *out << session.name;
}

struct Figures {
    int points = 0, tornPoints = 0, returned = 0, underWayStored = 0, underWayAbsent = 0, lost = 0,
        partial = 0, storedTwice = 0, failedPoints = 0;
    RetryFigures retries;
};

class PowerLossSweep : public ::testing::TestWithParam<Session> {};

TEST_P(PowerLossSweep, EverySaveThatReturnedSurvivesAndNoneIsPartlyStored) {
    const Session& session = GetParam();
    TempDir temp;
    const auto origin = temp.path() / "origin";
    tavlek::CreateDatabaseDirectory(origin);
    std::set<BatchId> earlier;
    for (int number = 0; number < 3; ++number) {
        ASSERT_EQ(SaveWhole(origin, {0, number}), "");
        earlier.insert({0, number});
    }
    const std::string saves = std::to_string(session.saves);
    const std::string orders = std::to_string(session.orders);

    // A session without a loss: what it writes and syncs.
    std::uint64_t writes = 0, syncs = 0;
    {
        const auto dir = temp.path() / "probe";
        std::filesystem::copy(origin, dir, std::filesystem::copy_options::recursive);
        const auto probe = RunProgram({kDriver, dir.string(), "1", saves, orders, "none"});
        ASSERT_EQ(ExitCode(probe.status), 0) << probe.out << probe.err;
        ASSERT_EQ(std::sscanf(probe.out.substr(probe.out.rfind("writes ")).c_str(),
                              "writes %lu syncs %lu", &writes, &syncs),
                  2)
            << probe.out;
        std::filesystem::remove_all(dir);
    }

    std::vector<std::string> points;
    for (std::uint64_t k = 1; k <= syncs; ++k) {
        points.push_back("sync:" + std::to_string(k));
        points.push_back("after-sync:" + std::to_string(k));
    }
    const int writePoints = FullSweep() ? session.fullWritePoints : session.shortWritePoints;
    const std::uint64_t step = std::max<std::uint64_t>(1, writes / writePoints);
    for (std::uint64_t w = step; w <= writes; w += step) {
        points.push_back("write:" + std::to_string(w));
    }
    for (std::size_t i = 0, n = points.size(); i < n; ++i) {
        points.push_back("torn-" + points[i]);
    }

    Figures figures;
    const auto started = std::chrono::steady_clock::now();
    int run = 1;
    for (const std::string& point : points) {
        ++run;
        const auto dir = temp.path() / ("point" + std::to_string(run));
        std::filesystem::copy(origin, dir, std::filesystem::copy_options::recursive);
        const auto child = RunProgram({kDriver, dir.string(), std::to_string(run), saves, orders,
                                       point, std::to_string(run)});
        ++(point.starts_with("torn-") ? figures.tornPoints : figures.points);
        std::string problems;
        if (!WIFEXITED(child.status) || WEXITSTATUS(child.status) != kPowerLossExit) {
            problems += "\n  the session ended by " + DescribeStatus(child.status) +
                        ", not by the loss: " + child.err;
        }
        std::set<BatchId> mustBeStored = earlier;
        int returned = 0;
        for (std::size_t at = 0; (at = child.out.find("returned ", at)) != std::string::npos;) {
            const std::size_t end = child.out.find('\n', at);
            if (const auto id = ParseBatchName(child.out.substr(at + 9, end - at - 9))) {
                mustBeStored.insert(*id);
                ++returned;
            }
            at = end;
        }
        figures.returned += returned;
        const std::optional<BatchId> underWay =
            returned < session.saves ? std::optional(BatchId{run, returned, session.orders})
                                     : std::nullopt;
        const StoredVerdict verdict = CheckStored(dir, mustBeStored, underWay);
        figures.lost += verdict.lost;
        figures.partial += verdict.partial;
        if (underWay) {
            ++(verdict.maybeStored ? figures.underWayStored : figures.underWayAbsent);
        }
        for (const std::string& problem : verdict.problems) {
            problems += "\n  " + problem;
        }
        if (problems.empty()) {
            // The batch under way is stored whole or not at all (above); the
            // retry must find which, and store it only when it is not.
            std::vector<BatchId> cutOff;
            std::set<BatchId> all = earlier;
            for (int number = 0; number < session.saves; ++number) {
                all.insert({run, number, session.orders});
                if (number >= returned) {
                    cutOff.push_back({run, number, session.orders});
                }
            }
            for (const std::string& problem :
                 RetryCutOff(dir, cutOff, verdict.found, &figures.retries)) {
                problems += "\n  " + problem;
            }
            all.insert({run, 99});
            if (std::string next = SaveWhole(dir, {run, 99}); !next.empty()) {
                problems += "\n  the save after the retries: " + next;
            }
            const StoredOnceVerdict once = CheckStoredOnce(dir, all);
            figures.storedTwice += once.storedTwice;
            for (const std::string& problem : once.problems) {
                problems += "\n  after the retries: " + problem;
            }
        }
        if (!problems.empty() && ++figures.failedPoints <= 10) {
            ADD_FAILURE() << session.name << ", power lost at " << point << " (" << returned
                          << " saves had returned):" << problems;
        }
        std::filesystem::remove_all(dir);
    }
    PrintSweepFigures(
        started,
        "%s: session of %llu writes and %llu syncs; power-loss points %d, torn-write points %d, "
        "saves returned %d, save under way stored whole %d, left nothing %d, batches lost %d, "
        "partial %d; retried under their ids %d, of them already stored %d; batches stored "
        "twice %d; failed points %d",
        session.name, static_cast<unsigned long long>(writes),
        static_cast<unsigned long long>(syncs), figures.points, figures.tornPoints,
        figures.returned, figures.underWayStored, figures.underWayAbsent, figures.lost,
        figures.partial, figures.retries.retried, figures.retries.alreadyStored,
        figures.storedTwice, figures.failedPoints);
    EXPECT_EQ(figures.failedPoints, 0);
}

INSTANTIATE_TEST_SUITE_P(Sessions, PowerLossSweep,
                         ::testing::Values(Session{"small", 3, 0, 40, 400},
                                           Session{"large", 1, 1500, 30, 300}),
                         [](const ::testing::TestParamInfo<Session>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace fault
