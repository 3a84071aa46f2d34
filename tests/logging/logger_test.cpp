/*
 * Drives a Logger against writers that note what reaches them, then checks who received a line, in
 * which order, and who was disposed. The first tests compare a shared journal of events, since the
 * order across several writers matters there. The later ones take the text of the written line
 * apart: its stamp, thread id and message, first in the C locale and then in locales built for the
 * run. LC_TIME belongs to the whole process, so the locale tests put it back to C after
 * themselves.
 */
#include <unistd.h>
#include <clocale>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tavlek/error.h"
#include "tavlek/logging.h"
#include "tavlek/text.h"
#include "temp_dir.h"

namespace {

using Logging::Logger;

// Records every line it receives and every disposal, under its name, in a
// journal that several writers share, so the tests see the order of delivery.
struct Journal {
    std::vector<std::string> events;
};

// The public fields are both the record and the switches: a test sets failing or failingDispose on
// a writer that is already registered, and the next call obeys it.
class RecordingWriter : public Logging::ILogWriter, public Logging::IDisposable {
  public:
    RecordingWriter(Journal& journal, std::string name) : m_Journal(journal), m_Name(name) {}
    void WriteToLog(const std::u16string& msg) override {
        // Throws before anything is recorded, so a failed delivery leaves no trace in lines or in
        // the journal.
        if (failing) {
            throw std::runtime_error("writer " + m_Name + " failed");
        }
        lines.push_back(msg);
        m_Journal.events.push_back(m_Name);
    }
    void Dispose() override {
        // Counts and records before it may throw, so a disposal that fails still shows in the
        // journal.
        ++disposals;
        m_Journal.events.push_back("dispose " + m_Name);
        if (failingDispose) {
            throw std::runtime_error("writer " + m_Name + " failed to close");
        }
    }

    std::vector<std::u16string> lines;
    int disposals = 0;
    bool failing = false;
    bool failingDispose = false;

  private:
    // Held by reference: the journal must outlive the writer's last call, and destroying a logger
    // still calls Dispose. That is why the tests declare the journal ahead of the logger.
    Journal& m_Journal;
    std::string m_Name;
};

// A writer without IDisposable, as a host may register.
class PlainWriter : public Logging::ILogWriter {
  public:
    void WriteToLog(const std::u16string&) override { ++received; }
    int received = 0;
};

// Writers registered at levels -1 to 5, one each, named by their level.
class LoggerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (int level = -1; level <= 5; ++level) {
            auto writer = std::make_shared<RecordingWriter>(journal, std::to_string(level));
            // Shifted by one because levels start at -1: level -1 lands in slot 0 and level 5 in
            // slot 6.
            writers[level + 1] = writer;
            logger.AddLogWriter(writer, level);
        }
    }
    RecordingWriter& At(int level) { return *writers[level + 1]; }

    // Members are destroyed in reverse order, so the logger goes first and its disposals can still
    // write to the journal.
    Journal journal;
    std::shared_ptr<RecordingWriter> writers[7];
    Logger logger;
};

// A message at level L is expected at the writers from L to 3, in ascending order: level 2 reaches
// "2" and "3". The writers at 4 and 5 are registered but expected to stay silent, even for
// messages at their own level.
TEST_F(LoggerTest, DeliversToWritersFromTheMessageLevelUpToThree) {
    struct Case {
        int level;
        std::vector<std::string> receivers;
    };
    const Case cases[] = {
        {-2, {"-1", "0", "1", "2", "3"}},
        {0, {"0", "1", "2", "3"}},
        {Logger::LogLevelError, {"1", "2", "3"}},
        {Logger::LogLevelNotice, {"2", "3"}},
        {Logger::LogLevelDebug, {"3"}},
        {4, {}},
        {5, {}},
        {1000, {}},
    };
    for (const Case& c : cases) {
        // The journal is shared by all cases, so it is emptied to hold this level's receivers
        // alone.
        journal.events.clear();
        logger.Write(u"message", c.level);
        EXPECT_EQ(journal.events, c.receivers) << "level " << c.level;
    }
}

TEST_F(LoggerTest, DisposesWritersAtLevelsOneToThreeOnly) {
    logger.Dispose();
    EXPECT_EQ(journal.events, (std::vector<std::string>{"dispose 1", "dispose 2", "dispose 3"}));
    // The lists stay: the writers still receive lines after disposal.
    journal.events.clear();
    logger.Write(u"after", 0);
    EXPECT_EQ(journal.events, (std::vector<std::string>{"0", "1", "2", "3"}));
}

// Delivery goes upwards by level, so writer 0 already has the line when writer 1 throws, while
// writer 2 is never reached.
TEST_F(LoggerTest, AWriterErrorEndsTheDeliveryAndTheLoggerStaysUsable) {
    At(1).failing = true;
    EXPECT_THROW(logger.Write(u"lost", 0), std::runtime_error);
    EXPECT_EQ(journal.events, (std::vector<std::string>{"0"}));
    EXPECT_TRUE(At(2).lines.empty());

    At(1).failing = false;
    journal.events.clear();
    // Sent at level 1, so writer 0 is left out and the formerly failing writer comes first.
    logger.Write(u"next", 1);
    EXPECT_EQ(journal.events, (std::vector<std::string>{"1", "2", "3"}));
}

