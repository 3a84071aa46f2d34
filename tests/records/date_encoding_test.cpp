// The day number and time word, the local clock and validated date-times.
#include <gtest/gtest.h>

#include <ctime>

#include "date_encoding.h"
#include "tavlek/error.h"

namespace {

using namespace TavlekDBLink;
using namespace std::chrono;

// Feeds date-times through DatoOgTid_Fra_DateTime by way of Encode and compares the two words it
// fills with a table of fixed dates, a year-by-year recount of days from year 1 to 9999, and
// calendar subtraction from 1901 on. The day number wraps at 16 bits, and the time word is the
// hour times 256 plus the minute. The remaining tests check which parts MakeDateTime refuses and
// that LocalNow agrees with the C library's local time. The tests share no state.
struct Encoded {
    std::uint16_t dato;
    std::int16_t tid;
};

Encoded Encode(const DateTime& dt) {
    Encoded e{};
    DatoOgTid_Fra_DateTime(dt, e.dato, e.tid);
    return e;
}

TEST(DayNumber, KnownDates) {
    struct Case {
        int year;
        unsigned month, day;
        int hour, minute, second, microsecond;
        std::uint16_t dato;
        std::int16_t tid;
    };
    // The first row by hand: 28 four-year blocks give 40908, 2012 and 2013 add 731, and 26
    // November is day 330, so 41969; 13:33 is 13 * 256 + 33 = 0x0D21. 31 December 1900 is 365 but
    // the next day is 367, because 1900 counts as 366 days once it is past. 4 June 2079 reaches
    // 65535 and the day after wraps to 0.
    const Case cases[] = {
        {2014, 11, 26, 13, 33, 45, 0, 41969, 0x0D21},
        {1900, 1, 1, 0, 0, 0, 0, 1, 0},
        {1900, 2, 28, 0, 0, 0, 0, 59, 0},
        {1900, 3, 1, 0, 0, 0, 0, 60, 0},
        {1900, 12, 31, 0, 0, 0, 0, 365, 0},
        {1901, 1, 1, 0, 0, 0, 0, 367, 0},
        {2000, 3, 1, 8, 5, 0, 0, 36586, 0x0805},
        {2079, 6, 4, 23, 59, 59, 999999, 65535, 0x173B},
        {2079, 6, 5, 0, 0, 0, 0, 0, 0},
        {1, 1, 1, 0, 0, 0, 0, 1, 0},
        {1899, 12, 31, 12, 0, 0, 0, 365, 12 * 256},
        {1896, 12, 31, 0, 1, 0, 0, 366, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.year) + "-" + std::to_string(c.month) + "-" +
                     std::to_string(c.day));
        const Encoded e =
            Encode(MakeDateTime(c.year, c.month, c.day, c.hour, c.minute, c.second, c.microsecond));
        EXPECT_EQ(e.dato, c.dato);
        EXPECT_EQ(e.tid, c.tid);
    }
}

// Days added for the years before Y: whole four-year blocks since 1900, then
// the years left one by one, every sum in 16 bits.
std::uint16_t YearByYear(int Y) {
    std::uint16_t dato = 0;
    int blocks = 0;
    // For Y up to 1900 neither loop runs and the sum stays 0, so 31 December 1896 is just its day
    // of the year, 366.
    for (int b = 1904; b <= Y; b += 4) {
        dato = static_cast<std::uint16_t>(dato + 1461);
        ++blocks;
    }
    for (int year = 1900 + 4 * blocks; year <= Y - 1; ++year) {
        // Every fourth year counts 366 days here, 1900 included, so GregorianLeap cannot stand in
        // for this test.
        dato = static_cast<std::uint16_t>(dato + (year % 4 == 0 ? 366 : 365));
    }
    return dato;
}

bool GregorianLeap(int y) {
    return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

TEST(DayNumber, EqualsTheYearByYearStepsForEveryDay) {
    local_days day = local_days{year{1} / January / 1};
    long checked = 0;
    for (int Y = 1; Y <= 9999; ++Y) {
        const std::uint16_t before = YearByYear(Y);
        const int length = GregorianLeap(Y) ? 366 : 365;
        for (int D = 1; D <= length; ++D, day += days{1}, ++checked) {
            // The seconds get the same value as the minutes, so a time word that let seconds in
            // would differ from h * 256 + m.
            const int h = static_cast<int>(checked % 24);
            const int m = static_cast<int>(checked % 60);
            const Encoded e = Encode(day + hours{h} + minutes{m} + seconds{m});
            const auto expected = static_cast<std::uint16_t>(before + D);
            if (e.dato != expected || e.tid != h * 256 + m) {
                FAIL() << Y << " day " << D << ": " << e.dato << "/" << e.tid << ", expected "
                       << expected << "/" << h * 256 + m;
            }
        }
    }
    EXPECT_EQ(day, local_days{year{10000} / January / 1});
    EXPECT_EQ(checked, 3652059);
}

TEST(DayNumber, CountsDaysSince18991230From1901To2079) {
    // The range starts in 1901 because in 1900 the encoder is one lower than this difference: 1
    // January 1900 encodes as 1 but lies 2 days after the epoch.
    const local_days epoch = local_days{year{1899} / December / 30};
    for (local_days day = local_days{year{1901} / January / 1};
         day <= local_days{year{2079} / June / 4}; day += days{1}) {
        ASSERT_EQ(Encode(day).dato, (day - epoch).count());
    }
}

TEST(DateTimes, MakeDateTimeRefusesPartsOutOfRange) {
    struct Case {
        int year;
        unsigned month, day;
        int hour, minute, second, microsecond;
    };
    const Case bad[] = {
        {0, 1, 1, 0, 0, 0, 0},     {10000, 1, 1, 0, 0, 0, 0}, {2000, 0, 1, 0, 0, 0, 0},
        {2000, 13, 1, 0, 0, 0, 0}, {1900, 2, 29, 0, 0, 0, 0}, {2000, 2, 30, 0, 0, 0, 0},
        {2000, 4, 0, 0, 0, 0, 0},  {2000, 1, 1, 24, 0, 0, 0}, {2000, 1, 1, -1, 0, 0, 0},
        {2000, 1, 1, 0, 60, 0, 0}, {2000, 1, 1, 0, 0, 60, 0}, {2000, 1, 1, 0, 0, 0, 1000000},
    };
    for (const Case& c : bad) {
        EXPECT_THROW(
            MakeDateTime(c.year, c.month, c.day, c.hour, c.minute, c.second, c.microsecond),
            tavlek::ArgumentError)
            << c.year << "-" << c.month << "-" << c.day << " " << c.hour << ":" << c.minute << ":"
            << c.second << "." << c.microsecond;
    }
    const DateTime leap = MakeDateTime(2000, 2, 29, 23, 59, 59, 999999);
    EXPECT_EQ(leap, local_days{year{2000} / February / 29} + hours{24} - microseconds{1});
    EXPECT_NO_THROW(MakeDateTime(9999, 12, 31));
    EXPECT_NO_THROW(MakeDateTime(1, 1, 1));
}

TEST(DateTimes, LocalNowIsTheLocalClock) {
    const DateTime now = LocalNow();
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    const DateTime expected =
        local_days{year{local.tm_year + 1900} / (local.tm_mon + 1) / local.tm_mday} +
        hours{local.tm_hour} + minutes{local.tm_min} + seconds{local.tm_sec};
    // std::time drops the fraction of a second and the clock is read twice, so the two values can
    // differ by a little over a second.
    EXPECT_LT(abs(now - expected), seconds{2});
}

}  // namespace
