/*
 * Judges a database directory after a fault session and finishes the interrupted work. The checks
 * read the stored batches in this process, then run the tool as a separate program, and they
 * gather deviations as text, so an empty string or list means success. CheckStored also returns
 * the set of batches it found; a sweep hands that set to RetryCutOff, which compares it with what
 * each repeated save reports, and CheckStoredOnce then judges the end state. The order matters,
 * because the retries change the directory.
 */
#include "sweep_support.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "child_process.h"
#include "stored_database.h"

namespace fault {

using namespace tavlek::testing;

bool FullSweep() {
    const char* value = std::getenv("TAVLEK_FAULT_FULL");
    // Unset, empty and exactly "0" mean the short sweep; other text, such as "1" or even "00",
    // asks for the full one. The null test has to come first, since the other two read through the
    // pointer.
    return value != nullptr && *value != '\0' && std::string(value) != "0";
}

std::string SaveWhole(const std::filesystem::path& dir, BatchId id) {
    const reliability::SaveWithIdResult save = reliability::SaveWithId(dir, id);
    if (!save.returned) {
        return save.failures;
    }
    // SaveWithId treats a batch found in place as a return like any other; here it is a failure,
    // because the caller expects this session to store it.
    return save.alreadyStored ? reliability::BatchName(id) + " was stored already" : "";
}

std::string ToolCheck(const std::filesystem::path& dir) {
    const RunResult check = RunProgram({TAVLEK_TOOL_PATH, "check", dir.string()});
    // Both must hold: a zero exit with one more line of output than "ok" is reported as a failure.
    if (ExitCode(check.status) == 0 && check.out == "ok\n") {
        return "";
    }
    return "tavlek check: " + DescribeStatus(check.status) + ": " + check.out + check.err;
}

StoredVerdict CheckStored(const std::filesystem::path& dir, const std::set<BatchId>& mustBeStored,
                          std::optional<BatchId> maybe) {
    StoredVerdict verdict;
    std::map<BatchId, int> found;
    try {
        const auto stored = reliability::ReadStoredDatabase(dir);
        for (const std::string& problem : reliability::CheckStoredBatches(stored, &found)) {
            verdict.problems.push_back(problem);
            ++verdict.partial;
        }
    } catch (const std::exception& error) {
        // A failed read counts once as partial and the checks go on. If found is still empty by
        // then, each batch of mustBeStored is also reported missing and raises lost.
        verdict.problems.push_back(std::string("reading the database back: ") + error.what());
        ++verdict.partial;
    }
    for (const BatchId& id : mustBeStored) {
        if (found.count(id) == 0) {
            verdict.problems.push_back(reliability::BatchName(id) + " is missing");
            ++verdict.lost;
        }
    }
    for (const auto& [id, count] : found) {
        verdict.found.insert(id);
        if (count != 1) {
            verdict.problems.push_back(reliability::BatchName(id) + " is stored " +
                                       std::to_string(count) + " times");
        }
        // Tested before mustBeStored, where the batch under way is normally absent. With {0, 0}
        // required and {5, 1} as maybe, finding {5, 1} only sets maybeStored, while {5, 2} becomes
        // a problem.
        if (maybe && id == *maybe) {
            verdict.maybeStored = true;
        } else if (mustBeStored.count(id) == 0) {
            verdict.problems.push_back(reliability::BatchName(id) + " is stored but must not be");
        }
    }
    if (std::string check = ToolCheck(dir); !check.empty()) {
        verdict.problems.push_back(check);
    }
    return verdict;
}

StoredOnceVerdict CheckStoredOnce(const std::filesystem::path& dir,
                                  const std::set<BatchId>& batches) {
    StoredOnceVerdict verdict;
    try {
        verdict.problems = reliability::CheckStoredOnce(reliability::ReadStoredDatabase(dir),
                                                        batches, &verdict.storedTwice);
    } catch (const std::exception& error) {
        verdict.problems.push_back(std::string("reading the database back: ") + error.what());
    }
    if (std::string check = ToolCheck(dir); !check.empty()) {
        verdict.problems.push_back(check);
    }
    return verdict;
}

std::vector<std::string> RetryCutOff(const std::filesystem::path& dir,
                                     const std::vector<BatchId>& cutOff,
                                     const std::set<BatchId>& storedBefore, RetryFigures* figures) {
    constexpr int kSessions = 3;
    std::vector<std::string> problems;
    for (const BatchId& id : cutOff) {
        const std::string name = reliability::BatchName(id);
        const reliability::SaveWithIdResult retry = reliability::SaveWithId(dir, id, kSessions);
        ++figures->retried;
        figures->alreadyStored += retry.alreadyStored ? 1 : 0;
        // A retry that returned must agree with the earlier reading in both directions: a batch in
        // storedBefore that is taken for new could end up stored twice.
        if (!retry.returned) {
            problems.push_back("the retry of " + name + " did not return in " +
                               std::to_string(kSessions) + " sessions: " + retry.failures);
        } else if (retry.alreadyStored != storedBefore.contains(id)) {
            problems.push_back("the retry of " + name + " found it " +
                               (retry.alreadyStored ? "stored already, though it was not"
                                                    : "not stored, though it was"));
        }
    }
    return problems;
}

void PrintSweepFigures(std::chrono::steady_clock::time_point started, const char* format, ...) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
    // The line ends here, so the caller's format carries no line feed of its own.
    std::printf(", %.1f s\n", seconds);
}

}  // namespace fault
