/*
 * Runs a program as a child process and measures it. RunChild gives the wall time, peak memory and
 * bytes written, and throws when the program fails. CountChildSyncs sends a command through
 * RunChild wrapped in strace and counts the sync calls in the trace; a failed traced run gives
 * nullopt instead of an error.
 */
#include "child_run.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "child_process.h"

namespace bench {

ChildRun RunChild(const std::vector<std::string>& argv, const std::filesystem::path& outputPath) {
    tavlek::testing::ChildOptions options;
    options.outputFile = outputPath;
    options.errorFile = outputPath;
    const auto started = std::chrono::steady_clock::now();
    tavlek::testing::ChildProcess child(argv, options);
    const int status = child.Wait();
    ChildRun run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (tavlek::testing::ExitCode(status) != 0) {
        throw std::runtime_error(argv[0] + " failed; its output is in " + outputPath.string());
    }
    // Linux reports ru_maxrss in KiB, so 2048 becomes 2097152 bytes, and ru_oublock in blocks of
    // 512 bytes.
    run.peakBytes = static_cast<double>(child.usage().ru_maxrss) * 1024.0;
    run.writtenBytes = static_cast<double>(child.usage().ru_oublock) * 512.0;
    return run;
}

std::optional<int> CountChildSyncs(const std::vector<std::string>& argv,
                                   const std::filesystem::path& outputPath) {
    const auto strace = tavlek::testing::FindProgram("strace");
    if (!strace) {
        return std::nullopt;
    }
    const std::filesystem::path trace = outputPath.string() + ".strace";
    // With -f, threads and child processes are traced too; -qq and signal=none keep exit and
    // signal lines out of the trace.
    std::vector<std::string> traced = {
        strace->string(),        "-f", "-qq",         "-e", "signal=none", "-e",
        "trace=fsync,fdatasync", "-o", trace.string()};
    traced.insert(traced.end(), argv.begin(), argv.end());
    try {
        RunChild(traced, outputPath);
    } catch (const std::runtime_error& error) {
        // The same program has just run without strace, so strace is what
        // failed (tracing may be forbidden here).
        std::fprintf(stderr, "fsyncs not counted: %s\n", error.what());
        std::filesystem::remove(trace);
        return std::nullopt;
    }
    std::ifstream calls(trace);
    int syncs = 0;
    for (std::string line; std::getline(calls, line);) {
        // The bracket matters: a call interrupted by another thread is logged as "fsync(" and
        // later as "fsync resumed", and only the first may count. "fdatasync(" does not contain
        // "fsync(", so it needs its own test.
        if (line.find("fsync(") != std::string::npos ||
            line.find("fdatasync(") != std::string::npos) {
            ++syncs;
        }
    }
    std::filesystem::remove(trace);
    return syncs;
}

}  // namespace bench
