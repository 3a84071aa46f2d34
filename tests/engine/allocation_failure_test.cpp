// Allocation failures inside the engine's calls (failing_new.h). A sweep
// runs a save (the calls a host makes to store a batch) with each of its
// allocations failing in turn, and shows that no call raises, that a transaction that saw a failure
// stores nothing, and that the database stays sound and usable.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "failing_new.h"

namespace tavlek::engine::testing {
namespace {

constexpr int32_t kNotRun = INT32_MIN;

// Every status engine.h defines.
const std::set<int32_t> kStatuses = {
    S_OKAY,         S_BADUSERID, S_NOTFOUND, S_DUPLICATE,   S_TIMEOUT,  S_NOTRANS,
    S_NOCR,         S_NOCO,      S_BADTYPE,  S_ISCONNECTED, S_INVALID,  S_DBNOTOPEN,
    S_DICTMISMATCH, S_STORAGE,   S_BADARG,   S_TRACTIVE,    S_READONLY, S_NOFILE,
    S_STALE,        S_FORMAT,    S_NOCLIENT, S_USERIDHELD};

// The steps of a save, in the order a host makes them.
enum Step {
    kOpenTask,
    kPath,
    kCheckId,
    kOpen,
    kBegin,  // the transaction's steps, up to kCommit
    kLock,
    kKeyFind,
    kKeyPrev,
    kFillImport,
    kOwnImport,
    kFillOrder,
    kConnectOrder,
    kOwnOrder,
    kFillItem,
    kConnectItem,
    kCommit,
    kIntegrity,
    kClose,
    kCloseTask,
    kSteps
};

const char* const kStepNames[kSteps] = {
    "d_opentaskA",       "d_dbfpathA",      "d_checkidA",       "d_openA",
    "d_trbeginA",        "d_lockA",         "d_keyfindA",       "d_keyprevA",
    "d_fillnewA import", "d_setorA import", "d_fillnewA order", "d_connectA order",
    "d_setorA order",    "d_fillnewA item", "d_connectA item",  "d_trendA",
    "d_integrityA",      "d_closeA",        "d_closetaskA"};

// One save's answers, kNotRun for a step not made, its allocations and
// whether the failing one came.
struct SaveAnswers {
    std::vector<int32_t> answers;
    long allocations = 0;
    bool failed = false;
};

class AllocationFailureTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        // An import of the save's kind, so that the save's d_keyprevA finds one.
        TASK* task = OpenTask();
        CommitImport(task, 1, 5, 0);
        CloseTask(task);
    }

    // A save of one import (running number lopenr), an order and a line,
    // with allocation failAt failing (0: none). Like a host, it stops when
    // the task or its directory fails; unlike one, it makes every later step
    // whatever the steps before it answered, so that they show what a
    // failure left of the task and its transaction.
    SaveAnswers Save(int16_t lopenr, long failAt) {
        TASK* task = nullptr;
        const ImportRecord import = MakeImport(1, 5, lopenr);
        const OrdreRecord order = MakeOrdre(lopenr);
        const ItemRecord item = MakeItem(lopenr);
        const auto key = MakeKey(1, 6, INT16_MIN);
        LOCK_REQUEST locks[] = {{PELKOIMPORT, 'w'}, {PELKOORDRE, 'w'}, {PELKOITEM, 'w'}};
        char report[512];
        const std::function<int32_t()> calls[kSteps] = {
            [&] { return d_opentaskA(&task); },
            [&] { return d_dbfpathA(m_Directory.c_str(), task); },
            [&] { return d_checkidA("PelkoServer", task); },
            [&] { return d_openA("ss", "s", task); },
            [&] { return d_trbeginA("PelkoOppdater", task); },
            [&] { return d_lockA(3, locks, task, 0); },
            [&] { return d_keyfindA(PELKOIMPORT_PELKOID, key.data(), task, 0); },
            [&] { return d_keyprevA(PELKOIMPORT_PELKOID, task, 0); },
            [&] { return d_fillnewA(PELKOIMPORT, import.data(), task, 0); },
            [&] { return d_setorA(PELKOIMPORT_ORDRER, task, 0); },
            [&] { return d_fillnewA(PELKOORDRE, order.data(), task, 0); },
            [&] { return d_connectA(PELKOIMPORT_ORDRER, task, 0); },
            [&] { return d_setorA(PELKOORDRE_ITEMS, task, 0); },
            [&] { return d_fillnewA(PELKOITEM, item.data(), task, 0); },
            [&] { return d_connectA(PELKOORDRE_ITEMS, task, 0); },
            [&] { return d_trendA(task); },
            [&] { return d_integrityA(report, sizeof report, task, 0); },
            [&] { return d_closeA(task); },
            [&] { return d_closetaskA(task); }};
        SaveAnswers run;
        run.answers.assign(kSteps, kNotRun);

        ArmAllocationFailure(failAt);
        for (int step = kOpenTask; step < kCloseTask; ++step) {
            run.answers[step] = calls[step]();
            if (step < kCheckId && run.answers[step] != S_OKAY) {
                break;
            }
        }
        if (task != nullptr) {
            run.answers[kCloseTask] = calls[kCloseTask]();
        }
        run.allocations = DisarmAllocationFailure();
        run.failed = failAt != 0 && run.allocations >= failAt;
        return run;
    }

