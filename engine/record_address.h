// A record's address (DB_ADDR): its record type in the high bits and its
// number within the type, counted from 1 in order of creation, in the low 40
// bits. The storage keeps the number alone, in the type's own table; the
// address gives the type of any record without a lookup.
#pragma once

#include <cstdint>

namespace tavlek::engine {

constexpr int kRecordNumberBits = 40;
constexpr int32_t kMaxRecordType = (1 << 22) - 1;
// Record numbers run from 1 to below this.
constexpr int64_t kRecordNumberLimit = int64_t{1} << kRecordNumberBits;
constexpr bool IsRecordNumber(int64_t number) {
    return number >= 1 && number < kRecordNumberLimit;
}

constexpr int64_t FirstAddressOf(int32_t rectype) {
    return static_cast<int64_t>(rectype) << kRecordNumberBits;
}
// The lowest address above every record of the type.
constexpr int64_t EndAddressOf(int32_t rectype) {
    return FirstAddressOf(rectype + 1);
}
constexpr int32_t TypeOfAddress(int64_t addr) {
    return static_cast<int32_t>(addr >> kRecordNumberBits);
}

}  // namespace tavlek::engine
