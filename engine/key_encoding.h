// The stored form of a key value: each int16 field, first field first, as two
// big-endian bytes with the sign bit flipped. Compared as bytes (memcmp)
// these order exactly as the fields do as signed integers, the first field
// most significant: -32768 is 00 00, -1 is 7F FF, 0 is 80 00, 32767 is FF FF.
//
// Thread-safe: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dictionary.h"

namespace tavlek::engine {

constexpr size_t kMaxKeyBytes = 2 * kMaxKeyFields;

// Encodes a key value given in the key's layout (the int16 fields in key
// order, little-endian). Returns the stored length.
size_t EncodeKeyValue(const KeyField& key, const void* value, unsigned char* out);
// Encodes the key value of a whole record of the key's record type.
size_t EncodeRecordKey(const KeyField& key, const void* record, unsigned char* out);

// One field: its stored form, and back.
void EncodeKeyField(int16_t field, unsigned char* out);
int16_t DecodeKeyField(const unsigned char* stored);
// The int16 at offset in a record (little-endian).
int16_t RecordField(const void* record, uint32_t offset);

}  // namespace tavlek::engine
