/*
 * Launches all the child processes, holds them at a handshake until each has reported ready, then
 * releases them and parses their output into one list of durations per child, which TimePerSave
 * reduces to one figure.
 */
#include "saver_processes.h"

#include <memory>
#include <stdexcept>

#include "child_process.h"

namespace bench {

std::vector<std::vector<double>> RunSaverProcesses(
    const std::vector<std::vector<std::string>>& arguments) {
    using tavlek::testing::ChildProcess;
    tavlek::testing::ChildOptions options;
    options.inputPipe = true;
    std::vector<std::unique_ptr<ChildProcess>> savers;
    for (const std::vector<std::string>& args : arguments) {
        std::vector<std::string> argv = {TAVLEK_PG_SAVER_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        savers.push_back(std::make_unique<ChildProcess>(argv, options));
    }
    // No saver gets "go" until all are ready, so one saver's set-up does not overlap another's
    // timed saves.
    for (const auto& saver : savers) {
        if (!saver->WaitForLine("ready")) {
            saver->Wait();
            throw std::runtime_error("a saver did not start: " + saver->err());
        }
    }
    for (const auto& saver : savers) {
        saver->Write("go\n");
    }
    std::vector<std::vector<double>> saves;
    for (const auto& saver : savers) {
        const int status = saver->Wait();
        const std::vector<std::string> lines = saver->OutLines();
        // A last line other than "end" means cut-off output, refused even when the exit code is 0.
        if (tavlek::testing::ExitCode(status) != 0 || lines.empty() || lines.back() != "end") {
            throw std::runtime_error("a saver failed (" + tavlek::testing::DescribeStatus(status) +
                                     "): " + saver->err());
        }
        // Added even for a saver without saves, so that results keep the order of arguments.
        std::vector<double>& seconds = saves.emplace_back();
        for (const std::string& line : lines) {
            if (line != "ready" && line != "end") {
                seconds.push_back(std::stod(line));
            }
        }
    }
    return saves;
}

double TimePerSave(const std::vector<std::vector<double>>& saves) {
    double savesPerSecond = 0;
    for (const std::vector<double>& seconds : saves) {
        double busy = 0;
        for (const double s : seconds) {
            busy += s;
        }
        // Two savers with saves of 0.1 s each give 10 + 10 = 20 per second, hence 0.05 s; one with
        // no busy time adds 0.
        savesPerSecond += busy > 0 ? static_cast<double>(seconds.size()) / busy : 0;
    }
    return 1.0 / savesPerSecond;
}

}  // namespace bench
