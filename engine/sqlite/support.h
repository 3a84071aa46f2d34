// What every part of the SQLite storage uses to talk to SQLite: RAII owners
// of the connection and of statements, the one mapping of result codes to
// statuses, preparing, and the guard that resets a statement after its use.
//
// Thread-safe: the functions keep no state; a handle is used by one thread
// at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace tavlek::engine {

struct StatementDeleter {
    void operator()(sqlite3_stmt* statement) const;
};
using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

struct ConnectionDeleter {
    void operator()(sqlite3* connection) const;
};
using ConnectionHandle = std::unique_ptr<sqlite3, ConnectionDeleter>;

// The status of a result code that ended a step or call which did not do
// what it was asked (a failed step, or a row where none was expected): never
// S_OKAY. Busy and locked are S_TIMEOUT, read-only S_READONLY.
int32_t FailureStatus(int rc, sqlite3* connection);

// Opens a connection with extended result codes; the SQLite result code.
int OpenConnection(const std::string& path, int flags, ConnectionHandle* connection);
// Prepares one statement to be kept for the connection's life.
int Prepare(sqlite3* connection, const std::string& sql, StatementHandle* statement);
int Exec(sqlite3* connection, const char* sql);

// Resets a statement when the scope of its use ends, so that no statement
// keeps a read transaction open or holds on to a bound buffer.
class ResetOnExit {
  public:
    explicit ResetOnExit(const StatementHandle& statement) : m_Statement(statement.get()) {}
    ResetOnExit(const ResetOnExit&) = delete;
    ResetOnExit& operator=(const ResetOnExit&) = delete;
    ~ResetOnExit();
    sqlite3_stmt* operator*() const { return m_Statement; }

  private:
    sqlite3_stmt* m_Statement;
};

}  // namespace tavlek::engine
