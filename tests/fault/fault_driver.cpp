// The child program of the power-loss sweep: one session on a database
// directory, run on the fault VFS, that may lose its power part-way.
//
//   fault_driver DIR RUN COUNT ORDERS LOSS [SEED]
//
// OpenDB, then SaveToDb of the batches r<RUN>-0 ... r<RUN>-<COUNT-1> (each of
// ORDERS orders, or one to four when ORDERS is 0), each under its name as its
// batch id, then CloseDB. After each save has returned with its batch stored
// it writes "returned <name>" straight to standard output, so that a line the
// test reads is a save that returned before the power went. LOSS is "none" (at the end: "writes W
// syncs S", the counts a loss point may choose from), "sync:K" (the power goes instead of the Kth
// sync) "after-sync:K" (just after it) or "write:W" (just after the Wth write); with the prefix
// "torn-" ("torn-write:W") the unsynced writes are torn with the draws of SEED instead of dropped.
//
// Exit 0 when the session ended, 77 when the power went, 1 when a save raised,
// found its new batch stored already, or OpenDB refused (the reason on
// standard error), 2 for bad arguments.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "fault_vfs.h"
#include "tavlek/dblink.h"
#include "tavlek/text.h"
#include "test_batch.h"

namespace {

using namespace TavlekDBLink;

void Report(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(STDOUT_FILENO, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        std::_Exit(1);
    }
}

bool ParseLoss(const std::string& text, std::uint32_t seed, fault::LossPlan* plan) {
    if (text == "none") {
        return true;
    }
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) {
        return false;
    }
    std::string kind = text.substr(0, colon);
    if (kind.starts_with("torn-")) {
        plan->torn = true;
        plan->seed = seed;
        kind = kind.substr(5);
    }
    const std::uint64_t at = std::strtoull(text.c_str() + colon + 1, nullptr, 10);
    if (at == 0) {
        return false;
    }
    if (kind == "sync") {
        plan->atSync = at;
    } else if (kind == "after-sync") {
        plan->afterSync = at;
    } else if (kind == "write") {
        plan->afterWrite = at;
    } else {
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6 || argc > 7) {
        std::fprintf(stderr, "usage: fault_driver DIR RUN COUNT ORDERS LOSS [SEED]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const int run = std::atoi(argv[2]);
    const int count = std::atoi(argv[3]);
    const int orders = std::atoi(argv[4]);
    fault::LossPlan loss;
    if (!ParseLoss(argv[5], argc == 7 ? std::atoi(argv[6]) : 0, &loss)) {
        std::fprintf(stderr, "bad loss point %s\n", argv[5]);
        return 2;
    }
    // Made before the VFS counts, so that the counts are the session's own.
    std::vector<reliability::TestBatch> batches;
    for (int number = 0; number < count; ++number) {
        batches.push_back(reliability::MakeBatch({run, number, orders}));
    }
    fault::FaultVfs& vfs = fault::FaultVfs::Install();
    vfs.ArmPowerLoss(loss);
    try {
        const std::int32_t status = Tavlek::OpenDB(tavlek::text::Utf8ToUtf16(dir));
        if (status != 0) {
            std::fprintf(stderr, "OpenDB gave %d\n", static_cast<int>(status));
            return 1;
        }
        for (int number = 0; number < count; ++number) {
            const std::string name = reliability::BatchName({run, number, orders});
            if (Tavlek::SaveToDb(batches[number].orders, batches[number].import, name)
                    .AlreadyStored) {
                std::fprintf(stderr, "%s was stored already\n", name.c_str());
                return 1;
            }
            Report("returned " + name);
        }
        Tavlek::CloseDB();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "raised: %s\n", error.what());
        return 1;
    }
    Report("writes " + std::to_string(vfs.Count(fault::Op::kWrite)) + " syncs " +
           std::to_string(vfs.Count(fault::Op::kSync)));
    return 0;
}
