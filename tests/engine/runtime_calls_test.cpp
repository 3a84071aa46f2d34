// The set-up, open, close and version calls as the facade makes them, and
// the user id.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "engine_fixture.h"

namespace tavlek::engine::testing {
namespace {

using RuntimeCallsTest = EngineTest;

TEST_F(RuntimeCallsTest, OpenSequenceOfTheFacadeSucceedsAndReadsTheVersion) {
    TASK* task = nullptr;
    ASSERT_EQ(d_opentaskA(&task), S_OKAY);
    ASSERT_NE(task, nullptr);
    // Registered at once, so that TearDown closes the task even if an assertion below ends the
    // test early.
    m_Tasks.push_back(task);
    std::string logs = m_Directory + "logfiler/";
    EXPECT_EQ(d_lockmgrA("lockmgr", task), S_OKAY);
    EXPECT_EQ(d_dblogA(logs.c_str(), task), S_OKAY);
    EXPECT_EQ(d_dbtafA(logs.c_str(), task), S_OKAY);
    EXPECT_EQ(d_ctbpathA(m_Directory.c_str(), task), S_OKAY);
    EXPECT_EQ(d_dbdpathA(m_Directory.c_str(), task), S_OKAY);
    EXPECT_EQ(d_dbfpathA(m_Directory.c_str(), task), S_OKAY);
    EXPECT_EQ(d_setpagesA(128, 16, task), S_OKAY);
    EXPECT_EQ(d_on_optA(8, task), S_OKAY);
    EXPECT_EQ(d_on_optA(0x100000, task), S_OKAY);
    LMC_AVAIL_FCN tcp = psp_lmcFindA("TCP");
    ASSERT_NE(tcp, nullptr);
    // Starts at a value other than S_OKAY, so that an entry function that writes nothing is
    // caught.
    int32_t entryStatus = -1;
    tcp(&entryStatus, nullptr);
    EXPECT_EQ(entryStatus, S_OKAY);
    EXPECT_EQ(psp_lmcFindA("IP"), nullptr);
    EXPECT_EQ(d_lockcommA(tcp, task), S_OKAY);
    EXPECT_EQ(d_checkidA("PelkoServer", task), S_OKAY);
    EXPECT_EQ(d_dbuseridA("PelkoServer", task), S_OKAY);
    EXPECT_EQ(d_openA((m_Directory + "ss").c_str(), "s", task), S_OKAY);

    // A fresh database has no basidata record.
    EXPECT_EQ(d_recfrstA(BASIDATA, task, 0), S_NOTFOUND);
    Bytes<TavlekDBLink::basidata> basidata{};
    basidata[0] = 0xFF;  // versjon -1
    basidata[1] = 0xFF;
    // Marks the last byte, so that the comparison at the end fails if the record is stored or read
    // back short.
    basidata.back() = 0x5A;
    ASSERT_EQ(d_trbeginA("v", task), S_OKAY);
    ASSERT_EQ(d_fillnewA(BASIDATA, basidata.data(), task, 0), S_OKAY);
    ASSERT_EQ(d_trendA(task), S_OKAY);

    // Closing and opening again makes the read below depend on what the commit stored, not on
    // anything the open database kept in memory. The second open gives the bare name, the first
    // the full path; both must reach the same database.
    ASSERT_EQ(d_closeA(task), S_OKAY);
    ASSERT_EQ(d_openA("ss", "s", task), S_OKAY);
    ASSERT_EQ(d_recfrstA(BASIDATA, task, 0), S_OKAY);
    Bytes<TavlekDBLink::basidata> read{};
    ASSERT_EQ(d_recreadA(read.data(), task, 0), S_OKAY);
    EXPECT_EQ(Int16At(read.data(), 0), -1);
    EXPECT_EQ(read, basidata);
    EXPECT_EQ(d_closeA(task), S_OKAY);
    EXPECT_EQ(d_closeA(task), S_DBNOTOPEN);
}

// The order matters: after two refused opens the task must still count as closed, and must still
// be able to open. The last call names database number 1, which is not open even though number 0
// is.
TEST_F(RuntimeCallsTest, OpenFailsWithAStatusForAMissingFileOrABadMode) {
    TASK* task = NewTask();
    EXPECT_EQ(d_openA("nothere", "s", task), S_NOFILE);
    EXPECT_EQ(d_openA("ss", "q", task), S_BADARG);
    EXPECT_EQ(d_recfrstA(BASIDATA, task, 0), S_DBNOTOPEN);
    ASSERT_EQ(d_openA("ss", "s", task), S_OKAY);
    EXPECT_EQ(d_openA("ss", "s", task), S_BADARG);  // one database per task
    EXPECT_EQ(d_recfrstA(BASIDATA, task, 1), S_DBNOTOPEN);
}

TEST_F(RuntimeCallsTest, TaskMadeUnderABadTimeoutSettingRefusesToOpen) {
    // The fixture's lock wait comes back after each; the server's has none.
    for (const auto& [setting, restore] :
         {std::pair{"TAVLEK_LOCK_TIMEOUT_MS", "300"}, std::pair{"TAVLEK_SERVER_TIMEOUT_MS", ""}}) {
        ::setenv(setting, "9223372036854775807", 1);
        // The setting is read when the task is made. NewTask still expects S_OKAY from
        // d_opentaskA, so the bad value, the largest signed 64-bit number, shows up only in
        // d_openA, by which time the environment is already restored.
        TASK* task = NewTask();
        ::setenv(setting, restore, 1);
        EXPECT_EQ(d_openA("ss", "s", task), S_BADARG) << setting;
    }
    ::unsetenv("TAVLEK_SERVER_TIMEOUT_MS");
}

// SetUp has already created the database, so the first call meets an existing one. The second
// shows that a missing directory is reported, not made.
TEST_F(RuntimeCallsTest, CreateRefusesAnExistingDatabase) {
    EXPECT_EQ(d_dbcreateA(m_Directory.c_str(), "ss"), S_DUPLICATE);
    EXPECT_EQ(d_dbcreateA((m_Directory + "missing/").c_str(), "ss"), S_NOFILE);
}

TEST_F(RuntimeCallsTest, PathsArriveAsWindows1252) {
    // Each of these bytes becomes two in UTF-8, E6 turning into C3 A6. The create can therefore
    // succeed only if the engine converts the path before it reaches the file system; the open
    // below checks the same for d_dbfpathA.
    std::string latin = m_Directory + "\xE6\xF8\xE5";       // æøå in Windows-1252
    ASSERT_EQ(d_dbcreateA(latin.c_str(), "ss"), S_NOFILE);  // no such directory yet
    std::filesystem::create_directory(m_Directory + "\xC3\xA6\xC3\xB8\xC3\xA5");  // UTF-8 æøå
    ASSERT_EQ(d_dbcreateA(latin.c_str(), "ss"), S_OKAY);
    TASK* task = nullptr;
    ASSERT_EQ(d_opentaskA(&task), S_OKAY);
    m_Tasks.push_back(task);
    d_dbfpathA((latin + "/").c_str(), task);
    EXPECT_EQ(d_openA("ss", "s", task), S_OKAY);
}

TEST_F(RuntimeCallsTest, UserIdIsHeldByOneTaskUntilItCloses) {
    TASK* first = NewTask();
    TASK* second = NewTask();
    ASSERT_EQ(d_checkidA("PelkoServer", first), S_OKAY);
    EXPECT_EQ(d_checkidA("PelkoServer", first), S_OKAY);  // the holder may ask again
    EXPECT_EQ(d_checkidA("PelkoServer", second), S_USERIDHELD);
    EXPECT_EQ(d_checkidA("Other", second), S_OKAY);
    CloseTask(first);
    EXPECT_EQ(d_checkidA("PelkoServer", second), S_OKAY);
    // Checking another id let go of the one held before.
    TASK* third = NewTask();
    // A task holds one id at a time: second gave up "Other" when it took "PelkoServer" just above,
    // so third can have it although second is still open.
    EXPECT_EQ(d_checkidA("Other", third), S_OKAY);
}

// A lock file that cannot hold the id refuses it, and the open after it,
// so that no task works as if it held an id that another could take too; a
// symlink there is never followed.
TEST_F(RuntimeCallsTest, UserIdLockThatCannotBeTakenRefusesTheIdAndTheOpen) {
    // The name the engine gives the lock file of this user id; each case puts something unusable
    // there before the id is asked for.
    const std::string lock = m_Directory + "PelkoServer.userid.lock";
    const std::string outside = m_Directory + "outside";
    std::filesystem::create_directory(outside);
    const struct {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"directory", [&] { std::filesystem::create_directory(lock); }},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0); }},
        {"dangling symlink", [&] { std::filesystem::create_symlink(outside + "/made", lock); }},
        {"symlink to a file",
         [&] {
             std::ofstream(outside + "/file") << "";
             std::filesystem::create_symlink(outside + "/file", lock);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An ASSERT inside the lambda returns from the lambda only, so the checks below still run
        // after a failed mkfifo.
        c.make();
        TASK* task = NewTask();
        EXPECT_EQ(d_checkidA("PelkoServer", task), S_STORAGE);
        // The task remembers the refused id, so the open fails too, although the database itself
        // is in order.
        EXPECT_EQ(d_openA("ss", "s", task), S_STORAGE);
        // Creating a file through the dangling link would have made this target, so its absence
        // shows that the link was not followed.
        EXPECT_FALSE(std::filesystem::exists(outside + "/made"));
        // Removes the link itself, not what it points to. With the path free, the same task can
        // take the id and open: the earlier refusal is not final.
        std::filesystem::remove(lock);
        EXPECT_EQ(d_checkidA("PelkoServer", task), S_OKAY);
        EXPECT_EQ(d_openA("ss", "s", task), S_OKAY);
        CloseTask(task);
        // Clears any lock file the successful check left, since mkfifo and create_symlink fail on
        // a path that exists. Removing a path that is not there is no error.
        std::filesystem::remove(lock);
        std::filesystem::remove(outside + "/file");
    }
}

