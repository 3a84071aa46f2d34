/*
 * Turns int16 key fields into bytes that sort like the numbers, and back. A search value and a
 * whole record go through the same field encoding, so that a lookup can match them byte for byte.
 */
#include "key_encoding.h"

namespace tavlek::engine {

namespace {

int16_t LittleEndianField(const unsigned char* bytes) {
    return static_cast<int16_t>(static_cast<uint16_t>(bytes[0] | bytes[1] << 8));
}

}  // namespace

void EncodeKeyField(int16_t field, unsigned char* out) {
    // Field 5 becomes 0x8005, stored as 80 05; -2 (0xFFFE) becomes 7F FE and sorts before it.
    const auto biased = static_cast<uint16_t>(static_cast<uint16_t>(field) ^ 0x8000u);
    out[0] = static_cast<unsigned char>(biased >> 8);
    out[1] = static_cast<unsigned char>(biased);
}

int16_t DecodeKeyField(const unsigned char* stored) {
    return static_cast<int16_t>(static_cast<uint16_t>((stored[0] << 8 | stored[1]) ^ 0x8000u));
}

int16_t RecordField(const void* record, uint32_t offset) {
    return LittleEndianField(static_cast<const unsigned char*>(record) + offset);
}

size_t EncodeKeyValue(const KeyField& key, const void* value, unsigned char* out) {
    const auto* bytes = static_cast<const unsigned char*>(value);
    for (size_t i = 0; i < key.offsets.size(); ++i) {
        // The value is packed, so the offsets serve just as a count here.
        EncodeKeyField(LittleEndianField(bytes + 2 * i), out + 2 * i);
    }
    return 2 * key.offsets.size();
}

size_t EncodeRecordKey(const KeyField& key, const void* record, unsigned char* out) {
    for (size_t i = 0; i < key.offsets.size(); ++i) {
        EncodeKeyField(RecordField(record, key.offsets[i]), out + 2 * i);
    }
    return 2 * key.offsets.size();
}

}  // namespace tavlek::engine
