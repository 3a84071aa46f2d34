// The file that puts a database on a server: beside where the embedded
// database file would be, "<database>.server" (for example data/ss.server)
// names the PostgreSQL database and the schema that hold it. Its text, UTF-8,
// one setting a line, LF-terminated, lines starting with '#' ignored:
//
//   connection=<libpq connection string>   e.g. service=tavlek
//   schema=<schema name>                   [a-z_][a-z0-9_]*, at most 63 bytes
//
// The connection string never holds a secret (password, sslpassword: the
// options libpq marks secret): credentials come from libpq's own means
// (service file, password file, environment). A string that carries one is
// refused, when written and when read.
//
// The engine owns this format: it reads the file here and writes its text
// through the public face, tavlek/database_server.h, whose names it uses.
//
// Thread-safe: pure functions and file reads.
#pragma once

#include <cstdint>
#include <string>

#include "tavlek/database_server.h"

namespace tavlek::engine::pg {

using server::AddressProblem;
using server::ClientProblem;
using server::ServerAddress;
using server::ServerFilePath;
using server::ServerFileText;

// Reads the server file: S_OKAY, S_NOTFOUND when there is none, S_NOFILE
// when it is there but cannot be read (a symlink, not a regular file,
// unreadable), S_NOCLIENT when libpq cannot be loaded, S_BADARG when it is
// malformed or its address has a problem; the words of a failure name the
// file and, for a malformed one, the line.
int32_t ReadServerFile(const std::string& path, ServerAddress* address);

}  // namespace tavlek::engine::pg
