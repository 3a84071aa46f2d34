/*
 * Checks that a RecentLinesWriter keeps a bounded tail of what is logged. The first test feeds two
 * writers of different levels and sizes through one Logger and compares what each holds. The
 * second calls one writer directly from several threads while the test thread keeps reading it,
 * then checks the final content once they have ended.
 */
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tavlek/logging.h"
#include "tavlek/text.h"

namespace {

using Logging::Logger;
using Logging::RecentLinesWriter;

TEST(RecentLinesWriterTest, KeepsTheLastLinesOfItsLevelOldestFirst) {
    auto errors = std::make_shared<RecentLinesWriter>(3);
    auto everything = std::make_shared<RecentLinesWriter>(100);
    Logger logger;
    logger.AddLogWriter(errors, Logger::LogLevelError);
    logger.AddLogWriter(everything, Logger::LogLevelDebug);
    for (int i = 1; i <= 5; ++i) {
        logger.Write(u"error " + tavlek::text::Utf8ToUtf16(std::to_string(i)),
                     Logger::LogLevelError);
        logger.Write(u"debug", Logger::LogLevelDebug);
    }
    const std::vector<std::u16string> kept = errors->Lines();
    ASSERT_EQ(kept.size(), 3u);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        // The logger puts its own prefix before the message, so only the ending is compared. Of
        // errors 1 to 5 the last three stay, so index 0 holds "error 3".
        const std::u16string ending =
            u": error " + tavlek::text::Utf8ToUtf16(std::to_string(i + 3));
        EXPECT_TRUE(kept[i].ends_with(ending)) << tavlek::text::Utf16ToUtf8(kept[i]);
    }
    // Five errors plus five debug lines, below the limit of 100, so none is dropped.
    EXPECT_EQ(everything->Lines().size(), 10u);
    EXPECT_THROW(RecentLinesWriter(0), tavlek::ArgumentError);
}

constexpr std::size_t kCount = 50;

// Threads write while another reads: every read sees whole lines, each
// thread's in the order it wrote them, and never more than the count.
TEST(RecentLinesWriterTest, ThreadsWriteAndReadAtOnce) {
    constexpr int kThreads = 4;
    constexpr int kLinesEach = 2000;
    RecentLinesWriter writer(kCount);
    const auto checkOrder = [](const std::vector<std::u16string>& lines) {
        EXPECT_LE(lines.size(), kCount);
        std::map<char16_t, int> last;  // thread letter -> last number seen
        for (const std::u16string& line : lines) {
            // The shortest line is like "a-0", three characters. A failed ASSERT leaves only this
            // lambda, so the threads are still joined.
            ASSERT_GE(line.size(), 3u);
            ASSERT_EQ(line[1], u'-');
            const int number = std::stoi(tavlek::text::Utf16ToUtf8(line.substr(2)));
            const auto found = last.find(line[0]);
            if (found != last.end()) {
                EXPECT_GT(number, found->second);
            }
            last[line[0]] = number;
        }
    };
    // Set to the full count before any thread starts, so the read loop cannot end early.
    std::atomic<int> writing = kThreads;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&writer, &writing, t] {
            for (int i = 0; i < kLinesEach; ++i) {
                writer.WriteToLog(std::u16string(1, static_cast<char16_t>(u'a' + t)) + u"-" +
                                  tavlek::text::Utf8ToUtf16(std::to_string(i)));
            }
            --writing;
        });
    }
    // Reads for as long as the writers write, so that reads and writes meet.
    do {
        checkOrder(writer.Lines());
    } while (writing > 0);
    for (std::thread& thread : writers) {
        thread.join();
    }
    const std::vector<std::u16string> lines = writer.Lines();
    // 4 x 2000 lines far exceed 50, so the writer must be exactly full.
    EXPECT_EQ(lines.size(), kCount);
    checkOrder(lines);
}

}  // namespace
