/*
 * Opens the database, sets its journal and sync modes, and prepares the three transaction
 * statements once, so that a later InTransaction only steps and resets them. The other methods
 * hand a failing result to Fail, which reads the message from the connection itself and so must
 * run before another call on it replaces that message.
 */
#include "sqlite_connection.h"

#include <stdexcept>
#include <string>

namespace bench {

SqliteConnection::SqliteConnection(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    const int rc =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // Owned before rc is looked at: SQLite usually gives a handle even when the open fails, and it
    // must still be closed.
    m_Db.reset(db);
    if (rc != SQLITE_OK) {
        throw std::runtime_error("cannot open " + path.string() + ": " +
                                 (db ? sqlite3_errmsg(db) : "out of memory"));
    }
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=FULL");
    m_Begin = Prepare("BEGIN IMMEDIATE");
    m_Commit = Prepare("COMMIT");
    m_Rollback = Prepare("ROLLBACK");
}

void SqliteConnection::Fail(const char* what) {
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(m_Db.get()));
}

void SqliteConnection::Exec(const char* sql) {
    if (sqlite3_exec(m_Db.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        Fail(sql);
    }
}

SqliteConnection::Statement SqliteConnection::Prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(m_Db.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) !=
        SQLITE_OK) {
        Fail(sql);
    }
    return Statement(statement);
}

void SqliteConnection::Run(sqlite3_stmt* statement) {
    const int rc = sqlite3_step(statement);
    // Reset even after a failure, so the statement can run again; SQLite keeps the step's error
    // for Fail.
    sqlite3_reset(statement);
    if (rc != SQLITE_DONE) {
        Fail(sqlite3_sql(statement));
    }
}

void SqliteConnection::StepRow(sqlite3_stmt* statement) {
    if (sqlite3_step(statement) != SQLITE_ROW) {
        sqlite3_reset(statement);
        Fail(sqlite3_sql(statement));
    }
}

void SqliteConnection::InTransaction(const std::function<void()>& work) {
    // Outside the try: when BEGIN fails there is no transaction to roll back.
    Run(m_Begin.get());
    try {
        work();
        Run(m_Commit.get());
    } catch (...) {
        // The error that stopped the save is the one to raise, not a
        // failure of the rollback after it.
        sqlite3_step(m_Rollback.get());
        sqlite3_reset(m_Rollback.get());
        throw;
    }
}

}  // namespace bench
