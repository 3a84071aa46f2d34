// The file that puts a database on a server: beside where the embedded
// database file would be, "<database>.server" (for example data/ss.server)
// names the PostgreSQL database and the schema that hold it. Its text, UTF-8,
// one setting a line, LF-terminated, lines starting with '#' ignored:
//
//   connection=<libpq connection string>   e.g. service=tavlek
//   schema=<schema name>                   [a-z_][a-z0-9_]*, at most 63 bytes
//
// The connection string never holds a password: credentials come from
// libpq's own means (service file, password file, environment). A string
// that carries one is refused, when written and when read.
//
// Thread-safe: pure functions and file reads.
#pragma once

#include <cstdint>
#include <string>

namespace tavlek::engine::pg {

struct ServerAddress {
    std::string connection;  // libpq connection string
    std::string schema;
};

// The path of the server file of the database at path (the embedded file's path).
std::string ServerFilePath(const std::string& database_path);

// Empty when libpq can be loaded; otherwise a message that says it cannot.
std::string ClientProblem();

// Empty when the address can be used; otherwise what is wrong with it (a
// message that never quotes the connection string). Only where
// ClientProblem() is empty: the connection string is read by libpq.
std::string AddressProblem(const ServerAddress& address);

// Reads the server file: S_OKAY, S_NOFILE when there is none (or it is not a
// regular file), S_NOCLIENT when libpq cannot be loaded, S_BADARG when it is
// malformed or its address has a problem.
int32_t ReadServerFile(const std::string& path, ServerAddress* address);

// The file's text for the address.
std::string ServerFileText(const ServerAddress& address);

}  // namespace tavlek::engine::pg
