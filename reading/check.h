// Checks a database: the engine's own check (SQLite's integrity check and
// the stored structure), then, through the read calls, that every import has
// its key entry and every key entry its import, that no two imports share a
// key value, that every order is a member of exactly one import and every
// customer and line of exactly one order, that each set holds members of
// its member type only, and that every batch id is kept with a stored import.
#pragma once

#include <string>
#include <vector>

#include "database_reader.h"

namespace tavlek::reading {

// One line per problem found; empty when the database is sound.
std::vector<std::string> CheckDatabase(const ReadOnlyDatabase& db);

}  // namespace tavlek::reading
