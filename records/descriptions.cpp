// The record descriptions, generated from the layouts themselves so that no
// field list is written twice: each entry takes its offset and width from the
// struct and its type from the member's type.
#include <array>
#include <cstring>
#include <type_traits>

#include "tavlek/error.h"
#include "tavlek/records.h"

namespace TavlekDBLink {
namespace {

template <typename Member>
constexpr FieldType TypeOf() {
    if constexpr (std::is_same_v<Member, std::int16_t>) {
        return FieldType::Int16;
    } else if constexpr (std::is_same_v<Member, std::uint16_t>) {
        return FieldType::UInt16;
    } else if constexpr (std::is_same_v<Member, std::int32_t>) {
        return FieldType::Int32;
    } else if constexpr (std::is_same_v<Member, double>) {
        return FieldType::Double;
    } else {
        static_assert(std::is_array_v<Member> &&
                      std::is_same_v<std::remove_extent_t<Member>, char>);
        return FieldType::Text;
    }
}

#define TAVLEK_FIELD(record, field)                                           \
    FieldDescription {                                                        \
#field, offsetof(record, field), TypeOf < decltype(record::field)>(), \
            sizeof(record::field)                                             \
    }

constexpr std::array kBasidata = {TAVLEK_FIELD(basidata, versjon)};

constexpr std::array kPelkoimport = {
    TAVLEK_FIELD(pelkoimport, idkode), TAVLEK_FIELD(pelkoimport, type),
    TAVLEK_FIELD(pelkoimport, lopenr), TAVLEK_FIELD(pelkoimport, dato),
    TAVLEK_FIELD(pelkoimport, tid),    TAVLEK_FIELD(pelkoimport, merknad),
};

constexpr std::array kPelkokunde = {
    TAVLEK_FIELD(pelkokunde, kundenr),  TAVLEK_FIELD(pelkokunde, navn),
    TAVLEK_FIELD(pelkokunde, adresse1), TAVLEK_FIELD(pelkokunde, adresse2),
    TAVLEK_FIELD(pelkokunde, postnr),   TAVLEK_FIELD(pelkokunde, poststed),
    TAVLEK_FIELD(pelkokunde, orgnr),
};

constexpr std::array kPelkoordre = {
    TAVLEK_FIELD(pelkoordre, ordrenr),
    TAVLEK_FIELD(pelkoordre, autofaktdato),
    TAVLEK_FIELD(pelkoordre, startdato),
    TAVLEK_FIELD(pelkoordre, starttid),
    TAVLEK_FIELD(pelkoordre, sluttdato),
    TAVLEK_FIELD(pelkoordre, sluttid),
    TAVLEK_FIELD(pelkoordre, ordrenr2),
    TAVLEK_FIELD(pelkoordre, medarbnr),
    TAVLEK_FIELD(pelkoordre, ordretype),
    TAVLEK_FIELD(pelkoordre, kundeordreref),
    TAVLEK_FIELD(pelkoordre, kundebestillingsnr),
    TAVLEK_FIELD(pelkoordre, kundeprosjektnr),
};

constexpr std::array kPelkoitem = {
    TAVLEK_FIELD(pelkoitem, posttype), TAVLEK_FIELD(pelkoitem, punktnr),
    TAVLEK_FIELD(pelkoitem, varenr),   TAVLEK_FIELD(pelkoitem, beskrivelse),
    TAVLEK_FIELD(pelkoitem, enhet),    TAVLEK_FIELD(pelkoitem, antall),
    TAVLEK_FIELD(pelkoitem, rabatt),   TAVLEK_FIELD(pelkoitem, pris),
    TAVLEK_FIELD(pelkoitem, medarbnr), TAVLEK_FIELD(pelkoitem, lagerid),
    TAVLEK_FIELD(pelkoitem, dato),     TAVLEK_FIELD(pelkoitem, kundelinjeref),
};

#undef TAVLEK_FIELD

// Fields in offset order, inside the record, not overlapping.
template <std::size_t N>
constexpr bool InOffsetOrder(const std::array<FieldDescription, N>& fields, std::size_t size) {
    std::size_t end = 0;
    for (const FieldDescription& field : fields) {
        if (field.offset < end) {
            return false;
        }
        end = field.offset + field.width;
    }
    return end <= size;
}
static_assert(InOffsetOrder(kBasidata, sizeof(basidata)));
static_assert(InOffsetOrder(kPelkoimport, sizeof(pelkoimport)));
static_assert(InOffsetOrder(kPelkokunde, sizeof(pelkokunde)));
static_assert(InOffsetOrder(kPelkoordre, sizeof(pelkoordre)));
static_assert(InOffsetOrder(kPelkoitem, sizeof(pelkoitem)));

const std::array<RecordDescription, 5> kDescriptions = {{
    {"basidata", BASIDATA, sizeof(basidata), kBasidata},
    {"pelkoimport", PELKOIMPORT, sizeof(pelkoimport), kPelkoimport},
    {"pelkokunde", PELKOKUNDE, sizeof(pelkokunde), kPelkokunde},
    {"pelkoordre", PELKOORDRE, sizeof(pelkoordre), kPelkoordre},
    {"pelkoitem", PELKOITEM, sizeof(pelkoitem), kPelkoitem},
}};

template <typename Value>
Value Read(const std::byte* at) {
    Value value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

}  // namespace

std::span<const RecordDescription> RecordDescriptions() {
    return kDescriptions;
}

const RecordDescription* FindRecordDescription(std::int32_t recordType) {
    for (const RecordDescription& description : kDescriptions) {
        if (description.recordType == recordType) {
            return &description;
        }
    }
    return nullptr;
}

FieldValue DecodeField(const FieldDescription& field, std::span<const std::byte> record) {
    if (field.offset + field.width > record.size()) {
        throw tavlek::ArgumentError("The record is too short for its field " +
                                    std::string(field.name) + ".");
    }
    const std::byte* at = record.data() + field.offset;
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
