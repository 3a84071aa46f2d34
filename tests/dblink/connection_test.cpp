// The facade's connection and configuration against the scripted engine
// double: SS.CFG, the ss.dbd check, the set-up calls, the outcome lines.

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_double.h"
#include "internal.h"
#include "recording_log.h"
#include "tavlek/dblink.h"
#include "tavlek/engine.h"
#include "tavlek/error.h"
#include "temp_dir.h"

namespace {

using tavlek::test::LogLine;
using tavlek::test::RecordingLog;
using tavlek::testing::TempDir;
using TavlekDBLink::Tavlek;
namespace fs = std::filesystem;

// Drives the facade's open, close, configuration reading and version query with the engine
// replaced by a double that records calls and returns scripted statuses. The tests compare the
// recorded calls, the returned status and the logged lines. A helper fills a temporary directory
// with what an open needs; a test then spoils one part of it or scripts a failing call. The facade
// keeps its task and configuration between calls, so the fixture closes it around each test, and
// tests reset the double where earlier calls would blur the trace. The last tests check
// StringToChar alone, without a database.
constexpr char kReady[] = "Tavlek: Databasen åpnet og klar til bruk.";
constexpr char kBadDictionary[] =
    "Tavlek: Feil i ss.dbd. Sjekk at filen eksisterer og er riktig i forhold til databasen.";
// In decimal this is 1048576, the form in which the option shows up in a trace.
constexpr std::uint32_t kMultiTafOption = 0x100000;

std::u16string U16(const std::string& utf8) {
    return tavlek::text::Utf8ToUtf16(utf8);
}

// The status keeps its sign: -108 ends the line with "(res = -108).".
std::string OpenFailure(int status) {
    return "Tavlek: Feil ved åpning av databasen. (res = " + std::to_string(status) + ").";
}

// A database directory as OpenDB expects it, by hand: SS.CFG, ss.dbd of
// the given size, logfiler/ and data/.
void MakeDatabaseDirectory(const fs::path& dir, const std::string& config,
                           std::uintmax_t dictionarySize = 215135) {
    fs::create_directories(dir / "logfiler");
    fs::create_directories(dir / "data");
    tavlek::testing::WriteFile(dir / "SS.CFG", config);
    // resize_file needs an existing file, so an empty one is written first and then stretched with
    // zero bytes. Directories that exist already are no error above, so the helper can run again
    // on the same path to change one part.
    tavlek::testing::WriteFile(dir / "ss.dbd", "");
    fs::resize_file(dir / "ss.dbd", dictionarySize);
}

class ConnectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Closing comes before the reset: a database left open would otherwise put its closing
        // calls into this test's trace.
        Tavlek::CloseDB();
        engine_double::Reset();
    }
    void TearDown() override { Tavlek::CloseDB(); }

    std::string Dir() const { return m_Temp.path().string(); }
    std::int32_t Open() { return Tavlek::OpenDB(U16(Dir())); }
    // Sets the kept configuration (MULTITAF and LOCKNAME) by one reading.
    void ReadBefore(const std::string& config) {
        tavlek::testing::WriteFile(m_Temp.path() / "SS.CFG", config);
        ASSERT_TRUE(Tavlek::ReadSscfg(U16(Dir())));
    }
    // CloseDB finds nothing to close.
    static void ExpectClosed() {
        // Without this reset, calls made earlier in the test would be taken for calls of the
        // close.
        engine_double::Reset();
        Tavlek::CloseDB();
        EXPECT_TRUE(engine_double::Calls().empty());
    }
    // Goes by the first argument, because d_on_optA is also called with option 8 when MULTITAF is
    // off.
    static bool MultiTafSwitchedOn() {
        for (const auto& call : engine_double::CallsOf("d_on_optA")) {
            if (std::get<std::int64_t>(call.args[0]) == kMultiTafOption) {
                return true;
            }
        }
        return false;
    }

    TempDir m_Temp;
    RecordingLog m_Log;
};

