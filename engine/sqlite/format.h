// The SQLite file of a database: its tables (derived from the dictionary,
// stated once in sqlite_format.cpp), its format number, creating a file,
// opening one after checking that it is ours, and the connection's pragmas.
// Transactions and row access are SqliteBackend's.
//
// Thread-safe: the functions keep no state.
#pragma once

#include <cstdint>
#include <string>

#include "dictionary.h"
#include "sqlite/support.h"
#include "storage.h"

namespace tavlek::engine {

// The storage format this engine writes and reads.
constexpr int32_t kSqliteFormat = 2;

// The table of batch ids (above), made where it is missing.
constexpr char kBatchTableName[] = "batch_ids";
constexpr char kBatchTableSql[] =
    "CREATE TABLE IF NOT EXISTS batch_ids(id BLOB PRIMARY KEY, record INTEGER NOT NULL, "
    "stored INTEGER NOT NULL) WITHOUT ROWID";

// Names in the schema of a dictionary's file.
std::string TableName(const RecordType& type);
std::string OwnerColumn(const SetType& set);
std::string SeqColumn(const SetType& set);
// "key_K_0, key_K_1, ...", each column followed by suffix.
std::string KeyColumns(const KeyField& key, const char* suffix = "");

// Creates a new file of the dictionary at path; it appears whole or not at
// all. S_DUPLICATE when a database (or a journal of one) is there.
int32_t CreateDatabaseFile(const std::string& path, const Dictionary& dictionary);

// Opens the file at path after checking that it holds the dictionary's
// database in this engine's format: S_NOFILE when there is none (or it is
// not a regular file), S_DICTMISMATCH when it is not ours or of another
// dictionary, S_FORMAT when it is of another storage format.
int32_t OpenDatabaseFile(const std::string& path, OpenMode mode, const Dictionary& dictionary,
                         int lockTimeoutMs, ConnectionHandle* connection);

// The storage format recorded in the file at path, read without changing
// anything: S_DICTMISMATCH when the file is not one of ours.
int32_t ReadDatabaseFormat(const std::string& path, int lockTimeoutMs, int32_t* format);

}  // namespace tavlek::engine
