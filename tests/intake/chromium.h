// A web page in headless Chromium, as the status page tests load it: a
// screenshot kept in the build tree's tests/ folder, and the DOM once the
// page is rendered. Chromium runs with a profile of its own in a new
// directory, no network but loopback, to its end or killed past the hang
// limit.
//
// Thread-safe: each call runs browsers of its own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace intake_test {

struct BrowserRun {
    std::optional<int> status;  // none: it hung, and was killed
    std::string out;
    std::string err;
};

struct LoadedPage {
    std::filesystem::path screenshot;
    BrowserRun shot;  // the run that took the screenshot
    BrowserRun dom;   // the run that dumped the DOM, in its out
};

// Where a test keeps its screenshot named name: in the build tree's tests/,
// the name prefixed "server." on the server backend's run.
std::filesystem::path ScreenshotFile(const std::string& name);

// Loads url twice: a screenshot of a 1000 x 1100 window into screenshot
// (any earlier one removed first), then the DOM.
LoadedPage LoadInChromium(const std::string& url, const std::filesystem::path& screenshot);

// Success when both runs exited 0 and the screenshot is a PNG; else what
// went wrong, with Chromium's words.
::testing::AssertionResult Rendered(const LoadedPage& page);

}  // namespace intake_test
