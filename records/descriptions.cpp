// Reading the fields of a record back by the schema's descriptions.
#include <cstring>

#include "tavlek/error.h"
#include "tavlek/records.h"

namespace TavlekDBLink {
namespace {

// Copies the bytes because a field may start at an offset not aligned for Value; they are taken in
// the machine's own byte order.
template <typename Value>
Value Read(const std::byte* at) {
    Value value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

}  // namespace

std::span<const RecordDescription> RecordDescriptions() {
    return kRecordTypes;
}

FieldValue DecodeField(const FieldDescription& field, std::span<const std::byte> record) {
    // Only field.width is checked here, while the numeric cases read the size of their type, so a
    // description's width must not be smaller than that.
    if (field.offset + field.width > record.size()) {
        throw tavlek::ArgumentError("The record is too short for its field " +
                                    std::string(field.name) + ".");
    }
    const std::byte* at = record.data() + field.offset;
    // Integers widen to 64 bits with their value kept: the bytes FF FF give -1 as Int16 and 65535
    // as UInt16.
    switch (field.type) {
        case FieldType::Int16:
            return std::int64_t{Read<std::int16_t>(at)};
        case FieldType::UInt16:
            return std::int64_t{Read<std::uint16_t>(at)};
        case FieldType::Int32:
            return std::int64_t{Read<std::int32_t>(at)};
        case FieldType::Double:
            return Read<double>(at);
        case FieldType::Text:
            return tavlek::text::DecodeWindows1252Field(reinterpret_cast<const char*>(at),
                                                        field.width);
    }
    throw tavlek::ArgumentError("Unknown field type of field " + std::string(field.name) + ".");
}

}  // namespace TavlekDBLink
