// Fuzzes the record decoder and the text codecs with arbitrary bytes.
//
// Every field of every record description is decoded from a record built of
// the input, and checked against the bytes at its offset. The Windows-1252
// codec must round-trip: bytes -> text -> bytes gives the bytes back (the five
// unassigned bytes excepted, which come back as '?'), and a field filled by
// the encoder holds at most size - 1 bytes followed by zeros. UTF-8 text that
// is valid must survive UTF-8 -> UTF-16 -> UTF-8 unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavlek/records.h"
#include "tavlek/text.h"

namespace {

using namespace TavlekDBLink;
namespace text = tavlek::text;

// Aborts instead of using assert, so the check also holds in builds with NDEBUG, and the fuzzer
// sees the abort as a crash.
void Require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "check failed: %s\n", what);
        std::abort();
    }
}

// Copies the bytes because a field's offset need not be aligned for T. The caller must have
// checked that sizeof(T) bytes from offset lie inside the record; the copy itself checks nothing.
template <typename T>
T Load(const std::vector<std::byte>& record, std::size_t offset) {
    T value;
    std::memcpy(&value, record.data() + offset, sizeof value);
    return value;
}

// Kept apart from the text library's own list, so a wrong entry there shows up as a failed round
// trip.
bool IsUnassigned(unsigned char byte) {
    return byte == 0x81 || byte == 0x8D || byte == 0x8F || byte == 0x90 || byte == 0x9D;
}

void CheckRecords(const std::uint8_t* data, std::size_t size) {
    for (const RecordDescription& description : RecordDescriptions()) {
        // Compares addresses, not contents: the lookup has to return the table's own element, and
        // two descriptions with the same recordType would fail here.
        Require(FindRecordDescription(description.recordType) == &description,
                "FindRecordDescription finds each description");
        // The vector starts zeroed, so input shorter than the record leaves a zero tail, and
        // longer input is cut. Each description starts again at the first input byte.
        std::vector<std::byte> record(description.size);
        std::memcpy(record.data(), data, std::min(size, record.size()));
        std::size_t end = 0;
        for (const FieldDescription& field : description.fields) {
            // Gaps between fields are allowed, overlaps are not: after a field at offset 4 of
            // width 2, the next may start at 6 or 8 but not at 5. This comes before decoding
            // because the reads below rely on the bounds.
            Require(field.offset >= end && field.offset + field.width <= description.size,
                    "fields in offset order, inside the record");
            end = field.offset + field.width;
            const FieldValue value = DecodeField(field, record);
            switch (field.type) {
                case FieldType::Int16:
                    // The width is tested first, so Load stays inside the field. The decoder
                    // widens to 64 bits with the field's own sign: bytes FF FF must give -1 here
                    // but 65535 for UInt16. A value of another variant type makes std::get throw,
                    // which also ends the run.
                    Require(field.width == 2 && std::get<std::int64_t>(value) ==
                                                    Load<std::int16_t>(record, field.offset),
                            "int16 field");
                    break;
                case FieldType::UInt16:
                    Require(field.width == 2 && std::get<std::int64_t>(value) ==
                                                    Load<std::uint16_t>(record, field.offset),
                            "uint16 field");
                    break;
                case FieldType::Int32:
                    Require(field.width == 4 && std::get<std::int64_t>(value) ==
                                                    Load<std::int32_t>(record, field.offset),
                            "int32 field");
                    break;
                case FieldType::Double: {
                    const double decoded = std::get<double>(value);
                    // Compared as bytes because a NaN never equals itself, while 0.0 and -0.0
                    // would compare equal.
                    Require(field.width == 8 &&
                                std::memcmp(&decoded, record.data() + field.offset, 8) == 0,
                            "double field, bit for bit");
                    break;
                }
                case FieldType::Text: {
                    const auto* bytes = reinterpret_cast<const char*>(record.data() + field.offset);
                    Require(std::get<std::u16string>(value) ==
                                text::DecodeWindows1252Field(bytes, field.width),
                            "text field read up to its NUL");
                    break;
                }
            }
        }
    }
}

void CheckWindows1252(std::string_view bytes) {
    const std::u16string decoded = text::DecodeWindows1252(bytes);
    Require(decoded.size() == bytes.size(), "one character per byte");
    const std::string encoded = text::EncodeWindows1252(decoded);
    Require(encoded.size() == bytes.size(), "one byte per character");
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        Require(encoded[i] == (IsUnassigned(byte) ? '?' : bytes[i]), "bytes -> text -> bytes");
    }

    // Gives sizes from 1 to 40. Below 40 bytes the whole text just fits with its NUL; 45 bytes
    // give a field of 6, so the text is cut to 5, and 40 bytes give a field of 1 with room for the
    // NUL alone.
    const std::size_t fieldSize = 1 + bytes.size() % 40;
    // A nonzero fill, so bytes the encoder leaves untouched fail the zero check below.
    std::vector<char> field(fieldSize, '\x55');
    const std::size_t stored = text::EncodeWindows1252Field(decoded, field.data(), fieldSize);
    // Without a NUL, find gives npos and the minimum falls back to the full length.
    const std::size_t untilNul = std::min(encoded.find('\0'), encoded.size());
    Require(stored == std::min(untilNul, fieldSize - 1), "field holds the text up to its NUL");
    Require(std::memcmp(field.data(), encoded.data(), stored) == 0, "field text");
    for (std::size_t i = stored; i < fieldSize; ++i) {
        Require(field[i] == '\0', "field zero-filled to its end");
    }
    Require(text::DecodeWindows1252Field(field.data(), fieldSize) ==
                text::DecodeWindows1252(std::string_view(encoded).substr(0, stored)),
            "field decodes to its text");
}

void CheckUtf16(const std::uint8_t* data, std::size_t size) {
    // An odd last byte is dropped. The units are arbitrary, so unpaired surrogates occur.
    std::u16string units(size / 2, u'\0');
    std::memcpy(units.data(), data, units.size() * 2);
    const std::string encoded = text::EncodeWindows1252(units);
    Require(encoded.size() <= units.size(), "at most one byte per code unit");
    // Characters outside the code page are lost in the first encoding, so the units themselves
    // need not come back; only a second pass must change nothing.
    Require(text::EncodeWindows1252(text::DecodeWindows1252(encoded)) == encoded,
            "encoded text is stable");
    const std::string utf8 = text::Utf16ToUtf8(units);
    Require(text::IsValidUtf8(utf8), "UTF-16 -> UTF-8 is valid UTF-8");
    // The leading character shows that AppendUtf8 keeps what the string already holds.
    std::string appended = "x";
    text::AppendUtf8(units, appended);
    Require(appended == "x" + utf8, "AppendUtf8 appends the same bytes");
}

void CheckUtf8(std::string_view bytes) {
    const std::u16string units = text::Utf8ToUtf16(bytes);
    const std::string back = text::Utf16ToUtf8(units);
    Require(text::IsValidUtf8(back), "UTF-8 -> UTF-16 -> UTF-8 is valid");
    // Malformed input cannot come back unchanged, since the result must be valid, so equality is
    // asked only of valid input.
    if (text::IsValidUtf8(bytes)) {
        Require(back == bytes, "valid UTF-8 round-trips");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    CheckRecords(data, size);
    CheckWindows1252(bytes);
    CheckUtf16(data, size);
    CheckUtf8(bytes);
    return 0;
}
