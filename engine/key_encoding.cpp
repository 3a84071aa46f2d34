#include "key_encoding.h"

namespace tavlek::engine {

namespace {

void EncodeField(const unsigned char* little_endian, unsigned char* out) {
    out[0] = static_cast<unsigned char>(little_endian[1] ^ 0x80);
    out[1] = little_endian[0];
}

}  // namespace

size_t EncodeKeyValue(const KeyField& key, const void* value, unsigned char* out) {
    const auto* bytes = static_cast<const unsigned char*>(value);
    for (size_t i = 0; i < key.offsets.size(); ++i) {
        EncodeField(bytes + 2 * i, out + 2 * i);
    }
    return 2 * key.offsets.size();
}

size_t EncodeRecordKey(const KeyField& key, const void* record, unsigned char* out) {
    const auto* bytes = static_cast<const unsigned char*>(record);
    for (size_t i = 0; i < key.offsets.size(); ++i) {
        EncodeField(bytes + key.offsets[i], out + 2 * i);
    }
    return 2 * key.offsets.size();
}

}  // namespace tavlek::engine
