/*
 * Runs the browser twice over one page, one process after the other, and keeps each run's wait
 * status and output for a later verdict. Loading itself judges nothing: a hang or a bad exit is
 * only recorded, and Rendered turns the record into a test result. Rendered reads the screenshot
 * from disk, so it must be called while that file is still there.
 */
#include "chromium.h"

#include <unistd.h>

#include <vector>

#include "child_process.h"
#include "temp_dir.h"
#include "test_server.h"

namespace intake_test {
namespace {

// The switches in what follow the common ones; callers put the URL last, as the page to open.
BrowserRun RunChromium(const std::filesystem::path& profile, const std::vector<std::string>& what) {
    std::vector<std::string> argv = {"/usr/bin/chromium",
                                     "--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + profile.string()};
    if (geteuid() == 0) {
        argv.push_back("--no-sandbox");  // Chromium refuses its sandbox to root
    }
    argv.insert(argv.end(), what.begin(), what.end());
    tavlek::testing::ChildProcess chromium(argv);
    BrowserRun run;
    // The outputs are read only after this wait, so that they include what came late in the run.
    run.status = chromium.WaitUntil(tavlek::testing::HangDeadline());
    run.out = chromium.out();
    run.err = chromium.err();
    return run;
}

// The exit code of a run, or a word for one that hung.
std::string Outcome(const BrowserRun& run) {
    // An empty status must be caught here, before it is dereferenced.
    return run.status ? tavlek::testing::DescribeStatus(*run.status) : "hung";
}

}  // namespace

std::filesystem::path ScreenshotFile(const std::string& name) {
    // On the server backend "status_page.png" becomes "server.status_page.png", so the two
    // backends' runs don't overwrite each other's picture.
    return std::filesystem::path(TAVLEK_TEST_OUTPUT_DIR) /
           ((tavlek::testing::OnServer() ? "server." : "") + name);
}

LoadedPage LoadInChromium(const std::string& url, const std::filesystem::path& screenshot) {
    const tavlek::testing::TempDir profile;
    // A picture left by an earlier run would otherwise pass Rendered when this run writes none.
    std::filesystem::remove(screenshot);
    LoadedPage page;
    page.screenshot = screenshot;
    page.shot = RunChromium(
        profile.path(), {"--window-size=1000,1100", "--screenshot=" + screenshot.string(), url});
    // Starts only once the first run has ended, as both use the same profile directory.
    page.dom = RunChromium(profile.path(), {"--dump-dom", url});
    return page;
}

::testing::AssertionResult Rendered(const LoadedPage& page) {
    for (const BrowserRun* run : {&page.shot, &page.dom}) {
        // A hang, a signal and a nonzero exit all differ from "exit 0", so one comparison covers
        // them.
        if (Outcome(*run) != "exit 0") {
            return ::testing::AssertionFailure()
                   << "chromium: " << Outcome(*run) << ": " << run->err;
        }
    }
    // A missing file counts as empty and is reported below as 0 bytes.
    const std::string png = std::filesystem::exists(page.screenshot)
                                ? tavlek::testing::ReadFile(page.screenshot)
                                : std::string();
    // The eight bytes are the PNG signature.
    if (png.size() <= 1000 || png.substr(0, 8) != "\x89PNG\r\n\x1a\n") {
        return ::testing::AssertionFailure() << page.screenshot << " is no screenshot ("
                                             << png.size() << " bytes): " << page.shot.err;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace intake_test