// Pins the whole sequence. The task comes first because the later calls take it, and d_openA comes
// last, after the paths, pages, options and user id are set. The directories are passed with a
// slash at the end, while the database is passed as a plain path, data/ss.
TEST_F(ConnectionTest, SuccessfulOpenMakesEveryCallInOrder) {
    MakeDatabaseDirectory(m_Temp.path(), "LOCKNAME=lm1\nMULTITAF=NO\n");
    ASSERT_EQ(Open(), 0);
    const std::string dir = Dir();
    EXPECT_EQ(engine_double::Trace(), (std::vector<std::string>{
                                          "d_opentaskA(pointer)",
                                          "d_lockmgrA(\"lm1\", task)",
                                          "d_dblogA(\"" + dir + "/logfiler/\", task)",
                                          "d_dbtafA(\"" + dir + "/logfiler/\", task)",
                                          "d_ctbpathA(\"" + dir + "/\", task)",
                                          "d_dbdpathA(\"" + dir + "/data/\", task)",
                                          "d_dbfpathA(\"" + dir + "/data/\", task)",
                                          "d_setpagesA(128, 16, task)",
                                          "d_on_optA(8, task)",
                                          "psp_lmcFindA(\"TCP\")",
                                          "d_lockcommA(lockcomm, task)",
                                          "d_checkidA(\"PelkoServer\", task)",
                                          "d_dbuseridA(\"PelkoServer\", task)",
                                          "d_openA(\"" + dir + "/data/ss\", \"s\", task)",
                                      }));
    EXPECT_EQ(m_Log.Lines(), (std::vector<LogLine>{{2, kReady}}));

    engine_double::Reset();
    EXPECT_EQ(Tavlek::CloseDB(), 0);
    // The second close returns 0 as well but reaches no engine: the trace below holds one d_closeA
    // and one d_closetaskA for the two calls.
    EXPECT_EQ(Tavlek::CloseDB(), 0);
    EXPECT_EQ(engine_double::Trace(),
              (std::vector<std::string>{"d_closeA(task)", "d_closetaskA(task)"}));
}

// The extra option comes directly after option 8, which moves psp_lmcFindA from index 9 of the
// trace to index 10.
TEST_F(ConnectionTest, MultiTafSwitchesOnTheSecondOption) {
    MakeDatabaseDirectory(m_Temp.path(), "MULTITAF=YES\nLOCKNAME=lm\n");
    ASSERT_EQ(Open(), 0);
    const auto trace = engine_double::Trace();
    ASSERT_GE(trace.size(), 10u);
    EXPECT_EQ(trace[8], "d_on_optA(8, task)");
    EXPECT_EQ(trace[9], "d_on_optA(1048576, task)");
    EXPECT_EQ(trace[10], "psp_lmcFindA(\"TCP\")");
}

// One content of SS.CFG and what an open makes of it. When opens is false, the test returns before
// it looks at multiTaf and lockManager, so their values do not matter there.
struct ConfigCase {
    const char* name;
    std::string priorMultiTaf;  // MULTITAF value of a reading before the case's
    std::string config;
    bool opens;
    bool multiTaf;
    std::string lockManager;  // bytes handed to d_lockmgrA
};

// The case's name, not its bytes, in test names and failure messages.
void PrintTo(const ConfigCase& c, std::ostream* os) {
    *os << c.name;
}

// Low byte first, after the mark FF FE: U+00E5 becomes E5 00. The zero bytes are appended one at a
// time, so the string keeps its full length.
std::string Utf16Le(const std::u16string& text) {
    std::string bytes = "\xFF\xFE";
    for (const char16_t c : text) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    }
    return bytes;
}

// High byte first, after the mark FE FF: U+20AC becomes 20 AC.
std::string Utf16Be(const std::u16string& text) {
    std::string bytes = "\xFE\xFF";
    for (const char16_t c : text) {
        bytes += static_cast<char>(c >> 8);
        bytes += static_cast<char>(c & 0xFF);
    }
    return bytes;
}

// UTF-32 with its byte-order mark.
std::string Utf32(const std::u32string& text, bool bigEndian) {
    std::string bytes;
    for (const char32_t c : U"\uFEFF" + text) {
        for (int i = 0; i < 4; ++i) {
            // For i = 0 the shift is 0 in little-endian order and 24 in big-endian order. The
            // little-endian mark comes out as FF FE 00 00, which starts like the UTF-16 mark, so a
            // reader has to test for the longer mark first.
            const int shift = 8 * (bigEndian ? 3 - i : i);
            bytes += static_cast<char>((c >> shift) & 0xFF);
        }
    }
    return bytes;
}

