// The day number and time word that records hold for a date-time.
//
// Internal to the library. Thread-safe: a pure function.
#pragma once

#include <cstdint>

#include "tavlek/records.h"

namespace TavlekDBLink {

// Day number: 1900-01-01 is day 1 and every year divisible by four counts 366
// days (1900 included), summed in 16 bits so that it wraps after 2079-06-04
// (day 65535); a year before 1900 gives its day of the year. Time word:
// hour * 256 + minute. Constant time.
void DatoOgTid_Fra_DateTime(const DateTime& dt, std::uint16_t& Dato, std::int16_t& Tid);

}  // namespace TavlekDBLink
