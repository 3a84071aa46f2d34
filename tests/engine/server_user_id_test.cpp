// A user id held on a server stays exclusive when the server ends the
// session that held it (an administrator, an idle timeout): the next
// transaction takes it again, or is refused when another task took it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine_fixture.h"
#include "test_server.h"

namespace tavlek::engine::testing {
namespace {

using ServerUserIdTest = EngineTest;

// Ends the session that holds the user id on the schema (the engine's lock
// key), and waits until it is gone; the 60 s loop only proves that it did
// not hang.
std::string EndHolderOf(const std::string& schema, const std::string& userid) {
    const std::string key = "hashtextextended('tavlek user id " + schema + "/" + userid + "', 0)";
    return "DO $$DECLARE holder int; BEGIN SELECT pid INTO holder FROM pg_locks WHERE locktype = "
           "'advisory' AND classid = ((" +
           key + " >> 32) & 4294967295)::bigint::oid AND objid = (" + key +
           " & 4294967295)::bigint::oid; IF holder IS NULL THEN RAISE EXCEPTION 'no holder'; "
           "END IF; PERFORM pg_terminate_backend(holder); FOR i IN 1..6000 LOOP PERFORM "
           "pg_stat_clear_snapshot(); IF NOT EXISTS (SELECT 1 FROM pg_stat_activity WHERE pid = "
           "holder) THEN RETURN; END IF; PERFORM pg_sleep(0.01); END LOOP; END$$";
}

// The tasks of another machine: a directory of its own whose server file
// names the same schema.
TEST_F(ServerUserIdTest, ALostHoldIsTakenAgainOrTheTransactionIsRefused) {
    ASSERT_FALSE(m_Schema.empty()) << "a user id is held on a server only there";
    const std::string other = m_Directory + "other/";
    std::filesystem::create_directory(other);
    std::filesystem::copy_file(m_Database + ".server", other + "ss.server");
    const auto otherMachine = [&] {
        TASK* task = NewTask();
        EXPECT_EQ(d_dbfpathA(other.c_str(), task), S_OKAY);
        return task;
    };
    TASK* first = NewTask();
    ASSERT_EQ(d_checkidA("Holder", first), S_OKAY);
    ASSERT_EQ(d_openA("ss", "s", first), S_OKAY);

    ASSERT_EQ(tavlek::testing::ServerSql(m_Schema, EndHolderOf(m_Schema, "Holder")), "");
    ASSERT_EQ(d_trbeginA("t", first), S_OKAY);  // taken again on a new session
    ASSERT_EQ(d_trabortA(first), S_OKAY);
    EXPECT_EQ(d_checkidA("Holder", otherMachine()), S_USERIDHELD);

    ASSERT_EQ(tavlek::testing::ServerSql(m_Schema, EndHolderOf(m_Schema, "Holder")), "");
    TASK* taker = otherMachine();
    ASSERT_EQ(d_checkidA("Holder", taker), S_OKAY);  // free while nobody holds it
    EXPECT_EQ(d_trbeginA("t", first), S_USERIDHELD);
    EXPECT_NE(FailureWords(first).find("the server ended the session that held the user id "
                                       "Holder, and another task has taken it since"),
              std::string::npos)
        << FailureWords(first);
    CloseTask(taker);
    EXPECT_EQ(d_trbeginA("t", first), S_OKAY);  // its own again, once the other let it go
    EXPECT_EQ(d_trabortA(first), S_OKAY);
}

}  // namespace
}  // namespace tavlek::engine::testing
