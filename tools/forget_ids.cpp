/*
 * Works out a cutoff time and forgets the batch ids stored before it. The cutoff comes either from
 * a strictly checked UTC text or from a number of days counted back from the clock, both as
 * seconds since 1970. The forget opens the database for writing, deletes and commits in one task,
 * and words a failure by whether the outcome is known.
 */
#include "forget_ids.h"

#include <chrono>
#include <optional>
#include <string_view>

#include "database_reader.h"
#include "json_position.h"
#include "tavlek/engine.h"
#include "tavlek/engine_task.h"
#include "tool_error.h"

namespace tavlek::tool {
namespace {

// The forms of a time: '0' stands for a digit. A date alone is the first
// ten characters.
constexpr std::string_view kDateTimePattern = "0000-00-00T00:00:00";
constexpr std::size_t kDateLength = 10;
constexpr std::int64_t kSecondsPerDay = 24 * 60 * 60;

// Gives no value for text of the wrong shape or for a date or time that does not exist. The Z is
// dropped only after a full date-time, so a date followed by Z fails the length test.
std::optional<std::int64_t> SecondsSince1970(std::string_view text) {
    if (text.size() == kDateTimePattern.size() + 1 && text.back() == 'Z') {
        text.remove_suffix(1);
    }
    if (text.size() != kDateLength && text.size() != kDateTimePattern.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        // Where the pattern has '0' the text needs a digit; elsewhere it must have the pattern's
        // own character.
        if (kDateTimePattern[i] == '0' ? !digit : text[i] != kDateTimePattern[i]) {
            return std::nullopt;
        }
    }
    const auto field = [&](std::size_t at, std::size_t width) {
        int value = 0;
        for (std::size_t i = at; i < at + width && i < text.size(); ++i) {
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    const std::chrono::year_month_day date{std::chrono::year(field(0, 4)),
                                           std::chrono::month(static_cast<unsigned>(field(5, 2))),
                                           std::chrono::day(static_cast<unsigned>(field(8, 2)))};
    // A date alone reads 0 for the time fields it lacks.
    const int hour = field(11, 2), minute = field(14, 2), second = field(17, 2);
    // The pattern admits any digits, so ranges are checked here: 2023-02-29, year 0000 and a
    // second of 60 are refused.
    if (!date.ok() || date.year() < std::chrono::year(1) || hour > 23 || minute > 59 ||
        second > 59) {
        return std::nullopt;
    }
    // Whole days since 1970 plus the time of day: 1970-01-02T01:00:00 gives 86400 + 3600 = 90000.
    // Earlier dates come out negative.
    return std::chrono::sys_days(date).time_since_epoch().count() * kSecondsPerDay + hour * 3600 +
           minute * 60 + second;
}

}  // namespace

std::int64_t ParseUtcTime(const std::string& option, const std::string& time) {
    const std::optional<std::int64_t> seconds = SecondsSince1970(time);
    if (!seconds) {
        throw BadInput(option + " " + batchfile::Quote(time) +
                       ": not a date YYYY-MM-DD or a date-time YYYY-MM-DDTHH:MM:SS (UTC)");
    }
    return *seconds;
}

std::int64_t DaysAgo(std::int64_t days) {
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    return now.time_since_epoch().count() - days * kSecondsPerDay;
}

std::int64_t ForgetBatchIds(const std::filesystem::path& dir, std::int64_t before) {
    const EngineTask task = reading::OpenDatabase(dir, reading::Access::kWrite);
    std::int64_t forgotten = 0;
    std::int32_t status = d_batchforgetA(before, &forgotten, task.get(), 0);
    // The commit is tried only when the forget succeeded; otherwise the forget's own status is
    // reported below.
    if (status == S_OKAY) {
        status = d_trendA(task.get());
    }
    if (status == S_OKAY || status == S_CONFIRMED) {
        return forgotten;
    }
    std::string reason = StatusReason(status);
    // This status leaves the outcome open, so the message must not claim that nothing was
    // forgotten.
    if (status == S_UNKNOWN) {
        reason += ": no server confirmed the commit, so the ids may be forgotten or not";
    } else {
        if (status == S_TIMEOUT) {
            reason +=
                ": another process held the database's write lock for longer than "
                "TAVLEK_LOCK_TIMEOUT_MS";
        }
        reason += "; nothing is forgotten";
    }
    throw ToolError("cannot forget batch ids in " + dir.string() + ": " + reason, kExitSaveFailed);
}

}  // namespace tavlek::tool
