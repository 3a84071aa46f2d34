// The child program of the process-level reliability tests. Each mode does
// one job on a real database directory and reports on standard output, one
// line per step, written straight to the descriptor so that a line seen by
// the test is a step that has happened:
//
//   save DIR RUN          opens once, then saves batches r<RUN>-0, -1, ...,
//                         each under its name as its batch id, until killed:
//                         "opened", then "committed <name>" after each
//                         SaveToDb has returned with its batch stored.
//   cycle DIR RUN COUNT   COUNT times: OpenDB, SaveToDb, CloseDB, then
//                         "committed <name>". The facade's user id is fixed
//                         and the engine refuses it (-921) while another live
//                         process holds it, so OpenDB is retried on -921.
//   hold DIR              an engine task under a user id of its own begins a
//                         transaction and write-locks the save's record
//                         types: "holding"; on end of standard input it
//                         aborts: "released".
//   log-limit FILE        a FileWriter on FILE meets a file-size limit
//                         (SIGXFSZ ignored): "raised: <message>" when the
//                         write past the limit raises, then "wrote after" once
//                         the limit is lifted and the next entry is written.
//
// Exit 0 when the job is done; 1 when a step failed (the reason on standard
// error); 3 when OpenDB refused.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "tavlek/database_directory.h"
#include "tavlek/dblink.h"
#include "tavlek/engine.h"
#include "tavlek/engine_task.h"
#include "tavlek/error.h"
#include "tavlek/logging.h"
#include "tavlek/text.h"
#include "test_batch.h"

namespace {

using namespace TavlekDBLink;
using reliability::BatchId;

void Report(const std::string& line) {
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n <= 0) {
            std::_Exit(1);
        }
        done += static_cast<std::size_t>(n);
    }
}

// The library's error lines, to standard error.
class StderrWriter : public Logging::ILogWriter {
  public:
    void WriteToLog(const std::u16string& msg) override {
        std::fprintf(stderr, "%s\n", tavlek::text::Utf16ToUtf8(msg).c_str());
    }
};

Text ToText(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

int SaveLoop(const std::string& dir, int run) {
    const std::int32_t status = Tavlek::OpenDB(ToText(dir));
    if (status != 0) {
        Report("open failed " + std::to_string(status));
        return 3;
    }
    Report("opened");
    for (int number = 0;; ++number) {
        const BatchId id{run, number};
        const std::string name = reliability::BatchName(id);
        const auto batch = reliability::MakeBatch(id);
        if (Tavlek::SaveToDb(batch.orders, batch.import, name).AlreadyStored) {
            std::fprintf(stderr, "%s was stored already\n", name.c_str());
            return 1;
        }
        Report("committed " + name);
    }
}

// OpenDB, retried while another process holds the user id, for up to two minutes.
std::int32_t OpenWhenFree(const std::string& dir) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (;;) {
        const std::int32_t status = Tavlek::OpenDB(ToText(dir));
        if (status != S_USERIDHELD || std::chrono::steady_clock::now() > deadline) {
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

int SaveCycles(const std::string& dir, int run, int count) {
    for (int number = 0; number < count; ++number) {
        const std::int32_t status = OpenWhenFree(dir);
        if (status != 0) {
            Report("open failed " + std::to_string(status));
            return 3;
        }
        const BatchId id{run, number};
        const auto batch = reliability::MakeBatch(id);
        Tavlek::SaveToDb(batch.orders, batch.import);
        Tavlek::CloseDB();
        Report("committed " + reliability::BatchName(id));
    }
    return 0;
}

int HoldWriteLock(const std::string& dir) {
    tavlek::EngineTask owner;
    TASK* const task = owner.get();
    LOCK_REQUEST locks[] = {{PELKOIMPORT, 'w'}, {PELKOORDRE, 'w'}, {PELKOITEM, 'w'}};
    std::int32_t status = owner.status();
    if (status == S_OKAY) {
        status = tavlek::OpenDirectoryDatabase(task, dir, "s", "ReliabilityHolder");
    }
    if (status == S_OKAY) {
        status = d_trbeginA("Holder", task);
    }
    if (status == S_OKAY) {
        status = d_lockA(3, locks, task, 0);
    }
    if (status != S_OKAY) {
        std::fprintf(stderr, "holder: status %d\n", static_cast<int>(status));
        return 1;
    }
    Report("holding");
    char buffer[64];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    d_trabortA(task);
    owner.Close();
    Report("released");
    return 0;
}

int MeetFileSizeLimit(const std::string& file) {
    ::signal(SIGXFSZ, SIG_IGN);
    Logging::FileWriter writer(file);
    writer.WriteToLog(u"before the limit");

    struct stat st;
    rlimit limit;
    if (::stat(file.c_str(), &st) != 0 || ::getrlimit(RLIMIT_FSIZE, &limit) != 0) {
        std::perror(file.c_str());
        return 1;
    }
    const rlim_t unlimited = limit.rlim_cur;
    limit.rlim_cur = static_cast<rlim_t>(st.st_size) + 10;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        std::perror("setrlimit");
        return 1;
    }
    try {
        writer.WriteToLog(std::u16string(200, u'X'));
        Report("no error past the limit");
        return 1;
    } catch (const tavlek::FileError& error) {
        Report(std::string("raised: ") + error.what());
    }
    try {
        writer.WriteToLog(u"while full");
        Report("no error at the limit");
        return 1;
    } catch (const tavlek::FileError& error) {
        Report(std::string("raised: ") + error.what());
    }
    limit.rlim_cur = unlimited;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        std::perror("setrlimit");
        return 1;
    }
    writer.WriteToLog(u"after the limit");
    Report("wrote after");
    writer.Dispose();
    return 0;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: reliability_driver save DIR RUN | cycle DIR RUN COUNT | hold DIR | "
                 "log-limit FILE\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 2) {
        return Usage();
    }
    Logging::Logger logger;
    logger.AddLogWriter(std::make_shared<StderrWriter>(), Logging::Logger::LogLevelError);
    Tavlek::SetLogger(&logger);
    try {
        const std::string& mode = args[0];
        if (mode == "save" && args.size() == 3) {
            return SaveLoop(args[1], std::stoi(args[2]));
        }
        if (mode == "cycle" && args.size() == 4) {
            return SaveCycles(args[1], std::stoi(args[2]), std::stoi(args[3]));
        }
        if (mode == "hold" && args.size() == 2) {
            return HoldWriteLock(args[1]);
        }
        if (mode == "log-limit" && args.size() == 2) {
            return MeetFileSizeLimit(args[1]);
        }
        return Usage();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "failed: %s\n", error.what());
        Report("failed");
        return 1;
    }
}
