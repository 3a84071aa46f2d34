// The schema of a database on a server: its tables (derived from the
// dictionary, stated once in pg/format.cpp), its format number, creating
// it, connecting to it after checking that it is ours, and reading its
// format. Transactions and row access are PgBackend's.
//
// Thread-safe: the functions keep no state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dictionary.h"
#include "pg/connection.h"
#include "pg/server_file.h"
#include "storage.h"

namespace tavlek::engine::pg {

// The storage format this engine writes and reads on a server.
constexpr int32_t kServerFormat = 1;

// The table of batch ids (pg/format.cpp), made where it is missing.
constexpr char kBatchTableSql[] =
    "CREATE TABLE IF NOT EXISTS batch_ids(id bytea PRIMARY KEY, record bigint NOT NULL, "
    "stored bigint NOT NULL)";

// Names in the schema.
std::string TableName(int32_t rectype);
std::string OwnerColumn(int32_t set);
std::string SeqColumn(int32_t set);
std::string KeyColumn(int32_t key);

// Creates the schema of the dictionary in the address's database, whole or
// not at all. S_DUPLICATE when the schema exists; S_NOFILE when the server
// cannot be reached.
int32_t CreateSchema(const ServerAddress& address, const Dictionary& dictionary);

// Drops the address's schema and all in it: S_NOFILE when the server cannot
// be reached or the schema does not exist.
int32_t DropSchema(const ServerAddress& address);

// Connects for use after checking that the schema holds the dictionary's
// database in this format: S_NOFILE when the server cannot be reached or
// the schema does not exist, S_FORMAT, S_DICTMISMATCH.
int32_t ConnectToDatabase(const ServerAddress& address, OpenMode mode, const Dictionary& dictionary,
                          int lockTimeoutMs, std::unique_ptr<Connection>* connection);

// The format the schema records.
int32_t ReadSchemaFormat(const ServerAddress& address, int32_t* format);

}  // namespace tavlek::engine::pg
