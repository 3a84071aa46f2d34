// The database's record layouts and schema numbers, the order objects that
// the server fills, and their conversion into records.
//
// Every layout is one contiguous block of exactly its record's size, every
// field at its offset, little-endian; reserved and alignment bytes are zero in
// every record the library stores. The sizes and the offsets of the fields
// are those of tavlek/schema.h, checked at compile time in records/layouts.cpp.
//
// Thread safety: the objects are plain values with no internal state; the
// conversions and the comparer read only their arguments.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tavlek/schema.h"
#include "tavlek/text.h"

namespace TavlekDBLink {

using tavlek::Text;

// One order (344 bytes).
struct pelkoordre {
    std::int32_t ordrenr;
    std::uint8_t reserved1[60];
    std::uint16_t autofaktdato;
    std::uint8_t reserved2[144];
    std::uint16_t startdato;
    std::int16_t starttid;
    std::uint16_t sluttdato;
    std::int16_t sluttid;
    std::uint8_t reserved3[10];
    std::int32_t ordrenr2;
    std::uint8_t reserved4[8];
    std::int32_t medarbnr;
    std::uint8_t reserved5[34];
    std::int16_t ordretype;
    char kundeordreref[31];
    char kundebestillingsnr[11];
    char kundeprosjektnr[18];
    std::uint8_t reserved6[4];
};

// The customer details of one order (344 bytes).
struct pelkokunde {
    std::int32_t kundenr;
    char navn[41];
    char adresse1[51];
    char adresse2[51];
    char postnr[11];
    char poststed[31];
    std::uint8_t reserved1[133];
    char orgnr[21];
    std::uint8_t alignment1[1];
};

// One order line (208 bytes).
struct pelkoitem {
    std::int16_t posttype;
    std::uint8_t alignment1[2];
    std::uint8_t reserved1[4];
    char punktnr[21];
    char varenr[21];
    char beskrivelse[31];
    std::uint8_t reserved2[31];
    char enhet[8];
    double antall;
    double rabatt;
    double pris;
    std::int32_t medarbnr;
    std::int16_t lagerid;
    std::uint16_t dato;
    std::uint8_t reserved3[16];
    char kundelinjeref[31];
    std::uint8_t reserved4[9];
};

// One import batch (42 bytes); every order of the batch hangs under it.
struct pelkoimport {
    std::int16_t idkode;
    std::int16_t type;
    std::int16_t lopenr;
    std::uint16_t dato;
    std::int16_t tid;
    char merknad[31];
    std::uint8_t alignment1[1];
};

// The compound key of pelkoimport (6 bytes): its first three fields.
struct pelkoimport_pelkoid {
    std::int16_t idkode;
    std::int16_t type;
    std::int16_t lopenr;
};

// The database's base-data record (2712 bytes); only versjon is used.
struct basidata {
    std::int16_t versjon;
    std::uint8_t rest[2710];
};

// A local date and time without zone, years 1 to 9999.
using DateTime = std::chrono::local_time<std::chrono::microseconds>;

// The current local date and time, from the local clock.
DateTime LocalNow();
// A date-time from its parts; raises tavlek::ArgumentError when a part is out
// of range (year 1 to 9999, a real calendar day, 0-23, 0-59, 0-59, 0-999999).
DateTime MakeDateTime(int year, unsigned month, unsigned day, int hour = 0, int minute = 0,
                      int second = 0, int microsecond = 0);

// One order line.
class PelkoItem {
  public:
    static constexpr char PT_VARE = 'V';
    static constexpr char PT_TIME = 'W';

    explicit PelkoItem(char postType);

    // Raises tavlek::ArgumentError for a null text, tavlek::NullReferenceError
    // for a null Beskrivelse.
    pelkoitem ToTavlekRecord() const;

    signed char PostType;
    std::int32_t MedarbNr = 0;
    Text VareNr = u"";
    Text PunktNr = u"";
    std::int16_t LagerId = 0;
    double Antall = 0.0;
    Text KundeLinjeRef = u"";
    Text Beskrivelse = u"";
    Text Enhet = u"";
    double Pris = 0.0;
    double RabattFaktor = 0.0;
    DateTime Dato;
    Text Notat = u"";  // never stored
};

// The customer details of one order.
class PelkoKunde {
  public:
    PelkoKunde() = default;

    pelkokunde ToTavlekRecord() const;

    std::int32_t KundeNr = 0;
    Text Navn = u"";
    Text Adresse1 = u"";
    Text Adresse2 = u"";
    Text PostNr = u"";
    Text PostSted = u"";
    Text OrgNr = u"";
};

using PelkoItemList = std::vector<std::shared_ptr<PelkoItem>>;

// One order. The lines travel beside it, in the batch map.
class PelkoOrdre {
  public:
    static constexpr std::int32_t TypeBestilling = 0;
    static constexpr std::int32_t TypeHenteordre = 1;
    static constexpr std::int32_t TypeStandard = 2;

    // Reads the clock for AutofaktDate, then StartDate, then EndDate.
    PelkoOrdre();

    // Kunde is not part of the record.
    pelkoordre ToTavlekRecord() const;
    // The Items list: null for every order, since nothing sets it.
    std::shared_ptr<PelkoItemList> GetItems() const { return Items; }

