#include "child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace bench {
namespace {

std::optional<std::filesystem::path> FindOnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::filesystem::path candidate =
            std::filesystem::path(rest.substr(0, colon)) / program;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    return std::nullopt;
}

}  // namespace

ChildRun RunChild(const std::vector<std::string>& argv, const std::filesystem::path& outputPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    const auto started = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int error = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        throw std::runtime_error("cannot run " + argv[0] + ": " + std::strerror(error));
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) {
        throw std::runtime_error("lost the child process " + argv[0]);
    }
    ChildRun run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(argv[0] + " failed; its output is in " + outputPath.string());
    }
    run.peakBytes = static_cast<double>(usage.ru_maxrss) * 1024.0;
    run.writtenBytes = static_cast<double>(usage.ru_oublock) * 512.0;
    return run;
}

std::optional<int> CountChildSyncs(const std::vector<std::string>& argv,
                                   const std::filesystem::path& outputPath) {
    const auto strace = FindOnPath("strace");
    if (!strace) {
        return std::nullopt;
    }
    const std::filesystem::path trace = outputPath.string() + ".strace";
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
        if (line.find("fsync(") != std::string::npos ||
            line.find("fdatasync(") != std::string::npos) {
            ++syncs;
        }
    }
    std::filesystem::remove(trace);
    return syncs;
}

}  // namespace bench
