/*
 * Pins down which bytes Logging::FileWriter puts on disk and when it raises. The tests work in a
 * fresh temporary directory from the fixture, and most pass UTF-16 text to a writer and compare
 * the raw file, where the line end stands before an entry and not after it. Others cover opening:
 * directories made on the way, permissions, a single writer per file, and names or file kinds that
 * are refused. Some tests change process-wide state, such as the current directory or the
 * file-size limit, and must put it back for those that follow. The last one drives a writer from
 * several threads through a Logger.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "file_descriptor.h"
#include "tavlek/error.h"
#include "tavlek/logging.h"
#include "temp_dir.h"

namespace {

using Logging::FileWriter;
using tavlek::testing::ReadFile;
using tavlek::testing::TempDir;
using tavlek::testing::WriteFile;
namespace fs = std::filesystem;

mode_t CurrentUmask() {
    // The mask can only be read by setting it, so it is 0 for a moment; no other thread should be
    // creating files meanwhile.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

mode_t ModeOf(const fs::path& path) {
    struct stat status;
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    // Drops the file type and keeps the permission and special bits: 0100644 of a regular file
    // gives 0644.
    return status.st_mode & 07777;
}

class FileWriterTest : public ::testing::Test {
  protected:
    TempDir dir;
    // Stands after dir because its initialiser reads dir, and members are initialised in order of
    // declaration. The file itself does not exist until a test makes it.
    fs::path log = dir.path() / "server.log";
};

TEST_F(FileWriterTest, ANewFileHoldsEachEntryAfterALineEndWithoutBom) {
    {
        FileWriter writer(log);
        // The constructor alone creates the file and puts nothing in it, not even a byte order
        // mark.
        EXPECT_EQ(ReadFile(log), "");
        writer.WriteToLog(u"line 1");
        EXPECT_EQ(ReadFile(log), "\r\nline 1");  // on the file before WriteToLog returns
        writer.WriteToLog(u"line 2");
    }
    EXPECT_EQ(ReadFile(log), "\r\nline 1\r\nline 2");
    // The expected mode follows the umask of whoever runs the test: 022 leaves 0644, 077 leaves
    // 0600.
    EXPECT_EQ(ModeOf(log), 0644 & ~CurrentUmask());
}

TEST_F(FileWriterTest, AnExistingFileIsContinuedAfterItsLastByte) {
    WriteFile(log, "\r\nold line");
    FileWriter writer(log);
    writer.WriteToLog(u"new line");
    EXPECT_EQ(ReadFile(log), "\r\nold line\r\nnew line");
}

TEST_F(FileWriterTest, EncodesMessagesInUtf8AsGiven) {
    // An empty message still yields its line end. A bare \n inside a message is not widened to
    // \r\n, a surrogate pair becomes one four-byte sequence, and a surrogate without its partner
    // becomes EF BF BD, the replacement character, without disturbing its neighbours.
    const std::pair<std::u16string, std::string> cases[] = {
        {u"", ""},
        {u"a\r\nb\nc", "a\r\nb\nc"},
        {u"\u00e6\u00f8\u00e5\u20ac", "\xc3\xa6\xc3\xb8\xc3\xa5\xe2\x82\xac"},
        {u"\U0001F600", "\xf0\x9f\x98\x80"},
        {std::u16string(u"x") + char16_t(0xD800) + u"y", "x\xef\xbf\xbdy"},
        {std::u16string(1, char16_t(0xDC00)), "\xef\xbf\xbd"},
    };
    FileWriter writer(log);
    std::string expected;
    for (const auto& [message, bytes] : cases) {
        writer.WriteToLog(message);
        expected += "\r\n" + bytes;
    }
    EXPECT_EQ(ReadFile(log), expected);
}

TEST_F(FileWriterTest, ABareFileNameOpensInTheCurrentDirectory) {
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    {
        // This name has an empty parent path, a case of its own for a constructor that creates
        // missing directories.
        FileWriter writer("bare.log");
        writer.WriteToLog(u"here");
    }
    // The current directory belongs to the whole process, and this one is about to be deleted with
    // the fixture, so later tests need the old one back.
    fs::current_path(previous);
    EXPECT_EQ(ReadFile(dir.path() / "bare.log"), "\r\nhere");
    // Exactly one directory entry: the writer leaves no second file beside the log.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(FileWriterTest, CreatesTheMissingDirectoryTree) {
    const fs::path nested = dir.path() / "a" / "b" / "c" / "server.log";
    FileWriter writer(nested);
    writer.WriteToLog(u"deep");
    EXPECT_EQ(ReadFile(nested), "\r\ndeep");
    for (const fs::path& made : {dir.path() / "a", dir.path() / "a/b", dir.path() / "a/b/c"}) {
        EXPECT_EQ(ModeOf(made), 0755 & ~CurrentUmask()) << made;
    }
}

TEST_F(FileWriterTest, ASecondWriterOnAHeldFileFails) {
    // Held by pointer so that it can be destroyed in mid-test. Both writers live in one process,
    // so a hold made with classic fcntl record locks, which never conflict within a process, would
    // not pass here.
    auto first = std::make_unique<FileWriter>(log);
    try {
        FileWriter second(log);
        FAIL() << "the second writer opened a held file";
    } catch (const Logging::LogFileHeldError& error) {
        EXPECT_NE(std::string(error.what()).find(log.string()), std::string::npos) << error.what();
        EXPECT_EQ(error.path(), log);
    }
    // The refused attempt must neither have released the first writer's hold nor emptied the file.
    first->WriteToLog(u"still mine");
    first.reset();
    FileWriter third(log);  // free again once the first is gone
    third.WriteToLog(u"third");
    EXPECT_EQ(ReadFile(log), "\r\nstill mine\r\nthird");
}

TEST_F(FileWriterTest, AfterDisposeWritingFailsAndWritesNothing) {
    FileWriter writer(log);
    writer.WriteToLog(u"before");
    writer.Dispose();
    writer.Dispose();  // a second Dispose does nothing
    try {
        writer.WriteToLog(u"after");
        FAIL() << "a disposed writer wrote";
    } catch (const tavlek::FileError& error) {
        const std::string what = error.what();
        EXPECT_NE(what.find("cannot write to closed log file"), std::string::npos) << what;
        EXPECT_NE(what.find(log.string()), std::string::npos) << what;
    }
    EXPECT_EQ(ReadFile(log), "\r\nbefore");
    // This would raise if the file were still held, since the disposed writer is still in scope.
    FileWriter next(log);  // Dispose released the file
}

TEST_F(FileWriterTest, BadFileNamesFailInTheConstructor) {
    WriteFile(dir.path() / "plain", "");
    // The length 12 is given because a plain C string would stop at the NUL: three characters, the
    // NUL and eight more. The others are an empty name, one ending in a slash, an existing
    // directory, and a path that runs through a regular file.
    const fs::path names[] = {
        "",         fs::path(std::string("bad\0name.log", 12)), dir.path() / "logs/",
        dir.path(), dir.path() / "plain" / "server.log",
    };
    for (const fs::path& name : names) {
        EXPECT_THROW(FileWriter writer(name), tavlek::Error) << name;
    }
    // A name cut off at its NUL would have created this file in the current directory.
    EXPECT_FALSE(fs::exists("bad"));
}

TEST_F(FileWriterTest, AFileThatIsNotRegularIsRefusedWithoutWaiting) {
    const fs::path fifo = dir.path() / "fifo.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const auto refusal = [](const fs::path& name) {
        try {
            FileWriter writer(name);
        } catch (const tavlek::FileError& error) {
            return std::string(error.what());
        }
        // A file that is accepted by mistake then shows up as a plain mismatch with the expected
        // message.
        return std::string("opened");
    };
    // Without a reader, opening a FIFO for writing only either waits or, when non-blocking, fails
    // with ENXIO. The caller must see the same message as when the open succeeds and the file kind
    // is what rules it out.
    EXPECT_EQ(refusal(fifo), "cannot open log file " + fifo.string() + ": not a regular file");
    {
        // With a reader the open itself succeeds.
        tavlek::FileDescriptor reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
        ASSERT_TRUE(reader.valid());
        EXPECT_EQ(refusal(fifo), "cannot open log file " + fifo.string() + ": not a regular file");
    }
    EXPECT_EQ(refusal("/dev/null"), "cannot open log file /dev/null: not a regular file");
}

TEST_F(FileWriterTest, AnUnwritableDirectoryFailsWithTheReason) {
    // Permission bits do not hold root back, so the failure could not be provoked.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root writes into any directory";
    }
    const fs::path locked = dir.path() / "locked";
    ASSERT_EQ(::mkdir(locked.c_str(), 0555), 0);
    try {
        FileWriter writer(locked / "server.log");
        FAIL() << "opened a file in a read-only directory";
    } catch (const tavlek::FileError& error) {
        EXPECT_NE(std::string(error.what()).find("Permission denied"), std::string::npos);
    }
}

// A write beyond the file size limit fails with EFBIG (SIGXFSZ ignored, as a
// host that sets such a limit does); the writer stays open for later entries.
TEST_F(FileWriterTest, AFailedWriteRaisesAndTheWriterStaysOpen) {
    FileWriter writer(log);
    writer.WriteToLog(u"fits");
    const auto previousHandler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit previousLimit;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previousLimit), 0);
    rlimit limit = previousLimit;
    // The limit is the present size, 6 bytes for "\r\nfits", so not even one byte of the next
    // entry fits. Only the soft limit is lowered, which lets an unprivileged process raise it
    // again.
    limit.rlim_cur = fs::file_size(log);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    try {
        writer.WriteToLog(u"too much");
        ADD_FAILURE() << "a write beyond the limit succeeded";
    } catch (const tavlek::FileError& error) {
        EXPECT_NE(std::string(error.what()).find("File too large"), std::string::npos)
            << error.what();
    }
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &previousLimit), 0);
    ::signal(SIGXFSZ, previousHandler);
    writer.WriteToLog(u"room again");
    // The failed entry has left no trace, not even its line end.
    EXPECT_EQ(ReadFile(log), "\r\nfits\r\nroom again");
}

// Several threads log through one Logger to one FileWriter: every entry lands whole.
TEST_F(FileWriterTest, EntriesOfConcurrentThreadsLandWhole) {
    constexpr int kThreads = 8;
    constexpr int kEntries = 2000;
    // Long entries make a mix of two threads' text more likely to show; the pattern below demands
    // all 300.
    const std::u16string padding(300, u'x');
    {
        Logging::Logger logger;
        logger.AddLogWriter(std::make_shared<FileWriter>(log), Logging::Logger::LogLevelError);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // t is captured by value because the loop changes it while the threads run; the rest
            // outlives them, as they are joined within this block.
            threads.emplace_back([&, t] {
                for (int n = 0; n < kEntries; ++n) {
                    const std::string tag = std::to_string(t) + "/" + std::to_string(n);
                    // The tag is plain ASCII, so widening it char by char gives valid UTF-16.
                    logger.Write(std::u16string(tag.begin(), tag.end()) + u" " + padding,
                                 Logging::Logger::LogLevelError);
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    const std::string text = ReadFile(log);
    ASSERT_EQ(text.substr(0, 2), "\r\n");
    const std::regex entry(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}, \d+: (\d+/\d+) x{300})");
    std::set<std::string> tags;
    std::size_t start = 2;
    while (start <= text.size()) {
        // The last entry has no line end after it: find gives npos, the end becomes text.size(),
        // and start then lands two past it, which ends the loop. A stray line end at the close of
        // the file would leave start equal to the size and fail as an empty line.
        const std::size_t end = std::min(text.find("\r\n", start), text.size());
        const std::string line = text.substr(start, end - start);
        std::smatch pieces;
        ASSERT_TRUE(std::regex_match(line, pieces, entry)) << line.substr(0, 200);
        // A tag seen before means that an entry was written twice.
        EXPECT_TRUE(tags.insert(pieces[1]).second) << pieces[1];
        start = end + 2;
    }
    // 8 threads of 2000 entries make 16000 different tags, so none was lost either.
    EXPECT_EQ(tags.size(), std::size_t(kThreads * kEntries));
}

}  // namespace
