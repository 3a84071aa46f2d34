// Settings read from the environment, each by one function that the engine,
// the library and the tool share.
//
//   TAVLEK_LOCK_TIMEOUT_MS  how long one wait for the database may last, in
//                           milliseconds, 0 to 86400000 (24 hours); default
//                           10000 when unset or empty. The engine waits this
//                           long for another transaction's write lock before
//                           it gives the lock-timeout status; the tool waits
//                           this long for a database or a log file that
//                           another process holds.
//   TAVLEK_SERVER_TIMEOUT_MS
//                           how long one wait of a connection on the
//                           database server may last, in milliseconds, 1 to
//                           86400000 (24 hours); default 30000 when unset or
//                           empty. A connection that the server leaves
//                           unanswered this long counts as lost.
//   TAVLEK_MAX_BATCH_BYTES  the largest batch the tool reads, in bytes, 1 or
//                           more; default 1073741824 (1 GiB) when unset or
//                           empty.
//
// Thread-safe as far as getenv is: the environment must not change meanwhile.
#pragma once

#include <chrono>
#include <cstdint>

namespace tavlek {

inline constexpr std::chrono::milliseconds kDefaultLockTimeout{10000};
inline constexpr std::chrono::milliseconds kLongestLockTimeout{24 * 3600 * 1000};

// TAVLEK_LOCK_TIMEOUT_MS, or its default. Raises tavlek::ArgumentError
// naming the setting, its value and the range for a value that is not a
// whole number in that range.
std::chrono::milliseconds LockTimeout();

inline constexpr std::chrono::milliseconds kDefaultServerTimeout{30000};
inline constexpr std::chrono::milliseconds kLongestServerTimeout = kLongestLockTimeout;

// TAVLEK_SERVER_TIMEOUT_MS, or its default. Raises tavlek::ArgumentError
// naming the setting, its value and the range for a value that is not a
// whole number in that range.
std::chrono::milliseconds ServerTimeout();

inline constexpr std::uint64_t kDefaultMaxBatchBytes = std::uint64_t{1} << 30;

// TAVLEK_MAX_BATCH_BYTES, or its default. Raises tavlek::ArgumentError
// naming the setting and its value for one that is not a whole number of at
// least 1.
std::uint64_t MaxBatchBytes();

}  // namespace tavlek