TEST_F(RuntimeCallsTest, UnusableUserIdsGiveBadUserId) {
    TASK* task = NewTask();
    const std::string tooLong(TAVLEK_MAX_USERID + 1, 'a');
    const std::string longest(TAVLEK_MAX_USERID, 'a');
    // Each 0x80 ('€') takes three bytes in the lock file's UTF-8 name.
    const std::string longestInUtf8(TAVLEK_MAX_USERID, '\x80');
    // Length is tested on both sides of the limit: TAVLEK_MAX_USERID characters pass and one more
    // fails. The row of 0x80 bytes has the permitted length as given but is refused because its
    // UTF-8 form is three times as long. Dots are refused only when they are the whole id, as
    // "..a" shows, and a letter outside ASCII is accepted.
    const struct {
        const char* userid;
        int32_t status;
    } cases[] = {
        {"", S_BADUSERID},
        {".", S_BADUSERID},
        {"..", S_BADUSERID},
        {"a/b", S_BADUSERID},
        {"a\nb", S_BADUSERID},
        {"a\x7F", S_BADUSERID},
        {tooLong.c_str(), S_BADUSERID},
        {longest.c_str(), S_OKAY},
        {longestInUtf8.c_str(), S_BADUSERID},
        {"Bj\xF8rn", S_OKAY},
        {"..a", S_OKAY},
    };
    // One task serves all the rows, so a refused id must not hinder a good one after it.
    for (const auto& c : cases) {
        EXPECT_EQ(d_checkidA(c.userid, task), c.status) << c.userid;
    }
    EXPECT_EQ(d_checkidA(nullptr, task), S_BADUSERID);
}

TEST_F(RuntimeCallsTest, NullArgumentsGiveBadArg) {
    EXPECT_EQ(d_opentaskA(nullptr), S_BADARG);
    EXPECT_EQ(d_closetaskA(nullptr), S_BADARG);
    EXPECT_EQ(d_openA("ss", "s", nullptr), S_BADARG);
    // The database is open here, so the null buffer is refused for itself and not because the task
    // is closed.
    EXPECT_EQ(d_recreadA(nullptr, OpenTask(), 0), S_BADARG);
    EXPECT_EQ(d_trbeginA("t", nullptr), S_BADARG);
}

}  // namespace
}  // namespace tavlek::engine::testing
