// The order objects and their conversion into records.
//
// Every conversion starts from an all-zero record and writes its fields in a
// fixed order; the order decides which error comes first when several texts
// are null. A text field of N bytes takes the Windows-1252 bytes of its text
// up to the first NUL, at most N - 1 of them, and zero bytes to its end.
#include <cstring>

#include "date_encoding.h"
#include "tavlek/error.h"
#include "tavlek/records.h"

namespace TavlekDBLink {
namespace {

constexpr char kNullTextMessage[] = "NULLPTR is not supported for this conversion.";
constexpr std::size_t kBeskrivelseChars = 30;

// The Windows-1252 encoder maps every character (a surrogate included) to a
// byte and so never refuses a text: the conversion has no failure to report.
template <std::size_t N>
void StoreChars(std::u16string_view text, char (&field)[N]) {
    tavlek::text::EncodeWindows1252Field(text, field, N);
}

template <std::size_t N>
void StoreText(const Text& text, char (&field)[N]) {
    if (!text) {
        throw tavlek::ArgumentError(kNullTextMessage);
    }
    StoreChars(*text, field);
}

// The low 16 bits, two's complement.
std::int16_t Low16(std::int32_t value) {
    return static_cast<std::int16_t>(value);
}

std::uint16_t DayNumber(const DateTime& dt) {
    std::uint16_t dato;
    std::int16_t tid;
    DatoOgTid_Fra_DateTime(dt, dato, tid);
    return dato;
}

template <typename Record>
Record Cleared() {
    Record record;
    std::memset(&record, 0, sizeof record);
    return record;
}

}  // namespace

PelkoItem::PelkoItem(char postType)
    : PostType(static_cast<signed char>(postType)), Dato(LocalNow()) {}

pelkoitem PelkoItem::ToTavlekRecord() const {
    auto record = Cleared<pelkoitem>();
    record.posttype = PostType;
    record.medarbnr = MedarbNr;
    StoreText(VareNr, record.varenr);
    StoreText(PunktNr, record.punktnr);
    record.lagerid = LagerId;
    record.antall = Antall;
    StoreText(KundeLinjeRef, record.kundelinjeref);
    if (!Beskrivelse) {
        throw tavlek::NullReferenceError("Beskrivelse is null.");
    }
    if (!Beskrivelse->empty()) {
        StoreChars(std::u16string_view(*Beskrivelse).substr(0, kBeskrivelseChars),
                   record.beskrivelse);
    }
    StoreText(Enhet, record.enhet);
    record.pris = Pris;
    record.rabatt = RabattFaktor * Pris;
    record.dato = DayNumber(Dato);
    return record;
}

pelkokunde PelkoKunde::ToTavlekRecord() const {
    auto record = Cleared<pelkokunde>();
    record.kundenr = KundeNr;
    StoreText(Navn, record.navn);
    StoreText(Adresse1, record.adresse1);
    StoreText(Adresse2, record.adresse2);
    StoreText(PostNr, record.postnr);
    StoreText(PostSted, record.poststed);
    StoreText(OrgNr, record.orgnr);
    return record;
}

PelkoOrdre::PelkoOrdre() : AutofaktDate(LocalNow()), StartDate(LocalNow()), EndDate(LocalNow()) {}

pelkoordre PelkoOrdre::ToTavlekRecord() const {
    auto record = Cleared<pelkoordre>();
    record.autofaktdato = DayNumber(AutofaktDate);
    DatoOgTid_Fra_DateTime(StartDate, record.startdato, record.starttid);
    DatoOgTid_Fra_DateTime(EndDate, record.sluttdato, record.sluttid);
    record.ordrenr2 = OrdreNr;
    record.ordrenr = OrdreNr;
    record.medarbnr = MedarbNr;
    record.ordretype = Low16(Type);
    StoreText(KundeOrdreRef, record.kundeordreref);
    StoreText(KundeBestillingsNr, record.kundebestillingsnr);
    StoreText(KundeProsjektNr, record.kundeprosjektnr);
    return record;
}

PelkoImport::PelkoImport() : DatoOgTid(LocalNow()) {}

pelkoimport PelkoImport::ToTavlekRecord() const {
    auto record = Cleared<pelkoimport>();
    record.type = Low16(Type);
    record.idkode = Low16(IdKode);
    StoreText(Merknad, record.merknad);
    DatoOgTid_Fra_DateTime(DatoOgTid, record.dato, record.tid);
    return record;
}

bool EqualPelkoOrdre::Equals(const PelkoOrdre& ordre1, const PelkoOrdre& ordre2) const {
    return ordre1.OrdreNr == ordre2.OrdreNr && ordre1.MedarbNr == ordre2.MedarbNr &&
           ordre1.KundeOrdreRef == ordre2.KundeOrdreRef &&
           ordre1.KundeBestillingsNr == ordre2.KundeBestillingsNr &&
           ordre1.KundeProsjektNr == ordre2.KundeProsjektNr && ordre1.Type == ordre2.Type;
}

std::int32_t EqualPelkoOrdre::GetHashCode(const PelkoOrdre& ordre) const {
    if (!ordre.KundeOrdreRef) {
        throw tavlek::NullReferenceError("KundeOrdreRef is null.");
    }
    // FNV-1a over the code units: it depends on nothing but the text.
    std::uint32_t textHash = 2166136261u;
    for (const char16_t unit : *ordre.KundeOrdreRef) {
        textHash = (textHash ^ unit) * 16777619u;
    }
    const std::uint32_t sum = static_cast<std::uint32_t>(ordre.OrdreNr) +
                              static_cast<std::uint32_t>(ordre.MedarbNr) +
                              static_cast<std::uint32_t>(ordre.Type) + textHash;
    return static_cast<std::int32_t>(sum);
}

std::size_t EqualPelkoOrdre::operator()(const PelkoOrdre& ordre) const {
    return static_cast<std::uint32_t>(GetHashCode(ordre));
}

}  // namespace TavlekDBLink
