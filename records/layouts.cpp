// Compile-time proof that every record layout is one block of exactly its
// record type's size in the schema, each described field at its offset with
// its width and type, on a little-endian host; and that every field of the
// schema has its member in the layout.
#include <bit>
#include <cstddef>
#include <type_traits>

#include "tavlek/records.h"
#include "tavlek/schema.h"

namespace TavlekDBLink {
namespace {

static_assert(std::endian::native == std::endian::little,
              "records are stored little-endian as laid out in memory");
static_assert(sizeof(double) == 8 && sizeof(char) == 1);

// Records are handed over and copied as plain bytes.
template <typename... Records>
constexpr bool kPlainBytes = ((std::is_trivially_copyable_v<Records> &&
                               std::is_standard_layout_v<Records>)&&...);
static_assert(
    kPlainBytes<pelkoordre, pelkokunde, pelkoitem, pelkoimport, pelkoimport_pelkoid, basidata>);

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

// An unknown record type indexes past kRecordTypes, which no constant
// expression may do: the build fails.
constexpr const RecordDescription& DescriptionOf(std::int32_t recordType) {
    return kRecordTypes[RecordDescriptionIndex(recordType)];
}

constexpr bool Matches(std::int32_t recordType, std::string_view name, std::size_t offset,
                       std::size_t width, FieldType type) {
    const RecordDescription& record = DescriptionOf(recordType);
    const std::size_t i = FieldIndex(record, name);
    return i < record.fields.size() && record.fields[i].offset == offset &&
           record.fields[i].width == width && record.fields[i].type == type;
}

constexpr std::size_t SizeOf(std::int32_t recordType) {
    return DescriptionOf(recordType).size;
}
constexpr std::size_t FieldCount(std::int32_t recordType) {
    return DescriptionOf(recordType).fields.size();
}

// True when the member record::field is the schema's field of that name.
#define TAVLEK_FIELD(record, recordType, field)                                 \
    Matches(recordType, #field, offsetof(record, field), sizeof(record::field), \
            TypeOf<decltype(record::field)>())

// Each layout: its size, then one entry per described field. The count ties
// every field of the schema to a member (names are unique in a record).
static_assert(sizeof(basidata) == SizeOf(BASIDATA));
constexpr bool kBasidata[] = {TAVLEK_FIELD(basidata, BASIDATA, versjon)};

static_assert(sizeof(pelkoimport) == SizeOf(PELKOIMPORT));
constexpr bool kPelkoimport[] = {
    TAVLEK_FIELD(pelkoimport, PELKOIMPORT, idkode), TAVLEK_FIELD(pelkoimport, PELKOIMPORT, type),
    TAVLEK_FIELD(pelkoimport, PELKOIMPORT, lopenr), TAVLEK_FIELD(pelkoimport, PELKOIMPORT, dato),
    TAVLEK_FIELD(pelkoimport, PELKOIMPORT, tid),    TAVLEK_FIELD(pelkoimport, PELKOIMPORT, merknad),
};

static_assert(sizeof(pelkokunde) == SizeOf(PELKOKUNDE));
constexpr bool kPelkokunde[] = {
    TAVLEK_FIELD(pelkokunde, PELKOKUNDE, kundenr),  TAVLEK_FIELD(pelkokunde, PELKOKUNDE, navn),
    TAVLEK_FIELD(pelkokunde, PELKOKUNDE, adresse1), TAVLEK_FIELD(pelkokunde, PELKOKUNDE, adresse2),
    TAVLEK_FIELD(pelkokunde, PELKOKUNDE, postnr),   TAVLEK_FIELD(pelkokunde, PELKOKUNDE, poststed),
    TAVLEK_FIELD(pelkokunde, PELKOKUNDE, orgnr),
};

static_assert(sizeof(pelkoordre) == SizeOf(PELKOORDRE));
constexpr bool kPelkoordre[] = {
    TAVLEK_FIELD(pelkoordre, PELKOORDRE, ordrenr),
    TAVLEK_FIELD(pelkoordre, PELKOORDRE, autofaktdato),
    TAVLEK_FIELD(pelkoordre, PELKOORDRE, startdato),
    TAVLEK_FIELD(pelkoordre, PELKOORDRE, starttid),
    TAVLEK_FIELD(pelkoordre, PELKOORDRE, sluttdato),
    TAVLEK_FIELD(pelkoordre, PELKOORDRE, sluttid),
    TAVLEK_FIELD(pelkoordre, PELKOORDRE, ordrenr2),
    TAVLEK_FIELD(pelkoordre, PELKOORDRE, medarbnr),
    TAVLEK_FIELD(pelkoordre, PELKOORDRE, ordretype),
    TAVLEK_FIELD(pelkoordre, PELKOORDRE, kundeordreref),
    TAVLEK_FIELD(pelkoordre, PELKOORDRE, kundebestillingsnr),
    TAVLEK_FIELD(pelkoordre, PELKOORDRE, kundeprosjektnr),
};

static_assert(sizeof(pelkoitem) == SizeOf(PELKOITEM));
constexpr bool kPelkoitem[] = {
    TAVLEK_FIELD(pelkoitem, PELKOITEM, posttype), TAVLEK_FIELD(pelkoitem, PELKOITEM, punktnr),
    TAVLEK_FIELD(pelkoitem, PELKOITEM, varenr),   TAVLEK_FIELD(pelkoitem, PELKOITEM, beskrivelse),
    TAVLEK_FIELD(pelkoitem, PELKOITEM, enhet),    TAVLEK_FIELD(pelkoitem, PELKOITEM, antall),
    TAVLEK_FIELD(pelkoitem, PELKOITEM, rabatt),   TAVLEK_FIELD(pelkoitem, PELKOITEM, pris),
    TAVLEK_FIELD(pelkoitem, PELKOITEM, medarbnr), TAVLEK_FIELD(pelkoitem, PELKOITEM, lagerid),
    TAVLEK_FIELD(pelkoitem, PELKOITEM, dato),     TAVLEK_FIELD(pelkoitem, PELKOITEM, kundelinjeref),
};

#undef TAVLEK_FIELD

template <std::size_t N>
constexpr bool AllOf(const bool (&checks)[N], std::int32_t recordType) {
    for (const bool check : checks) {
        if (!check) {
            return false;
        }
    }
    return N == FieldCount(recordType);
}
static_assert(AllOf(kBasidata, BASIDATA));
static_assert(AllOf(kPelkoimport, PELKOIMPORT));
static_assert(AllOf(kPelkokunde, PELKOKUNDE));
static_assert(AllOf(kPelkoordre, PELKOORDRE));
static_assert(AllOf(kPelkoitem, PELKOITEM));

// The key layout is the key's fields of pelkoimport, one after the other.
constexpr bool KeyLayoutMatches() {
    const KeyDescription& key = kKeys[0];
    const std::size_t offsets[] = {offsetof(pelkoimport_pelkoid, idkode),
                                   offsetof(pelkoimport_pelkoid, type),
                                   offsetof(pelkoimport_pelkoid, lopenr)};
    const std::string_view names[] = {"idkode", "type", "lopenr"};
    const RecordDescription& record = DescriptionOf(key.recordType);
    std::size_t at = 0;
    for (std::size_t i = 0; i < key.fields.size(); ++i) {
        const std::size_t f = FieldIndex(record, key.fields[i]);
        if (i >= std::size(names) || key.fields[i] != names[i] || f == record.fields.size() ||
            record.fields[f].type != FieldType::Int16 || offsets[i] != at) {
            return false;
        }
        at += record.fields[f].width;
    }
    return key.key == PELKOIMPORT_PELKOID && key.fields.size() == std::size(names) &&
           at == sizeof(pelkoimport_pelkoid);
}
static_assert(KeyLayoutMatches());

// Fields in offset order, inside the record, not overlapping.
constexpr bool InOffsetOrder() {
    for (const RecordDescription& record : kRecordTypes) {
        std::size_t end = 0;
        for (const FieldDescription& field : record.fields) {
            if (field.offset < end) {
                return false;
            }
            end = field.offset + field.width;
        }
        if (end > record.size) {
            return false;
        }
    }
    return true;
}
static_assert(InOffsetOrder());

}  // namespace
}  // namespace TavlekDBLink
