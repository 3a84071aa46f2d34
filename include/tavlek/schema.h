// The schema of the database ss, stated once: its record types with their
// sizes and fields, its sets with owner and member types, and its key. The
// record layouts of records.h are checked against it at compile time, the
// engine builds its dictionary of ss from it, and the tools walk and check the
// database by it.
//
// Sizes and offsets are bytes; fields are little-endian. Reserved and
// alignment ranges of a record are left out of its fields.
//
// Thread-safe: constants only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace TavlekDBLink {

// Schema numbers, fixed by the database's dictionary.
constexpr std::int32_t BASIDATA = 10000;
constexpr std::int32_t PELKOIMPORT = 10151;
constexpr std::int32_t PELKOKUNDE = 10152;
constexpr std::int32_t PELKOORDRE = 10155;
constexpr std::int32_t PELKOITEM = 10156;
constexpr std::int32_t PELKOIMPORT_ORDRER = 20072;
constexpr std::int32_t PELKOORDRE_KUNDE = 20073;
constexpr std::int32_t PELKOORDRE_ITEMS = 20074;
constexpr std::int32_t PELKOIMPORT_PELKOID = 151006;

enum class FieldType { Int16, UInt16, Int32, Double, Text };

struct FieldDescription {
    std::string_view name;  // as the schema spells it
    std::size_t offset;
    FieldType type;
    std::size_t width;  // bytes; a Text field of N bytes holds N - 1 and its NUL
};

struct RecordDescription {
    std::string_view name;
    std::int32_t recordType;
    std::size_t size;
    std::span<const FieldDescription> fields;  // in offset order
};

struct SetDescription {
    std::string_view name;
    std::int32_t set;
    std::int32_t ownerType;
    std::int32_t memberType;
};

// A key over int16 fields of one record type: its value is the fields in
// this order.
struct KeyDescription {
    std::string_view name;
    std::int32_t key;
    std::int32_t recordType;
    std::span<const std::string_view> fields;
    bool unique;
};

namespace schema {

using FT = FieldType;

inline constexpr std::array<FieldDescription, 1> kBasidata = {{
    {"versjon", 0, FT::Int16, 2},
}};

inline constexpr std::array<FieldDescription, 6> kPelkoimport = {{
    {"idkode", 0, FT::Int16, 2},
    {"type", 2, FT::Int16, 2},
    {"lopenr", 4, FT::Int16, 2},
    {"dato", 6, FT::UInt16, 2},
    {"tid", 8, FT::Int16, 2},
    {"merknad", 10, FT::Text, 31},
}};

inline constexpr std::array<FieldDescription, 7> kPelkokunde = {{
    {"kundenr", 0, FT::Int32, 4},
    {"navn", 4, FT::Text, 41},
    {"adresse1", 45, FT::Text, 51},
    {"adresse2", 96, FT::Text, 51},
    {"postnr", 147, FT::Text, 11},
    {"poststed", 158, FT::Text, 31},
    {"orgnr", 322, FT::Text, 21},
}};

inline constexpr std::array<FieldDescription, 12> kPelkoordre = {{
    {"ordrenr", 0, FT::Int32, 4},
    {"autofaktdato", 64, FT::UInt16, 2},
    {"startdato", 210, FT::UInt16, 2},
    {"starttid", 212, FT::Int16, 2},
    {"sluttdato", 214, FT::UInt16, 2},
    {"sluttid", 216, FT::Int16, 2},
    {"ordrenr2", 228, FT::Int32, 4},
    {"medarbnr", 240, FT::Int32, 4},
    {"ordretype", 278, FT::Int16, 2},
    {"kundeordreref", 280, FT::Text, 31},
    {"kundebestillingsnr", 311, FT::Text, 11},
    {"kundeprosjektnr", 322, FT::Text, 18},
}};

inline constexpr std::array<FieldDescription, 12> kPelkoitem = {{
    {"posttype", 0, FT::Int16, 2},
    {"punktnr", 8, FT::Text, 21},
    {"varenr", 29, FT::Text, 21},
    {"beskrivelse", 50, FT::Text, 31},
    {"enhet", 112, FT::Text, 8},
    {"antall", 120, FT::Double, 8},
    {"rabatt", 128, FT::Double, 8},
    {"pris", 136, FT::Double, 8},
    {"medarbnr", 144, FT::Int32, 4},
    {"lagerid", 148, FT::Int16, 2},
    {"dato", 150, FT::UInt16, 2},
    {"kundelinjeref", 168, FT::Text, 31},
}};

inline constexpr std::array<std::string_view, 3> kPelkoidFields = {"idkode", "type", "lopenr"};

}  // namespace schema

inline constexpr std::array<RecordDescription, 5> kRecordTypes = {{
    {"basidata", BASIDATA, 2712, schema::kBasidata},
    {"pelkoimport", PELKOIMPORT, 42, schema::kPelkoimport},
    {"pelkokunde", PELKOKUNDE, 344, schema::kPelkokunde},
    {"pelkoordre", PELKOORDRE, 344, schema::kPelkoordre},
    {"pelkoitem", PELKOITEM, 208, schema::kPelkoitem},
}};

inline constexpr std::array<SetDescription, 3> kSets = {{
    {"pelkoimport_ordrer", PELKOIMPORT_ORDRER, PELKOIMPORT, PELKOORDRE},
    {"pelkoordre_kunde", PELKOORDRE_KUNDE, PELKOORDRE, PELKOKUNDE},
    {"pelkoordre_items", PELKOORDRE_ITEMS, PELKOORDRE, PELKOITEM},
}};

inline constexpr std::array<KeyDescription, 1> kKeys = {{
    {"pelkoimport_pelkoid", PELKOIMPORT_PELKOID, PELKOIMPORT, schema::kPelkoidFields, true},
}};

// The position of a record type's description in kRecordTypes, or
// kRecordTypes.size() when the schema has none. Compile-time checks look up
// by position: GCC cannot fold a comparison of such a pointer with null under
// -fsanitize=null.
constexpr std::size_t RecordDescriptionIndex(std::int32_t recordType) {
    std::size_t i = 0;
    while (i < kRecordTypes.size() && kRecordTypes[i].recordType != recordType) {
        ++i;
    }
    return i;
}

// The position of the field named name in record's fields, or fields.size().
constexpr std::size_t FieldIndex(const RecordDescription& record, std::string_view name) {
    std::size_t i = 0;
    while (i < record.fields.size() && record.fields[i].name != name) {
        ++i;
    }
    return i;
}

// The description of a record type, or nullptr when the schema has none.
constexpr const RecordDescription* FindRecordDescription(std::int32_t recordType) {
    const std::size_t i = RecordDescriptionIndex(recordType);
    return i < kRecordTypes.size() ? &kRecordTypes[i] : nullptr;
}

// The field of a record type named name, or nullptr.
constexpr const FieldDescription* FindField(std::int32_t recordType, std::string_view name) {
    const RecordDescription* record = FindRecordDescription(recordType);
    if (record == nullptr) {
        return nullptr;
    }
    const std::size_t i = FieldIndex(*record, name);
    return i < record->fields.size() ? &record->fields[i] : nullptr;
}

}  // namespace TavlekDBLink
