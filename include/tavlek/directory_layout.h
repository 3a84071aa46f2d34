// The database directory: the names inside it and the path buffers that
// OpenDB hands to the engine. What setup writes there, what OpenDB checks and
// where the tools find the database all come from here.
//
//   DIR/SS.CFG     the configuration: lines of key, '=' and value (LOCKNAME,
//                  MULTITAF).
//   DIR/ss.dbd     the dictionary file; OpenDB checks only its size.
//   DIR/logfiler/  the engine task's log directory.
//   DIR/data/ss    the database ss.
//   DIR/data/ss.server  instead of data/ss for a database on a server: the
//                  server file (tavlek/database_server.h).
//
// Thread-safe: constants only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavlek::directory {

inline constexpr std::string_view kConfigFile = "SS.CFG";
inline constexpr std::string_view kDictionaryFile = "ss.dbd";
inline constexpr std::uintmax_t kDictionaryFileSize = 215135;
inline constexpr std::string_view kLogDirectory = "logfiler";
inline constexpr std::string_view kDataDirectory = "data";
inline constexpr std::string_view kDatabaseName = "ss";
// Beside where a database's file would be, its name with this suffix names
// the server file that puts the database on a server.
inline constexpr std::string_view kServerFileSuffix = ".server";

// The size of OpenDB's path buffers, terminator included. OpenDB hands the
// engine DIR + "/logfiler/" and DIR + "/data/ss" in the code page; the longer
// tail leaves the longest DIR that fits.
inline constexpr std::size_t kPathBufferSize = 260;
inline constexpr std::size_t kLongestPathTail =
    std::max(1 + kLogDirectory.size() + 1, 1 + kDataDirectory.size() + 1 + kDatabaseName.size());
inline constexpr std::size_t kLongestDirectoryPath = kPathBufferSize - 1 - kLongestPathTail;

}  // namespace tavlek::directory
