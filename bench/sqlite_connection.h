// A SQLite connection as the baselines open it: the file made when missing,
// WAL, synchronous=FULL; with statements prepared once and owned by the
// caller, and each save in one BEGIN IMMEDIATE ... COMMIT. Every failure
// raises std::runtime_error with SQLite's message.
//
// Not thread-safe: one connection per thread.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <memory>

namespace bench {

class SqliteConnection {
  public:
    struct Closer {
        void operator()(sqlite3* db) const { sqlite3_close(db); }
        void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
    };
    using Statement = std::unique_ptr<sqlite3_stmt, Closer>;

    explicit SqliteConnection(const std::filesystem::path& path);

    sqlite3* get() const { return m_Db.get(); }
    void Exec(const char* sql);
    // A statement that the connection's owner keeps and reuses.
    Statement Prepare(const char* sql);
    // Steps a statement that gives no row, and resets it.
    void Run(sqlite3_stmt* statement);
    // Steps a query to its first row, which must be there; the caller resets it.
    void StepRow(sqlite3_stmt* statement);
    // Runs work in one durable transaction. When work or the commit raises,
    // rolls back and raises that error again.
    void InTransaction(const std::function<void()>& work);

  private:
    [[noreturn]] void Fail(const char* what);

    std::unique_ptr<sqlite3, Closer> m_Db;  // declared first: closed after the statements
    Statement m_Begin, m_Commit, m_Rollback;
};

}  // namespace bench