    // The records of each type of the save, counted on a task of its own,
    // and that task's integrity check.
    std::vector<int> Stored() {
        TASK* task = OpenTask("r");
        std::vector<int> counts;
        for (int32_t type : {PELKOIMPORT, PELKOORDRE, PELKOITEM}) {
            int count = 0;
            for (int32_t s = d_recfrstA(type, task, 0); s == S_OKAY;
                 s = d_recnextA(type, task, 0)) {
                ++count;
            }
            counts.push_back(count);
        }
        EXPECT_EQ(Problems(task), "");
        CloseTask(task);
        return counts;
    }
};

std::string Describe(const SaveAnswers& run) {
    std::string text;
    for (int step = 0; step < kSteps; ++step) {
        text += std::string(kStepNames[step]) + "=" +
                (run.answers[step] == kNotRun ? "-" : std::to_string(run.answers[step])) + " ";
    }
    return text;
}

TEST_F(AllocationFailureTest, EveryAllocationOfASaveFailingIsAnsweredAndStoresNothingOfIt) {
    int16_t lopenr = 1;
    const SaveAnswers healthy = Save(lopenr++, 0);
    const long allocations = healthy.allocations;
    ASSERT_GT(allocations, 0);
    for (int step = 0; step < kSteps; ++step) {
        ASSERT_EQ(healthy.answers[step], step == kKeyFind ? S_NOTFOUND : S_OKAY)
            << kStepNames[step];
    }
    std::vector<int> stored = Stored();
    ASSERT_EQ(stored, (std::vector<int>{2, 1, 1}));

    for (long failAt = 1; failAt <= allocations; ++failAt) {
        SCOPED_TRACE("allocation " + std::to_string(failAt) + " of " + std::to_string(allocations));
        const SaveAnswers run = Save(lopenr, failAt);
        SCOPED_TRACE(Describe(run));
        bool differs = false;
        for (int step = 0; step < kSteps; ++step) {
            const int32_t answer = run.answers[step];
            if (answer == kNotRun) {
                continue;
            }
            EXPECT_TRUE(kStatuses.count(answer)) << kStepNames[step] << " answered " << answer;
            if (answer != healthy.answers[step]) {
                EXPECT_NE(answer, S_OKAY) << kStepNames[step];
            }
            // After a failure, no later step of the save, up to its commit,
            // answers as if the transaction were whole.
            if (differs && step <= kCommit) {
                EXPECT_NE(answer, S_OKAY) << kStepNames[step] << " after a failure";
            }
            differs = differs || answer != healthy.answers[step];
        }
        EXPECT_EQ(differs, run.failed) << "a failure that no call reported";

        // The save is stored whole exactly when its commit answered 0.
        if (run.answers[kCommit] == S_OKAY) {
            ++lopenr;
            for (int& count : stored) {
                ++count;
            }
        }
        ASSERT_EQ(Stored(), stored);
    }

    // Still usable, and the user id free again.
    EXPECT_EQ(Describe(Save(lopenr, 0)), Describe(healthy));
    EXPECT_EQ(Stored(), (std::vector<int>{stored[0] + 1, stored[1] + 1, stored[2] + 1}));
}

}  // namespace
}  // namespace tavlek::engine::testing
