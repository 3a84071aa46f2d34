/*
 * Wraps the SQLite calls for opening, preparing and executing, which hand back raw result codes,
 * while FailureStatus turns a failing code into an engine status and notes its text.
 */
#include "sqlite/support.h"

#include <sqlite3.h>

#include "failure_note.h"
#include "tavlek/engine.h"

namespace tavlek::engine {

void StatementDeleter::operator()(sqlite3_stmt* statement) const {
    sqlite3_finalize(statement);
}
// sqlite3_close refuses while statements are unfinalized, so statement handles must be destroyed
// before their connection.
void ConnectionDeleter::operator()(sqlite3* connection) const {
    sqlite3_close(connection);
}

int32_t FailureStatus(int rc, sqlite3* connection) {
    // SQLite's words for the failure, with the file they concern.
    const char* file = connection != nullptr ? sqlite3_db_filename(connection, "main") : nullptr;
    // The connection's message describes its latest call. It is used only when that call's code is
    // rc; otherwise the general text for rc is taken.
    const char* words = connection != nullptr && sqlite3_errcode(connection) == rc
                            ? sqlite3_errmsg(connection)
                            : sqlite3_errstr(rc);
    NoteFailure(file != nullptr && *file != '\0' ? std::string(file) + ": " + words : words);
    // The low byte is the primary code: SQLITE_BUSY_SNAPSHOT, 517, gives 5, SQLITE_BUSY.
    switch (rc & 0xFF) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return S_TIMEOUT;
        case SQLITE_NOTADB:
            return S_DICTMISMATCH;
        case SQLITE_READONLY:
            return S_READONLY;
        case SQLITE_CANTOPEN:
            return S_NOFILE;
        default:
            return S_STORAGE;
    }
}

int OpenConnection(const std::string& path, int flags, ConnectionHandle* connection) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    // Owned before rc is looked at, since a failed open usually still yields a handle that must be
    // closed.
    connection->reset(raw);
    if (rc == SQLITE_OK) {
        sqlite3_extended_result_codes(raw, 1);
    }
    return rc;
}

int Prepare(sqlite3* connection, const std::string& sql, StatementHandle* statement) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v3(connection, sql.c_str(), static_cast<int>(sql.size()) + 1,
                                SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
    statement->reset(raw);
    return rc;
}

int Exec(sqlite3* connection, const char* sql) {
    return sqlite3_exec(connection, sql, nullptr, nullptr, nullptr);
}

ResetOnExit::~ResetOnExit() {
    sqlite3_reset(m_Statement);
}

}  // namespace tavlek::engine