// Registration is counted per entry, not per object: the writer added at Error and Debug gets the
// one message twice and is disposed twice. The plain writer between them has no Dispose and must
// not disturb that.
TEST(Logger, AWriterAtTwoLevelsReceivesAndIsDisposedOncePerEntry) {
    Journal journal;
    auto twice = std::make_shared<RecordingWriter>(journal, "twice");
    auto plain = std::make_shared<PlainWriter>();
    {
        Logger logger;
        logger.AddLogWriter(twice, Logger::LogLevelError);
        logger.AddLogWriter(plain, Logger::LogLevelNotice);
        logger.AddLogWriter(twice, Logger::LogLevelDebug);
        logger.Write(u"one", Logger::LogLevelError);
        // Fatal on a mismatch, because the next line indexes both elements.
        ASSERT_EQ(twice->lines.size(), 2u);
        EXPECT_EQ(twice->lines[0], twice->lines[1]);
        EXPECT_EQ(plain->received, 1);
    }  // destroying the logger is Dispose
    EXPECT_EQ(twice->disposals, 2);
}

TEST(Logger, AWriterErrorEndsDisposeButTheDestructorDisposesEveryWriter) {
    Journal journal;
    auto first = std::make_shared<RecordingWriter>(journal, "1");
    auto second = std::make_shared<RecordingWriter>(journal, "2");
    first->failingDispose = true;
    {
        Logger logger;
        logger.AddLogWriter(first, Logger::LogLevelError);
        logger.AddLogWriter(second, Logger::LogLevelNotice);
        EXPECT_THROW(logger.Dispose(), std::runtime_error);
        EXPECT_EQ(journal.events, (std::vector<std::string>{"dispose 1"}));
        // Emptied so that the final check sees only what the destructor does. It starts over with
        // the first writer, which throws again, and still goes on to the second.
        journal.events.clear();
    }  // a destructor cannot pass the error on, and must not end the process
    EXPECT_EQ(journal.events, (std::vector<std::string>{"dispose 1", "dispose 2"}));
}

TEST(Logger, ANullWriterIsRefused) {
    Logger logger;
    EXPECT_THROW(logger.AddLogWriter(nullptr, Logger::LogLevelError), tavlek::NullReferenceError);
    // Passes if it does not throw, which shows that the refused null was not kept in the list.
    logger.Write(u"nothing to deliver to", Logger::LogLevelError);
}

TEST(Logger, WithoutWritersAtTheLevelWriteHasNoEffect) {
    Journal journal;
    auto writer = std::make_shared<RecordingWriter>(journal, "1");
    Logger logger;
    logger.AddLogWriter(writer, Logger::LogLevelError);
    logger.Write(u"debug detail", Logger::LogLevelDebug);
    EXPECT_TRUE(journal.events.empty());
}

// The line: "<date> <time>, <thread>: <msg>", in the C locale with an ISO date.
class LineFormat : public ::testing::Test {
  protected:
    void SetUp() override {
        // Parse expects an ISO date, which the stamp has only in the C locale, so a locale left
        // behind by another test is caught here.
        ASSERT_STREQ(std::setlocale(LC_TIME, nullptr), "C");
        logger.AddLogWriter(writer, Logger::LogLevelDebug);
    }
    // The line's pieces; fails when it does not have the line's form.
    std::smatch Parse(const std::u16string& line) {
        // The match results point into the string they were made from, so the text is kept in a
        // member. The next Parse overwrites it, and earlier pieces must not be read after that.
        m_Text = tavlek::text::Utf16ToUtf8(line);
        // The message part uses [\s\S] because a dot does not match line ends, and messages may
        // contain them.
        static const std::regex form(
            R"(^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2}), ([1-9]\d*): ([\s\S]*)$)");
        std::smatch pieces;
        // A mismatch is recorded but does not stop the test, and the pieces come back empty;
        // callers check for that before indexing.
        EXPECT_TRUE(std::regex_match(m_Text, pieces, form)) << m_Text;
        return pieces;
    }

    Journal journal;
    std::shared_ptr<RecordingWriter> writer = std::make_shared<RecordingWriter>(journal, "w");
    Logger logger;

  private:
    std::string m_Text;
};

