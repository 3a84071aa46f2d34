/*
 * Measures the peak memory of one import by running the tool as a child process.
 * MeasureImportMemory prepares a batch file and an empty database in a directory of its own, runs
 * the tool through RunChild, and records the peak next to the file's size. A child is needed
 * because the kernel keeps the peak per process, and this one's would include the work of making
 * the batch.
 */
#include "import_memory.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "batch_file.h"
#include "report.h"
#include "tavlek/database_directory.h"
#include "workspace.h"

extern char** environ;

namespace bench {
namespace {

constexpr int kOrders = 10000;
constexpr int kLinesPerOrder = 10;

// status is the raw value from wait4, to be taken apart with the W macros.
struct ChildResult {
    int status = 0;
    long peakKiB = 0;
};

// Runs argv[0] with argv, its output to the file outputPath.
ChildResult RunChild(const std::vector<std::string>& argv,
                     const std::filesystem::path& outputPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These actions run in the child in the order they are added: standard output must be the file
    // before standard error is made a duplicate of it.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        // The pointers refer to argv's own strings, which outlive the spawn; posix_spawn does not
        // change them despite its parameter type.
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns the error number itself and does not report through errno.
    const int error = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        throw std::runtime_error("cannot run " + argv[0] + ": " + std::strerror(error));
    }
    ChildResult result;
    rusage usage{};
    // wait4 gives the usage of this one child, where getrusage would mix in the other children
    // waited for.
    if (wait4(pid, &result.status, 0, &usage) != pid) {
        throw std::runtime_error("lost the child process " + argv[0]);
    }
    result.peakKiB = usage.ru_maxrss;
    return result;
}

}  // namespace

void MeasureImportMemory(const std::filesystem::path& tool) {
    const auto dir = GetWorkspace().dataDir / "import-memory";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto batchFile = dir / "batch.json";
    const auto database = dir / "db";
    const auto output = dir / "import.out";
    WriteBatchFile(batchFile, 1, kOrders, kLinesPerOrder);
    tavlek::CreateDatabaseDirectory(database);

    const ChildResult result =
        RunChild({tool.string(), "import", database.string(), batchFile.string()}, output);
    // The exit status has meaning only after a normal exit, so that is tested first. A failure
    // leaves the directory in place, with the output that the message points to.
    if (!WIFEXITED(result.status) || WEXITSTATUS(result.status) != 0) {
        throw std::runtime_error(tool.string() + " import failed; its output is in " +
                                 output.string());
    }
    const auto fileSize = static_cast<double>(std::filesystem::file_size(batchFile));
    // Linux gives ru_maxrss in KiB; the samples are in bytes.
    const double peak = static_cast<double>(result.peakKiB) * 1024.0;
    std::printf("fig6: tavlek import of %d lines: peak %.1f MiB, batch file %.1f MiB\n",
                kOrders * kLinesPerOrder, peak / (1024.0 * 1024.0), fileSize / (1024.0 * 1024.0));
    AddSamples("fig6/import_peak_rss", {peak});
    AddSamples("fig6/batch_file_size", {fileSize});
    std::filesystem::remove_all(dir);
}

}  // namespace bench
