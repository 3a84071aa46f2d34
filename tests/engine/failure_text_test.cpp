// The words of a failure (d_failtextA): what the system, SQLite or libpq
// said, with the file it concerns, kept by the task whose call failed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "test_server.h"

namespace tavlek::engine::testing {
namespace {

using FailureTextTest = EngineTest;

// Replaces the server file of the database (there on either backend now).
void WriteServerFile(const std::string& directory, const std::string& text) {
    std::filesystem::remove(directory + "ss.server");
    std::ofstream(directory + "ss.server") << text;
}

TEST_F(FailureTextTest, AnOpenThatFailsSaysWhyAndNamesTheFile) {
    std::filesystem::remove(m_Database);
    struct Case {
        const char* what;
        std::string serverFile;  // "": none; "fifo": a FIFO in its place
        int32_t status;
        std::string words;
    };
    const std::vector<Case> cases = {
        {"no database", "", S_NOFILE, m_Database + ": No such file or directory"},
        {"a FIFO for a server file", "fifo", S_NOFILE,
         m_Database + ".server: is not a regular file"},
        {"an unknown setting", "connection=host=/nowhere\nport=5\n", S_BADARG,
         m_Database + ".server:2: an unknown setting"},
        {"a setting twice", "schema=a\nschema=b\n", S_BADARG,
         m_Database + ".server:2: schema given a second time"},
        {"no schema", "connection=host=/nowhere\n", S_BADARG,
         m_Database + ".server: no schema line"},
        {"no server there", "connection=host=/nowhere port=5\nschema=s\n", S_NOFILE,
         "connection to server on socket \"/nowhere/.s.PGSQL.5\" failed"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(m_Database + ".server");
        if (c.serverFile == "fifo") {
            ASSERT_EQ(::mkfifo((m_Database + ".server").c_str(), 0600), 0);
        } else if (!c.serverFile.empty()) {
            WriteServerFile(m_Directory, c.serverFile);
        }
        TASK* task = NewTask();
        EXPECT_EQ(d_openA("ss", "r", task), c.status) << c.what;
        EXPECT_NE(FailureWords(task).find(c.words), std::string::npos)
            << c.what << ": " << FailureWords(task);
        CloseTask(task);
    }
}

TEST_F(FailureTextTest, AHeldUserIdNamesItsLockAndASuccessLeavesTheWords) {
    TASK* holder = NewTask();
    ASSERT_EQ(d_checkidA("Holder", holder), S_OKAY);
    TASK* task = NewTask();
    EXPECT_EQ(d_checkidA("Holder", task), S_USERIDHELD);
    const std::string words = FailureWords(task);
    EXPECT_NE(words.find("Holder.userid.lock: another live process holds this user id"),
              std::string::npos)
        << words;
    EXPECT_EQ(d_dbfpathA(m_Directory.c_str(), task), S_OKAY);
    EXPECT_EQ(FailureWords(task), words);
    char small[8];
    ASSERT_EQ(d_failtextA(small, sizeof small, task), S_OKAY);
    EXPECT_EQ(std::string(small), words.substr(0, 7));
    EXPECT_EQ(d_failtextA(nullptr, 8, task), S_BADARG);
}

// A role that may connect but not use the schema gets its own status and
// the server's words, not "another dictionary".
TEST_F(FailureTextTest, AMissingPrivilegeOnTheServerIsNamedAsSuch) {
    ASSERT_FALSE(m_Schema.empty()) << "privileges are the server's";
    const std::string role = m_Schema + "_reader";
    // Roles are the cluster's superuser's to make (trust on its socket).
    const std::string superuser = tavlek::testing::ServerConnection() + " user=postgres";
    ASSERT_EQ(tavlek::testing::ServerSql(m_Schema, "CREATE ROLE " + role + " LOGIN", superuser),
              "");
    WriteServerFile(m_Directory, "connection=" + tavlek::testing::ServerConnection() +
                                     " user=" + role + "\nschema=" + m_Schema + "\n");
    TASK* task = NewTask();
    EXPECT_EQ(d_openA("ss", "r", task), S_NOPRIVILEGE);
    EXPECT_NE(FailureWords(task).find("permission denied for schema " + m_Schema),
              std::string::npos)
        << FailureWords(task);
    CloseTask(task);
    tavlek::testing::ServerSql(m_Schema, "DROP ROLE " + role, superuser);
}

}  // namespace
}  // namespace tavlek::engine::testing
