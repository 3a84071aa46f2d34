// Forgetting old batch ids: the time before which they go, from what the
// command line gives, and the one transaction that forgets them.
//
// Thread-safe: nothing is shared; each forget opens a task of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace tavlek::tool {

// The most days that --older-than takes: about ten thousand years.
inline constexpr std::int64_t kMaxDaysAgo = 3650000;

// Seconds since 1970 UTC of time, given as YYYY-MM-DD (its midnight) or
// YYYY-MM-DDTHH:MM:SS with an optional Z, in UTC, years 1 to 9999. Raises
// BadInput naming option and the value when it is not such a time.
std::int64_t ParseUtcTime(const std::string& option, const std::string& time);

// Seconds since 1970 UTC of the moment days times 24 hours before now.
std::int64_t DaysAgo(std::int64_t days);

// Forgets every batch id stored before `before` (seconds since 1970 UTC) in
// one transaction and gives their number; the records stay. Raises
// CannotOpenDatabase, or a ToolError with exit 1 when the forget or its
// commit fails.
std::int64_t ForgetBatchIds(const std::filesystem::path& dir, std::int64_t before);

}  // namespace tavlek::tool
