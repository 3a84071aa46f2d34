// A database on a PostgreSQL server: the address that a database directory's
// server file (tavlek/directory_layout.h) holds, the checks that an address
// can be used, and the file's text. The engine reads the file and owns its
// format; setup writes it through these calls.
//
// Thread-safe: pure functions.
#pragma once

#include <string>

namespace tavlek::server {

// Where a database on a server lives.
struct ServerAddress {
    std::string connection;  // libpq connection string, e.g. "service=tavlek"
    std::string schema;      // the schema that holds the database
};

// The path of the server file of the database at database_path (the embedded
// database file's path).
std::string ServerFilePath(const std::string& database_path);

// Empty when libpq can be loaded; otherwise a message that says it cannot.
std::string ClientProblem();

// Empty when the address can be used; otherwise what is wrong with it (a
// message that never quotes the connection string). Only where
// ClientProblem() is empty: the connection string is read by libpq.
std::string AddressProblem(const ServerAddress& address);

// The server file's text for an address that AddressProblem accepts.
std::string ServerFileText(const ServerAddress& address);

}  // namespace tavlek::server