    std::int32_t OrdreNr = 0;
    std::int32_t MedarbNr = 0;
    DateTime AutofaktDate;
    DateTime StartDate;
    DateTime EndDate;
    std::int32_t Type = TypeStandard;
    Text KundeOrdreRef = u"";
    Text KundeBestillingsNr = u"";
    Text KundeProsjektNr = u"";
    std::shared_ptr<PelkoKunde> Kunde;

  private:
    std::shared_ptr<PelkoItemList> Items;
};

// The descriptor of one batch.
class PelkoImport {
  public:
    PelkoImport();

    // lopenr is 0; the save sets it.
    pelkoimport ToTavlekRecord() const;

    std::int32_t IdKode = 0;
    std::int32_t Type = 0;
    Text Merknad = u"";
    DateTime DatoOgTid;
};

// The equality rule for orders: OrdreNr, MedarbNr, KundeOrdreRef,
// KundeBestillingsNr, KundeProsjektNr and Type. Serves as hasher and key
// equality of standard unordered containers.
class EqualPelkoOrdre {
  public:
    bool Equals(const PelkoOrdre& ordre1, const PelkoOrdre& ordre2) const;
    // Wrapping 32-bit sum of OrdreNr, MedarbNr, Type and the hash of
    // KundeOrdreRef. Raises tavlek::NullReferenceError for a null KundeOrdreRef.
    std::int32_t GetHashCode(const PelkoOrdre& ordre) const;

    bool operator()(const PelkoOrdre& a, const PelkoOrdre& b) const { return Equals(a, b); }
    std::size_t operator()(const PelkoOrdre& ordre) const;
};

// The batch: a map from each order to its list of lines. Keys are unique under
// EqualPelkoOrdre; entries enumerate in insertion order. An entry's list may be
// null and a list may hold null lines: the save refuses both clearly. A key's
// compared fields must not change while it is in the map. Copies of a map
// are independent. Not thread-safe.
class PelkoOrdreMap {
  public:
    struct Entry {
        std::shared_ptr<const PelkoOrdre> Ordre;
        std::shared_ptr<const PelkoItemList> Items;
    };

    PelkoOrdreMap() = default;
    PelkoOrdreMap(const PelkoOrdreMap& other);
    PelkoOrdreMap& operator=(const PelkoOrdreMap& other);
    PelkoOrdreMap(PelkoOrdreMap&&) noexcept = default;
    PelkoOrdreMap& operator=(PelkoOrdreMap&&) noexcept = default;

    // Adds an entry unless an equal order is a key already; returns whether it
    // was added (when not, the entry and its list stay as they were: see
    // Items). Raises tavlek::NullReferenceError for a null order or a null
    // KundeOrdreRef (the hash needs it).
    [[nodiscard]] bool Add(std::shared_ptr<const PelkoOrdre> ordre,
                           std::shared_ptr<const PelkoItemList> items);
    // The list of the entry whose key equals ordre, for adding lines to; an
    // entry with ordre as key and an empty list is added when there is none.
    // The map owns the lists it hands out: a list that came in through Add
    // (or a null one) is first replaced by a copy, so the caller's own list
    // never changes. The reference stays valid while the entry is in the map.
    // Raises as Add.
    PelkoItemList& Items(std::shared_ptr<const PelkoOrdre> ordre);
    // The entry whose key equals ordre, or nullptr. Raises
    // tavlek::NullReferenceError for a null KundeOrdreRef.
    const Entry* Find(const PelkoOrdre& ordre) const;

    std::size_t size() const { return m_Entries.size(); }
    bool empty() const { return m_Entries.empty(); }
    std::vector<Entry>::const_iterator begin() const { return m_Entries.begin(); }
    std::vector<Entry>::const_iterator end() const { return m_Entries.end(); }

  private:
    struct KeyHash {
        std::size_t operator()(const PelkoOrdre* ordre) const { return EqualPelkoOrdre{}(*ordre); }
    };
    struct KeyEqual {
        bool operator()(const PelkoOrdre* a, const PelkoOrdre* b) const {
            return EqualPelkoOrdre{}.Equals(*a, *b);
        }
    };

    // The index of the entry whose key equals ordre, added when there is none.
    std::size_t Place(std::shared_ptr<const PelkoOrdre> ordre,
                      std::shared_ptr<const PelkoItemList> items, bool& added);

    std::vector<Entry> m_Entries;
    // Per entry, the list the map owns and hands out by Items (the same as the
    // entry's list), or null while the entry's list is the caller's.
    std::vector<std::shared_ptr<PelkoItemList>> m_OwnLists;
    std::unordered_map<const PelkoOrdre*, std::size_t, KeyHash, KeyEqual> m_Index;
};

// A decoded field: integers widened, doubles as stored, texts read up to their
// NUL and decoded from Windows-1252.
using FieldValue = std::variant<std::int64_t, double, std::u16string>;

// The descriptions of basidata, pelkoimport, pelkokunde, pelkoordre and
// pelkoitem (the schema's record types; see tavlek/schema.h).
std::span<const RecordDescription> RecordDescriptions();
// Decodes one field of a record of the description's size.
FieldValue DecodeField(const FieldDescription& field, std::span<const std::byte> record);

}  // namespace TavlekDBLink