TEST_F(LineFormat, StampsTheLocalTimeAndTheCallingThread) {
    const std::time_t before = std::time(nullptr);
    logger.Write(u"hello", Logger::LogLevelError);
    const std::time_t after = std::time(nullptr);
    pid_t otherId = 0;
    std::thread other([&] {
        otherId = ::gettid();
        logger.Write(u"from another thread", Logger::LogLevelError);
    });
    other.join();

    ASSERT_EQ(writer->lines.size(), 2u);
    const std::smatch pieces = Parse(writer->lines[0]);
    ASSERT_FALSE(pieces.empty());
    // Turns the printed fields back into a time: tm counts years from 1900 and months from 0, so
    // 2024-03 becomes 124 and 2. With tm_isdst at -1, mktime works out itself whether summer time
    // applies.
    std::tm stamp{};
    stamp.tm_year = std::stoi(pieces[1]) - 1900;
    stamp.tm_mon = std::stoi(pieces[2]) - 1;
    stamp.tm_mday = std::stoi(pieces[3]);
    stamp.tm_hour = std::stoi(pieces[4]);
    stamp.tm_min = std::stoi(pieces[5]);
    stamp.tm_sec = std::stoi(pieces[6]);
    stamp.tm_isdst = -1;
    const std::time_t written = std::mktime(&stamp);
    // The stamp has whole seconds, as the two bracketing times do, so equality is allowed at both
    // ends.
    EXPECT_GE(written, before);
    EXPECT_LE(written, after);
    EXPECT_EQ(std::stol(pieces[7]), ::gettid());
    EXPECT_EQ(pieces[8], "hello");

    const std::smatch otherPieces = Parse(writer->lines[1]);
    ASSERT_FALSE(otherPieces.empty());
    EXPECT_EQ(std::stol(otherPieces[7]), otherId);
}

TEST_F(LineFormat, KeepsTheMessageUnchanged) {
    const std::u16string messages[] = {u"", u"first\r\nsecond\nthird",
                                       u"\u00e6\u00f8\u00e5 \u20ac"};
    for (const std::u16string& msg : messages) {
        logger.Write(msg, Logger::LogLevelDebug);
        const std::u16string& line = writer->lines.back();
        // Keeps the subtraction below from wrapping around. For the empty message the last two
        // characters must be ": " and nothing more.
        ASSERT_GE(line.size(), msg.size() + 2);
        EXPECT_EQ(line.substr(line.size() - msg.size() - 2), u": " + msg);
        EXPECT_FALSE(Parse(line).empty());
    }
}

// The stamp under regional settings, in locales compiled for the test into a
// directory of its own (LOCPATH), so that it needs no locale installed on the
// machine. Every stamp holds hours, minutes and seconds, and a numeric date.
class LocaleStamp : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_Locales = std::make_unique<tavlek::testing::TempDir>();
        std::string command;
        for (const char* name : {"nb_NO", "en_US", "de_DE"}) {
            // Each localedef runs in the background and the closing wait holds the shell until
            // they have ended, so the locales are built side by side.
            command += std::string("localedef -i ") + name + " -f UTF-8 '" +
                       (s_Locales->path() / (std::string(name) + ".UTF-8")).string() + "' & ";
        }
        command += "wait";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        ::setenv("LOCPATH", s_Locales->path().c_str(), 1);
    }
    static void TearDownTestSuite() {
        ::unsetenv("LOCPATH");
        s_Locales.reset();
    }
    // Runs also when an assertion has cut the test body short, so no later test inherits a
    // regional locale.
    void TearDown() override { std::setlocale(LC_TIME, "C"); }

    static std::unique_ptr<tavlek::testing::TempDir> s_Locales;
};

std::unique_ptr<tavlek::testing::TempDir> LocaleStamp::s_Locales;

TEST_F(LocaleStamp, HoldsTheSecondsAndANumericDateInEveryLocale) {
    struct Case {
        const char* locale;
        const char* form;  // the stamp expected, as a strftime form under the locale
    };
    // For 3 February 2024 at 14:05:09 the forms give "03.02.2024 14:05:09" for nb_NO and
    // "02/03/2024 02:05:09 PM" for en_US.
    const Case cases[] = {
        {"nb_NO.UTF-8", "%d.%m.%Y %H:%M:%S"},
        {"en_US.UTF-8", "%m/%d/%Y %I:%M:%S %p"},
        {"de_DE.UTF-8", "%d.%m.%Y %H:%M:%S"},
        {"C", "%Y-%m-%d %H:%M:%S"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        ASSERT_NE(std::setlocale(LC_TIME, c.locale), nullptr) << "the locale was not made";
        Journal journal;
        auto writer = std::make_shared<RecordingWriter>(journal, "w");
        Logger logger;
        logger.AddLogWriter(writer, Logger::LogLevelDebug);
        const std::time_t before = std::time(nullptr);
        logger.Write(u"m", Logger::LogLevelDebug);
        const std::time_t after = std::time(nullptr);
        ASSERT_EQ(writer->lines.size(), 1u);
        const std::string line = tavlek::text::Utf16ToUtf8(writer->lines[0]);
        std::vector<std::string> expected;
        // The second may turn between the two clock readings, so the line may match the stamp of
        // either one.
        for (const std::time_t t : {before, after}) {
            std::tm local{};
            localtime_r(&t, &local);
            char text[64];
            const std::size_t length = std::strftime(text, sizeof text, c.form, &local);
            expected.push_back(std::string(text, length) + ", " + std::to_string(::gettid()) +
                               ": m");
        }
        EXPECT_TRUE(line == expected[0] || line == expected[1]) << line;
        EXPECT_TRUE(std::regex_search(line, std::regex(R"(\b\d\d:\d\d:\d\d\b)"))) << line;
    }
}

}  // namespace