class ConfigFileTest : public ConnectionTest, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(ConfigFileTest, ReadsKeysAsDecided) {
    const ConfigCase& c = GetParam();
    MakeDatabaseDirectory(m_Temp.path(), "");
    // Leaves known values from an earlier reading, so that a case shows what is kept. A MULTITAF
    // value survives a file without that key, but the lock name "prior" does not help: a file
    // without a LOCKNAME key still fails to open.
    ReadBefore("MULTITAF=" + c.priorMultiTaf + "\nLOCKNAME=prior\n");
    tavlek::testing::WriteFile(m_Temp.path() / "SS.CFG", c.config);

    if (!c.opens) {
        EXPECT_EQ(Open(), 2);
        EXPECT_TRUE(engine_double::Calls().empty());
        // The logged path ends in lower-case ss.cfg, although the file that is read is SS.CFG.
        EXPECT_EQ(m_Log.Lines(),
                  (std::vector<LogLine>{
                      {1, "Tavlek: Klarte ikke lese ss.cfg. (Path: " + Dir() + "/ss.cfg)"}}));
        return;
    }
    ASSERT_EQ(Open(), 0);
    EXPECT_EQ(MultiTafSwitchedOn(), c.multiTaf);
    const auto lockmgr = engine_double::CallsOf("d_lockmgrA");
    ASSERT_EQ(lockmgr.size(), 1u);
    // Compares the bytes after conversion to the engine's code page, in which the euro sign is the
    // single byte 80.
    EXPECT_EQ(std::get<engine_double::Bytes>(lockmgr[0].args[0]).value, c.lockManager);
}

