// The local clock, validated date-times, and the day number and time word.
#include "date_encoding.h"

#include <ctime>
#include <string>

#include "tavlek/error.h"

namespace TavlekDBLink {
namespace {

using namespace std::chrono;

void Require(bool ok, const char* what, long long value) {
    if (!ok) {
        throw tavlek::ArgumentError(std::string("Invalid ") + what +
                                    " in a date-time: " + std::to_string(value) + ".");
    }
}

}  // namespace

// tm counts years from 1900 and months from 0, hence the additions. A leap second, 60, is held at
// 59, and nanoseconds are cut to microseconds: 123456789 becomes 123456.
DateTime LocalNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    const local_days day{year{local.tm_year + 1900} / (local.tm_mon + 1) / local.tm_mday};
    return day + hours{local.tm_hour} + minutes{local.tm_min} +
           seconds{local.tm_sec < 60 ? local.tm_sec : 59} + microseconds{now.tv_nsec / 1000};
}

DateTime MakeDateTime(int year, unsigned month, unsigned day, int hour, int minute, int second,
                      int microsecond) {
    Require(year >= 1 && year <= 9999, "year", year);
    Require(month >= 1 && month <= 12, "month", month);
    const year_month_day date{std::chrono::year{year}, std::chrono::month{month},
                              std::chrono::day{day}};
    // Year and month have passed by now, so a failure here is the day's: 2023-02-29 is refused,
    // 2024-02-29 accepted.
    Require(date.ok(), "day", day);
    Require(hour >= 0 && hour <= 23, "hour", hour);
    Require(minute >= 0 && minute <= 59, "minute", minute);
    Require(second >= 0 && second <= 59, "second", second);
    Require(microsecond >= 0 && microsecond <= 999999, "microsecond", microsecond);
    return local_days{date} + hours{hour} + minutes{minute} + seconds{second} +
           microseconds{microsecond};
}

void DatoOgTid_Fra_DateTime(const DateTime& dt, std::uint16_t& Dato, std::int16_t& Tid) {
    // floor rounds down before 1970 as well, where the count is negative, so dt - day is never
    // below zero.
    const local_days day = floor<days>(dt);
    const year_month_day date{day};
    const int y = static_cast<int>(date.year());
    const auto dayOfYear =
        static_cast<std::uint32_t>((day - local_days{date.year() / January / 1}).count() + 1);

    // Whole four-year blocks of 1461 days since 1900, then 366, 365, 365 for
    // the years left before y, the first of them divisible by four.
    std::uint32_t sum = dayOfYear;
    if (y >= 1900) {
        static constexpr std::uint32_t kRemainder[4] = {0, 366, 731, 1096};
        const auto sinceBase = static_cast<std::uint32_t>(y - 1900);
        // For 2024-03-01, day 61 of its year, 124 years are 31 blocks: 45291 + 0 + 61 = 45352. As
        // 1900 counts 366 days but has 365, 1900-12-31 is 365 and 1901-01-01 is 367.
        sum += 1461u * (sinceBase / 4) + kRemainder[sinceBase % 4];
    }
    // The cast keeps the low 16 bits: 2079-06-05 sums to 65536 and gives 0.
    Dato = static_cast<std::uint16_t>(sum);

    const hh_mm_ss<microseconds> time{dt - day};
    // 14:30 gives 14 * 256 + 30 = 3614. The largest value, 5947 at 23:59, fits the signed word;
    // seconds are dropped.
    Tid = static_cast<std::int16_t>(time.hours().count() * 256 + time.minutes().count());
}

}  // namespace TavlekDBLink
