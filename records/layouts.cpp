// Compile-time proof that every record layout is one block of exactly its
// record's size, each field at its offset, on a little-endian host.
#include <bit>
#include <cstddef>
#include <type_traits>

#include "tavlek/records.h"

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

#define TAVLEK_FIELD_AT(record, field, offset, width)   \
    static_assert(offsetof(record, field) == (offset)); \
    static_assert(sizeof(record::field) == (width))

static_assert(sizeof(pelkoordre) == 344);
TAVLEK_FIELD_AT(pelkoordre, ordrenr, 0, 4);
TAVLEK_FIELD_AT(pelkoordre, reserved1, 4, 60);
TAVLEK_FIELD_AT(pelkoordre, autofaktdato, 64, 2);
TAVLEK_FIELD_AT(pelkoordre, reserved2, 66, 144);
TAVLEK_FIELD_AT(pelkoordre, startdato, 210, 2);
TAVLEK_FIELD_AT(pelkoordre, starttid, 212, 2);
TAVLEK_FIELD_AT(pelkoordre, sluttdato, 214, 2);
TAVLEK_FIELD_AT(pelkoordre, sluttid, 216, 2);
TAVLEK_FIELD_AT(pelkoordre, reserved3, 218, 10);
TAVLEK_FIELD_AT(pelkoordre, ordrenr2, 228, 4);
TAVLEK_FIELD_AT(pelkoordre, reserved4, 232, 8);
TAVLEK_FIELD_AT(pelkoordre, medarbnr, 240, 4);
TAVLEK_FIELD_AT(pelkoordre, reserved5, 244, 34);
TAVLEK_FIELD_AT(pelkoordre, ordretype, 278, 2);
TAVLEK_FIELD_AT(pelkoordre, kundeordreref, 280, 31);
TAVLEK_FIELD_AT(pelkoordre, kundebestillingsnr, 311, 11);
TAVLEK_FIELD_AT(pelkoordre, kundeprosjektnr, 322, 18);
TAVLEK_FIELD_AT(pelkoordre, reserved6, 340, 4);

static_assert(sizeof(pelkokunde) == 344);
TAVLEK_FIELD_AT(pelkokunde, kundenr, 0, 4);
TAVLEK_FIELD_AT(pelkokunde, navn, 4, 41);
TAVLEK_FIELD_AT(pelkokunde, adresse1, 45, 51);
TAVLEK_FIELD_AT(pelkokunde, adresse2, 96, 51);
TAVLEK_FIELD_AT(pelkokunde, postnr, 147, 11);
TAVLEK_FIELD_AT(pelkokunde, poststed, 158, 31);
TAVLEK_FIELD_AT(pelkokunde, reserved1, 189, 133);
TAVLEK_FIELD_AT(pelkokunde, orgnr, 322, 21);
TAVLEK_FIELD_AT(pelkokunde, alignment1, 343, 1);

static_assert(sizeof(pelkoitem) == 208);
TAVLEK_FIELD_AT(pelkoitem, posttype, 0, 2);
TAVLEK_FIELD_AT(pelkoitem, alignment1, 2, 2);
TAVLEK_FIELD_AT(pelkoitem, reserved1, 4, 4);
TAVLEK_FIELD_AT(pelkoitem, punktnr, 8, 21);
TAVLEK_FIELD_AT(pelkoitem, varenr, 29, 21);
TAVLEK_FIELD_AT(pelkoitem, beskrivelse, 50, 31);
TAVLEK_FIELD_AT(pelkoitem, reserved2, 81, 31);
TAVLEK_FIELD_AT(pelkoitem, enhet, 112, 8);
TAVLEK_FIELD_AT(pelkoitem, antall, 120, 8);
TAVLEK_FIELD_AT(pelkoitem, rabatt, 128, 8);
TAVLEK_FIELD_AT(pelkoitem, pris, 136, 8);
TAVLEK_FIELD_AT(pelkoitem, medarbnr, 144, 4);
TAVLEK_FIELD_AT(pelkoitem, lagerid, 148, 2);
TAVLEK_FIELD_AT(pelkoitem, dato, 150, 2);
TAVLEK_FIELD_AT(pelkoitem, reserved3, 152, 16);
TAVLEK_FIELD_AT(pelkoitem, kundelinjeref, 168, 31);
TAVLEK_FIELD_AT(pelkoitem, reserved4, 199, 9);

static_assert(sizeof(pelkoimport) == 42);
TAVLEK_FIELD_AT(pelkoimport, idkode, 0, 2);
TAVLEK_FIELD_AT(pelkoimport, type, 2, 2);
TAVLEK_FIELD_AT(pelkoimport, lopenr, 4, 2);
TAVLEK_FIELD_AT(pelkoimport, dato, 6, 2);
TAVLEK_FIELD_AT(pelkoimport, tid, 8, 2);
TAVLEK_FIELD_AT(pelkoimport, merknad, 10, 31);
TAVLEK_FIELD_AT(pelkoimport, alignment1, 41, 1);

static_assert(sizeof(pelkoimport_pelkoid) == 6);
TAVLEK_FIELD_AT(pelkoimport_pelkoid, idkode, 0, 2);
TAVLEK_FIELD_AT(pelkoimport_pelkoid, type, 2, 2);
TAVLEK_FIELD_AT(pelkoimport_pelkoid, lopenr, 4, 2);

static_assert(sizeof(basidata) == 2712);
TAVLEK_FIELD_AT(basidata, versjon, 0, 2);
TAVLEK_FIELD_AT(basidata, rest, 2, 2710);

#undef TAVLEK_FIELD_AT

}  // namespace
}  // namespace TavlekDBLink