// A line is split at its last equals sign: "LOCKNAME=LM=1" has the key "LOCKNAME=LM", which is no
// known key, so the open fails. Blanks belong to key and value: "Yes " is not YES and switches off
// an earlier YES. An empty LOCKNAME still opens, because the key is there. In the case cut short,
// three of the last character's four bytes are present, and they come out as one question mark;
// the literal needs its explicit length because it contains NULs.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigFileTest,
    ::testing::Values(
        ConfigCase{"LowerCaseKeyAndValue", "NO", "multitaf=yes\nLOCKNAME=a", true, true, "a"},
        ConfigCase{"ValueWithTrailingBlank", "YES", "MULTITAF=Yes \nLOCKNAME=a", true, false, "a"},
        ConfigCase{"BlanksAroundEqualsIgnored", "NO", "MULTITAF = YES\nLOCKNAME=a", true, false,
                   "a"},
        ConfigCase{"EmptyValueClears", "YES", "MULTITAF=\nLOCKNAME=a", true, false, "a"},
        ConfigCase{"KeptFromEarlierReading", "YES", "LOCKNAME=a", true, true, "a"},
        ConfigCase{"SplitAtLastEquals", "NO", "LOCKNAME=LM=1", false, false, ""},
        ConfigCase{"EqualsFirstIgnored", "NO", "=LOCKNAME", false, false, ""},
        ConfigCase{"BlankAfterKeyIgnored", "NO", "LOCKNAME =a", false, false, ""},
        ConfigCase{"EmptyLockName", "NO", "LOCKNAME=", true, false, ""},
        ConfigCase{"LastLockNameWins", "NO", "LOCKNAME=first\nLOCKNAME=second\n", true, false,
                   "second"},
        ConfigCase{"ValueKeepsBlanks", "NO", "LOCKNAME= host ", true, false, " host "},
        ConfigCase{"LineEndsCrLfAndCr", "NO", "lockname=h\r\nMultiTaf=YES\rX=1", true, true, "h"},
        ConfigCase{"DotlessIUpperCasesToI", "NO", "MULT\xC4\xB1TAF=yes\nLOCKNAME=a", true, true,
                   "a"},
        ConfigCase{"Utf8WithMark", "NO", "\xEF\xBB\xBFLOCKNAME=\xC3\xB8", true, false, "\xF8"},
        ConfigCase{"Utf16LittleEndian", "NO", Utf16Le(u"LOCKNAME=l\u00E5\r\nMULTITAF=YES"), true,
                   true, "l\xE5"},
        ConfigCase{"Utf16BigEndian", "NO", Utf16Be(u"MULTITAF=YES\nLOCKNAME=\u20AC"), true, true,
                   "\x80"},
        ConfigCase{"Utf32LittleEndian", "NO", Utf32(U"LOCKNAME=l\u00E5\r\nMULTITAF=YES", false),
                   true, true, "l\xE5"},
        ConfigCase{"Utf32BigEndian", "NO", Utf32(U"MULTITAF=YES\nLOCKNAME=\u20AC", true), true,
                   true, "\x80"},
        ConfigCase{"Utf32CutShortAtTheEnd", "NO",
                   Utf32(U"LOCKNAME=a", false) + std::string("b\0\0", 3), true, false, "a?"},
        ConfigCase{"EmptyFile", "NO", "", false, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectionTest, MissingOrUnreadableConfigRaisesFileErrorNamingThePath) {
    MakeDatabaseDirectory(m_Temp.path(), "LOCKNAME=a");
    const fs::path config = m_Temp.path() / "SS.CFG";
    fs::remove(config);
    // Only the upper-case name counts.
    tavlek::testing::WriteFile(m_Temp.path() / "ss.cfg", "LOCKNAME=a");
    try {
        Open();
        FAIL() << "no error";
    } catch (const tavlek::FileError& error) {
        EXPECT_EQ(error.path(), config);
        EXPECT_NE(std::string(error.what()).find(config.string()), std::string::npos);
    }
    fs::create_directory(config);
    // A directory under the right name raises just as a missing file does. Both differ from a
    // readable file without a lock name, which returns 2 and logs a line; here nothing is logged
    // and the engine is not called.
    EXPECT_THROW(Open(), tavlek::FileError);
    EXPECT_TRUE(engine_double::Calls().empty());
    EXPECT_TRUE(m_Log.Lines().empty());
}

TEST_F(ConnectionTest, ConfigThatIsNoRegularFileOrTooLargeIsRefusedWithoutReadingIt) {
    MakeDatabaseDirectory(m_Temp.path(), "LOCKNAME=a");
    const fs::path config = m_Temp.path() / "SS.CFG";
    const auto refusal = [&] {
        try {
            Open();
        } catch (const tavlek::FileError& error) {
            EXPECT_EQ(error.path(), config);
            return std::string(error.what());
        }
        return std::string("no error");
    };
    fs::remove(config);
    // Opening a FIFO for reading normally blocks until a writer comes, so a plain open of this
    // file would hang the test.
    ASSERT_EQ(::mkfifo(config.c_str(), 0644), 0);
    EXPECT_EQ(refusal(), "cannot open " + config.string() + ": not a regular file");
    fs::remove(config);
    // The link is judged by its target, a device whose data has no end.
    fs::create_symlink("/dev/zero", config);
    EXPECT_EQ(refusal(), "cannot open " + config.string() + ": not a regular file");
    fs::remove(config);
    // The file is 11 + 65536 = 65547 bytes long. Its first line is a valid lock name, so the size
    // alone is the reason for the refusal.
    tavlek::testing::WriteFile(config, "LOCKNAME=a\n" + std::string(64 * 1024, '#'));
    EXPECT_EQ(refusal(), "cannot read " + config.string() + ": larger than 65536 bytes");
    EXPECT_TRUE(engine_double::Calls().empty());
}

TEST_F(ConnectionTest, WrongDictionarySizeFailsAfterReadingTheConfig) {
    // One byte too few and one too many: the size has to match exactly, not just reach a minimum.
    for (const std::uintmax_t size : {215134u, 215136u}) {
        SCOPED_TRACE(size);
        MakeDatabaseDirectory(m_Temp.path(), "MULTITAF=NO\nLOCKNAME=a");
        // This open sets the kept MULTITAF to NO, so that the YES found at the end of the round
        // can only come from the failed open in between.
        ASSERT_EQ(Open(), 0);
        Tavlek::CloseDB();
        engine_double::Reset();

        MakeDatabaseDirectory(m_Temp.path(), "MULTITAF=YES\nLOCKNAME=a", size);
        EXPECT_EQ(Open(), 2);
        EXPECT_TRUE(engine_double::Calls().empty());

        // The failed open has read MULTITAF=YES, and a file without the key keeps it.
        MakeDatabaseDirectory(m_Temp.path(), "LOCKNAME=a");
        ASSERT_EQ(Open(), 0);
        EXPECT_TRUE(MultiTafSwitchedOn());
        Tavlek::CloseDB();
    }
    // Each round logs three lines, for its good, its failed and its last open, and there are two
    // rounds.
    const std::vector<LogLine> once{{2, kReady}, {3, kBadDictionary}, {2, kReady}};
    std::vector<LogLine> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(m_Log.Lines(), twice);

    fs::remove(m_Temp.path() / "ss.dbd");
    EXPECT_EQ(Open(), 2);
    // A directory in place of ss.dbd gives the same result as a missing file.
    fs::create_directory(m_Temp.path() / "ss.dbd");
    EXPECT_EQ(Open(), 2);
    EXPECT_EQ(m_Log.Lines().back(), (LogLine{3, kBadDictionary}));
}

TEST_F(ConnectionTest, MissingDirectoryGivesTwoWithTheOutcomeLine) {
    // No directory can have a name with a NUL or an unpaired surrogate in it;
    // cut at the NUL or made UTF-8, the name would be another directory's.
    const std::vector<tavlek::Text> missing{std::nullopt, u"", U16(Dir() + "/nope"),
                                            U16(Dir()) + u'\0' + u"/nope", U16(Dir()) + u'\xD800'};
    ASSERT_TRUE(fs::create_directory(Dir() + "/\xEF\xBF\xBD"));  // U+FFFD
    for (const auto& path : missing) {
        EXPECT_EQ(Tavlek::OpenDB(path), 2);
    }
    EXPECT_TRUE(engine_double::Calls().empty());
    // Each refused path logs one line with status 2, and none of them gets as far as creating a
    // task.
    EXPECT_EQ(m_Log.Lines(), std::vector<LogLine>(missing.size(), {1, OpenFailure(2)}));

    // After an open that has not been closed the outcome line says open.
    MakeDatabaseDirectory(m_Temp.path(), "LOCKNAME=a");
    ASSERT_EQ(Open(), 0);
    EXPECT_EQ(Tavlek::OpenDB(U16(Dir() + "/nope")), 2);
    EXPECT_EQ(m_Log.Lines().back(), (LogLine{2, kReady}));
}

TEST_F(ConnectionTest, UserIdRefusalReturnsItsStatusSilentlyAndClosesTheTask) {
    MakeDatabaseDirectory(m_Temp.path(), "LOCKNAME=a");
    for (const std::int32_t status : {S_USERIDHELD, S_BADUSERID}) {
        SCOPED_TRACE(status);
        // Clears the calls of the round before, so that the end of the trace belongs to this
        // status.
        engine_double::Reset();
        engine_double::Script("d_checkidA", 1, status);
        EXPECT_EQ(Open(), status);
        const auto trace = engine_double::Trace();
        ASSERT_GE(trace.size(), 2u);
        // The refused check is followed directly by the closing of the task, so d_openA was not
        // reached.
        EXPECT_EQ(trace[trace.size() - 2], "d_checkidA(\"PelkoServer\", task)");
        EXPECT_EQ(trace.back(), "d_closetaskA(task)");
    }
    EXPECT_TRUE(m_Log.Lines().empty());
    ExpectClosed();
}

TEST_F(ConnectionTest, OtherUserIdStatusesLetTheOpenGoOn) {
    MakeDatabaseDirectory(m_Temp.path(), "LOCKNAME=a");
    // A negative status is not a refusal in itself: after -5 the open goes on and returns 0,
    // unlike with the two statuses of the test above.
    engine_double::Script("d_checkidA", 1, -5);
    EXPECT_EQ(Open(), 0);
}

TEST_F(ConnectionTest, FailedOpenPassesTheStatusWithItsSignAndClosesTheTask) {
    MakeDatabaseDirectory(m_Temp.path(), "LOCKNAME=a");
    engine_double::Script("d_openA", 1, -108);
    EXPECT_EQ(Open(), -108);
    const auto trace = engine_double::Trace();
    // The task existed before d_openA failed, so the open has to close it itself. The check at the
    // end shows that the facade also let go of it, since a later CloseDB makes no engine call.
    EXPECT_EQ(trace.back(), "d_closetaskA(task)");
    EXPECT_EQ(m_Log.Lines(), (std::vector<LogLine>{{1, OpenFailure(-108)}}));
    ExpectClosed();
}

TEST_F(ConnectionTest, TaskThatCannotBeCreatedGivesTwo) {
    MakeDatabaseDirectory(m_Temp.path(), "LOCKNAME=a");
    engine_double::Script("d_opentaskA", 1, -110);
    // The engine's -110 is not passed on: the open returns 2 and logs 2. No task came into being,
    // so none is closed.
    EXPECT_EQ(Open(), 2);
    EXPECT_EQ(engine_double::Trace(), (std::vector<std::string>{"d_opentaskA(pointer)"}));
    EXPECT_EQ(m_Log.Lines(), (std::vector<LogLine>{{1, OpenFailure(2)}}));
}

TEST_F(ConnectionTest, WithoutLoggerResultsAreTheSameAndNothingIsWritten) {
    // Takes the recorder out of use, so m_Log has to stay empty through a missing directory, a
    // failed open, a good one and a configuration without a lock name.
    Tavlek::SetLogger(nullptr);
    MakeDatabaseDirectory(m_Temp.path(), "LOCKNAME=a");
    EXPECT_EQ(Tavlek::OpenDB(U16(Dir() + "/nope")), 2);
    engine_double::Script("d_openA", 1, -1);
    EXPECT_EQ(Open(), -1);
    // The scripted failure applied to the open before; this one succeeds without a reset of the
    // double.
    EXPECT_EQ(Open(), 0);
    tavlek::testing::WriteFile(m_Temp.path() / "SS.CFG", "");
    EXPECT_EQ(Open(), 2);
    EXPECT_TRUE(m_Log.Lines().empty());
}

// A directory path of exactly `length` bytes, made of nested directories.
fs::path PathOfLength(const fs::path& base, std::size_t length) {
    std::string path = base.string();
    while (path.size() < length) {
        // Each round adds a slash and at most 100 letters, which keeps every name well below the
        // usual limit for one file name. From 20 bytes to 249 the rounds give 121, 222 and 249. A
        // base that is already long enough is returned unchanged.
        path += '/' + std::string(std::min<std::size_t>(100, length - path.size() - 1), 'd');
    }
    return path;
}

TEST_F(ConnectionTest, PathTheEngineWouldNotBeGivenWholeGivesTwoBeforeAnyTask) {
    // 249 bytes + "/logfiler/" is 259 bytes: the longest that fits.
    const fs::path longest = PathOfLength(m_Temp.path(), 249);
    MakeDatabaseDirectory(longest, "LOCKNAME=a");
    ASSERT_EQ(Tavlek::OpenDB(U16(longest.string())), 0);
    EXPECT_EQ(std::get<engine_double::Bytes>(engine_double::CallsOf("d_openA")[0].args[0]).value,
              longest.string() + "/data/ss");
    Tavlek::CloseDB();

    // A letter of the code page reaches the engine as its code-page byte.
    const fs::path norwegian = m_Temp.path() / "bl\xC3\xA5";
    MakeDatabaseDirectory(norwegian, "LOCKNAME=a");
    // The check below takes the first recorded d_openA, which would be that of the longest path
    // without this reset.
    engine_double::Reset();
    ASSERT_EQ(Tavlek::OpenDB(U16(norwegian.string())), 0);
    EXPECT_EQ(std::get<engine_double::Bytes>(engine_double::CallsOf("d_openA")[0].args[0]).value,
              Dir() + "/bl\xE5/data/ss");
    Tavlek::CloseDB();

    // Cut, or with a character that the code page lacks, the path would name
    // another directory.
    const fs::path tooLong = PathOfLength(m_Temp.path(), 250);
    const fs::path outsideCodePage = m_Temp.path() / "\xE4\xB8\xAD";
    for (const fs::path& dir : {tooLong, outsideCodePage}) {
        SCOPED_TRACE(dir.string());
        // Both directories really exist with all their files, so the refusal comes from the path
        // itself. At 250 bytes the path with "/logfiler/" is 260 bytes long, one more than fits.
        MakeDatabaseDirectory(dir, "LOCKNAME=a");
        engine_double::Reset();
        EXPECT_EQ(Tavlek::OpenDB(U16(dir.string())), 2);
        EXPECT_TRUE(engine_double::Calls().empty());
        EXPECT_EQ(m_Log.Lines().back(), (LogLine{1, OpenFailure(2)}));
    }
}

TEST_F(ConnectionTest, ClosedFacadeHandsTheEngineNoStaleTask) {
    MakeDatabaseDirectory(m_Temp.path(), "LOCKNAME=a");
    ASSERT_EQ(Open(), 0);
    Tavlek::CloseDB();
    engine_double::Reset();
    // The query still calls the engine after a close, but with a null task and database number 0.
    // The scripted error then gives version 0 without a read.
    engine_double::Script("d_recfrstA", 1, S_BADARG);
    EXPECT_EQ(Tavlek::GetDBVersjon(), 0);
    EXPECT_EQ(engine_double::Trace(), (std::vector<std::string>{"d_recfrstA(basidata, null, 0)"}));
}

TEST_F(ConnectionTest, VersionIsTheFirstFieldOfBasidataWidenedWithItsSign) {
    // Sets the facade's task and database number by hand instead of opening, so the trace holds
    // the query's calls alone.
    TavlekDBLink::dbTask = engine_double::FakeTask();
    Tavlek::db = 3;
    // FF FF is -1 as a signed 16-bit number; widened without its sign it would be 65535.
    engine_double::ScriptRead(1, std::string("\xFF\xFF", 2));
    EXPECT_EQ(Tavlek::GetDBVersjon(), -1);
    EXPECT_EQ(engine_double::Trace(), (std::vector<std::string>{"d_recfrstA(basidata, task, 3)",
                                                                "d_recreadA([2 bytes], task, 3)"}));

    engine_double::Reset();
    // When no record is found the version is 0, and d_recreadA is not called.
    engine_double::Script("d_recfrstA", 1, S_NOTFOUND);
    EXPECT_EQ(Tavlek::GetDBVersjon(), 0);
    EXPECT_EQ(engine_double::Trace(), (std::vector<std::string>{"d_recfrstA(basidata, task, 3)"}));
    // Both are put back before the fixture's CloseDB, which would otherwise find the fake task
    // still set.
    Tavlek::db = 0;
    TavlekDBLink::dbTask = nullptr;
}

// size is the length of the whole buffer, and expected has exactly that many bytes, the zeros
// after the text included.
struct StringToCharCase {
    const char* name;
    tavlek::Text text;
    std::int16_t size;
    std::string expected;  // the whole buffer
};

void PrintTo(const StringToCharCase& c, std::ostream* os) {
    *os << c.name;
}

class StringToCharTest : public ::testing::TestWithParam<StringToCharCase> {};

TEST_P(StringToCharTest, FillsTheWholeBuffer) {
    const auto& c = GetParam();
    // Filled with AA first, so that a byte the function leaves unwritten shows up in the
    // comparison.
    std::string buffer(static_cast<std::size_t>(c.size), '\xAA');
    EXPECT_EQ(TavlekDBLink::StringToChar(c.text, buffer.data(), c.size), buffer.data());
    EXPECT_EQ(buffer, c.expected);
}

// The last byte is kept for a NUL: 150 letters in a buffer of 100 give 99 letters and a zero, and
// a buffer of one byte holds the zero alone. Line ends are removed at the end of the text only. A
// character that the code page lacks becomes a question mark. The text with a NUL inside is built
// with its length, since the literal alone would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, StringToCharTest,
    ::testing::Values(
        StringToCharCase{"Null", std::nullopt, 10, std::string(10, '\0')},
        StringToCharCase{"Empty", u"", 100, std::string(100, '\0')},
        StringToCharCase{"TrailingCrLfCleared", u"abc\r\n", 10, "abc" + std::string(7, '\0')},
        StringToCharCase{"CutToSizeLessOne", std::u16string(150, u'x'), 100,
                         std::string(99, 'x') + '\0'},
        StringToCharCase{"CrLfAlone", u"\r\n", 10, std::string(10, '\0')},
        StringToCharCase{"InnerCrKept", u"a\rb", 10, "a\rb" + std::string(7, '\0')},
        StringToCharCase{"LeadingLineEndsKept", u"\r\na\n\n", 10, "\r\na" + std::string(7, '\0')},
        StringToCharCase{"CodePage", u"\u00E6\u00F8\u00E5\u20AC\u4E2D", 10,
                         "\xE6\xF8\xE5\x80?" + std::string(5, '\0')},
        StringToCharCase{"StopsAtNul", std::u16string(u"ab\0cd", 5), 6,
                         "ab" + std::string(4, '\0')},
        StringToCharCase{"OneByteBuffer", u"abc", 1, std::string(1, '\0')}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
