// The order objects and their conversion into records.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <new>

#include "record_bytes.h"
#include "tavlek/error.h"

namespace {

using namespace records_test;

// One object of each kind, converted in place over bytes that are not zero, so
// that a byte the conversion fails to clear shows.
struct Objects {
    PelkoItem item{PelkoItem::PT_VARE};
    PelkoKunde kunde;
    PelkoOrdre ordre;
    PelkoImport import;

    // The returned record is built straight into the array, so a byte the conversion leaves alone
    // keeps 0xA5. A plain byte array need not be aligned for Record, hence the alignas.
    template <typename Record, typename Object>
    static Record ConvertOverGarbage(const Object& object) {
        alignas(Record) unsigned char storage[sizeof(Record)];
        std::memset(storage, 0xA5, sizeof storage);
        const Record* record = new (storage) Record(object.ToTavlekRecord());
        return *record;
    }
    // Each call converts the object anew, so a change to a member shows in the next call.
    pelkoitem Item() const { return ConvertOverGarbage<pelkoitem>(item); }
    pelkokunde Kunde() const { return ConvertOverGarbage<pelkokunde>(kunde); }
    pelkoordre Ordre() const { return ConvertOverGarbage<pelkoordre>(ordre); }
    pelkoimport Import() const { return ConvertOverGarbage<pelkoimport>(import); }

    enum Owner { kItem, kKunde, kOrdre, kImport };
    // Every text field, by the record field it goes to, with its field size.
    struct TextField {
        const char* field;
        // Counts the closing zero byte: a size of 21 leaves room for 20 characters.
        std::size_t size;
        // Points into this Objects, so a write through it changes the object that Raw() converts.
        // The pointer must not outlive the object, nor be used for another one.
        Text* text;
        Owner owner;
    };
    // Notat is left out because it has no record field. The names must match those of the record
    // descriptions, since Raw() looks the fields up by them.
    std::vector<TextField> Texts() {
        return {
            {"varenr", 21, &item.VareNr, kItem},
            {"punktnr", 21, &item.PunktNr, kItem},
            {"kundelinjeref", 31, &item.KundeLinjeRef, kItem},
            {"beskrivelse", 31, &item.Beskrivelse, kItem},
            {"enhet", 8, &item.Enhet, kItem},
            {"navn", 41, &kunde.Navn, kKunde},
            {"adresse1", 51, &kunde.Adresse1, kKunde},
            {"adresse2", 51, &kunde.Adresse2, kKunde},
            {"postnr", 11, &kunde.PostNr, kKunde},
            {"poststed", 31, &kunde.PostSted, kKunde},
            {"orgnr", 21, &kunde.OrgNr, kKunde},
            {"kundeordreref", 31, &ordre.KundeOrdreRef, kOrdre},
            {"kundebestillingsnr", 11, &ordre.KundeBestillingsNr, kOrdre},
            {"kundeprosjektnr", 18, &ordre.KundeProsjektNr, kOrdre},
            {"merknad", 31, &import.Merknad, kImport},
        };
    }
    // The raw bytes of a text's record field, converting the object that holds it.
    std::string Raw(const TextField& t) const {
        switch (t.owner) {
            case kItem:
                return RawField(Item(), t.field);
            case kKunde:
                return RawField(Kunde(), t.field);
            case kOrdre:
                return RawField(Ordre(), t.field);
            case kImport:
                return RawField(Import(), t.field);
        }
        return {};
    }
};

// Marks the bytes from offset to offset + width of each described field, then requires zero in the
// rest. The marking is unchecked, so a description must not reach past the end of its record.
template <typename Record>
void ExpectOnlyDescribedBytesSet(const Record& record) {
    const RecordDescription* description = FindRecordDescription(RecordTypeOf(record));
    std::vector<bool> described(sizeof(Record), false);
    for (const FieldDescription& field : description->fields) {
        for (std::size_t i = 0; i < field.width; ++i) {
            described[field.offset + i] = true;
        }
    }
    const auto bytes = BytesOf(record);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (!described[i]) {
            EXPECT_EQ(bytes[i], std::byte{0}) << description->name << " byte " << i;
        }
    }
}

TEST(Conversion, ReservedAndAlignmentBytesStayZeroWithEveryTextFull) {
    Objects o;
    // Makes each text five characters too long: varenr, with size 21, gets 25 for its room of 20.
    // A copy that ran over its field would show in the bytes behind it.
    for (const auto& t : o.Texts()) {
        *t.text = std::u16string(t.size - 1 + 5, u'x');
    }
    // -1 has all its bits set, so the number fields fill up too and a value written at a wrong
    // place or width is likely to hit a byte that must be zero.
    o.item.MedarbNr = o.ordre.MedarbNr = -1;
    o.item.LagerId = -1;
    o.item.Antall = o.item.Pris = o.item.RabattFaktor = -1.5;
    o.item.PostType = -1;
    o.kunde.KundeNr = o.ordre.OrdreNr = o.import.IdKode = o.import.Type = o.ordre.Type = -1;
    // 4 June 2079 is day 65535, the highest a 16-bit day number can hold, so both of its bytes are
    // 0xFF.
    o.ordre.AutofaktDate = o.ordre.StartDate = o.ordre.EndDate = o.item.Dato = o.import.DatoOgTid =
        MakeDateTime(2079, 6, 4, 23, 59);

    ExpectOnlyDescribedBytesSet(o.Item());
    ExpectOnlyDescribedBytesSet(o.Kunde());
    ExpectOnlyDescribedBytesSet(o.Ordre());
    ExpectOnlyDescribedBytesSet(o.Import());
    // The object has no member for this field; the conversion sets it to zero.
    EXPECT_EQ(o.Import().lopenr, 0);

    for (const auto& t : o.Texts()) {
        const std::size_t kept = t.field == std::string_view("beskrivelse") ? 30 : t.size - 1;
        std::string expected(kept, 'x');
        // Pads with zeros to the full field size, so the comparison also covers the closing zero
        // and whatever follows the text.
        expected.resize(t.size, '\0');
        EXPECT_EQ(o.Raw(t), expected) << t.field;
    }
}

TEST(Conversion, TextsAreCutToTheirFields) {
    struct Case {
        const char* field;
        std::u16string text;
        std::string stored;
    };
    // After 29 characters the emoji's two code units are the 30th and 31st, one on each side of
    // the cut.
    const std::u16string x29(29, u'x');
    // Characters become single bytes: Å is 0xC5, while ł has no byte and turns into a question
    // mark. The postnr text ends at its embedded zero. Its literal is split because \034 would
    // read as one octal escape, and its length is given because the constructor would otherwise
    // stop at the zero.
    const Case cases[] = {
        {"varenr", std::u16string(20, u'v'), std::string(20, 'v')},
        {"varenr", u"0123456789abcdefghijKLMNO", "0123456789abcdefghij"},
        {"enhet", u"12345678", "1234567"},
        {"kundeprosjektnr", std::u16string(18, u'p'), std::string(17, 'p')},
        {"merknad", std::u16string(31, u'm'), std::string(30, 'm')},
        {"navn", std::u16string(41, u'n'), std::string(40, 'n')},
        {"beskrivelse", std::u16string(40, u'b'), std::string(30, 'b')},
        {"beskrivelse", u"", ""},
        // Cut to 30 code units first: the high half of a pair is left unpaired.
        {"beskrivelse", x29 + u"\U0001F600yz", std::string(29, 'x') + "?"},
        {"beskrivelse", u"Ål", "\xC5l"},
        {"kundeordreref", u"Ål", "\xC5l"},
        {"kundeordreref", u"ł", "?"},
        {"postnr",
         std::u16string(u"12\0"
                        u"34",
                        5),
         "12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " " + tavlek::text::Utf16ToUtf8(c.text));
        Objects o;
        for (const auto& t : o.Texts()) {
            // The string_view makes this compare characters and not addresses. A case must spell
            // its field as Texts() does, or nothing is checked for it.
            if (t.field == std::string_view(c.field)) {
                *t.text = c.text;
                std::string expected = c.stored;
                expected.resize(t.size, '\0');
                EXPECT_EQ(o.Raw(t), expected);
            }
        }
    }
}

TEST(Conversion, Numbers) {
    struct Case {
        char postType;
        std::int16_t stored;
    };
    // The char is widened with its sign: 0xC5 is 197 unsigned, and 197 - 256 = -59.
    for (const Case c : {Case{PelkoItem::PT_VARE, 86}, Case{PelkoItem::PT_TIME, 87},
                         Case{static_cast<char>(0xC5), -59}}) {
        EXPECT_EQ(PelkoItem(c.postType).ToTavlekRecord().posttype, c.stored);
    }

    PelkoItem item(PelkoItem::PT_VARE);
    item.RabattFaktor = 0.25;
    item.Pris = 200.0;
    item.Antall = 2.5;
    item.MedarbNr = 70001;
    item.LagerId = -3;
    const pelkoitem line = item.ToTavlekRecord();
    // The record stores the discount as an amount, factor times price: 0.25 * 200 = 50. The
    // quantity does not enter; with it the result would be 125.
    EXPECT_EQ(line.rabatt, 50.0);
    EXPECT_EQ(line.pris, 200.0);
    EXPECT_EQ(line.antall, 2.5);
    EXPECT_EQ(line.medarbnr, 70001);
    EXPECT_EQ(line.lagerid, -3);

    PelkoOrdre ordre;
    ordre.OrdreNr = 123456;
    ordre.Type = 65538;
    const pelkoordre order = ordre.ToTavlekRecord();
    EXPECT_EQ(order.ordrenr, 123456);
    EXPECT_EQ(order.ordrenr2, 123456);
    // The type keeps its low 16 bits: 65538 - 65536 = 2. The batch fields below wrap the same way:
    // 40000 - 65536 = -25536 and -65535 + 65536 = 1.
    EXPECT_EQ(order.ordretype, 2);

    PelkoImport import;
    import.IdKode = 40000;
    import.Type = -65535;
    const pelkoimport batch = import.ToTavlekRecord();
    EXPECT_EQ(batch.idkode, -25536);
    EXPECT_EQ(batch.type, 1);
    EXPECT_EQ(batch.lopenr, 0);
}

// Day 1 is 1 January 1900, and the time word is hour * 256 + minute: 13:33 gives 13 * 256 + 33 =
// 3361. Seconds are dropped.
TEST(Conversion, DatesAreStoredAsDayNumberAndTimeWord) {
    PelkoOrdre ordre;
    ordre.AutofaktDate = MakeDateTime(1900, 1, 1, 13, 33);
    ordre.StartDate = MakeDateTime(2014, 11, 26, 13, 33, 45);
    ordre.EndDate = MakeDateTime(2000, 3, 1, 8, 5);
    const pelkoordre order = ordre.ToTavlekRecord();
    EXPECT_EQ(order.autofaktdato, 1);
    EXPECT_EQ(order.startdato, 41969);
    EXPECT_EQ(order.starttid, 3361);
    EXPECT_EQ(order.sluttdato, 36586);
    EXPECT_EQ(order.sluttid, 2053);

    PelkoImport import;
    import.DatoOgTid = MakeDateTime(2079, 6, 4, 23, 59);
    EXPECT_EQ(import.ToTavlekRecord().dato, 65535);
    EXPECT_EQ(import.ToTavlekRecord().tid, 5947);

    PelkoItem item(PelkoItem::PT_TIME);
    item.Dato = MakeDateTime(1901, 1, 1, 12);
    // One more than the 366 that counting real days from 1 January 1900 gives. The later dates
    // above carry the same extra day.
    EXPECT_EQ(item.ToTavlekRecord().dato, 367);
}

TEST(Conversion, NullTextsFailWithTheirErrors) {
    Objects fields;
    const std::size_t count = fields.Texts().size();
    for (std::size_t i = 0; i < count; ++i) {
        Objects o;
        // Fetched again from the new object, because the pointers of the outer list lead into
        // fields and not into o.
        const auto t = o.Texts()[i];
        SCOPED_TRACE(t.field);
        *t.text = std::nullopt;
        const std::function<void()> convert[] = {
            [&] { o.item.ToTavlekRecord(); }, [&] { o.kunde.ToTavlekRecord(); },
            [&] { o.ordre.ToTavlekRecord(); }, [&] { o.import.ToTavlekRecord(); }};
        int failures = 0;
        // Runs all four conversions though one text is null: the one that owns the text must fail
        // and the other three must pass, hence exactly one failure. Beskrivelse raises the null
        // reference error, the other texts the argument error.
        for (const auto& run : convert) {
            try {
                run();
            } catch (const tavlek::NullReferenceError&) {
                EXPECT_EQ(t.field, std::string_view("beskrivelse"));
                ++failures;
            } catch (const tavlek::ArgumentError& e) {
                EXPECT_STREQ(e.what(), "NULLPTR is not supported for this conversion.");
                EXPECT_NE(t.field, std::string_view("beskrivelse"));
                ++failures;
            }
        }
        EXPECT_EQ(failures, 1);
    }
}

TEST(Conversion, TheFirstNullTextInFieldOrderDecidesTheError) {
    struct Case {
        std::vector<Text PelkoItem::*> nulls;
        bool nullReference;  // else the argument error
    };
    // The sequence within a case has no effect; the conversion's own field order decides. In the
    // third case VareNr is listed last but converted before Beskrivelse, so the argument error
    // wins. Notat is not read, so its null changes nothing.
    const Case cases[] = {
        {{&PelkoItem::KundeLinjeRef, &PelkoItem::Beskrivelse}, false},
        {{&PelkoItem::Beskrivelse, &PelkoItem::Enhet}, true},
        {{&PelkoItem::Enhet, &PelkoItem::Beskrivelse, &PelkoItem::VareNr}, false},
        {{&PelkoItem::Beskrivelse, &PelkoItem::Notat}, true},
    };
    for (const Case& c : cases) {
        PelkoItem item(PelkoItem::PT_VARE);
        for (const auto member : c.nulls) {
            item.*member = std::nullopt;
        }
        if (c.nullReference) {
            EXPECT_THROW(item.ToTavlekRecord(), tavlek::NullReferenceError);
        } else {
            EXPECT_THROW(item.ToTavlekRecord(), tavlek::ArgumentError);
        }
    }
    PelkoItem item(PelkoItem::PT_VARE);
    item.Notat = std::nullopt;
    EXPECT_NO_THROW(item.ToTavlekRecord());
}

TEST(Conversion, WhatIsNotStoredDoesNotChangeTheRecord) {
    PelkoItem morning(PelkoItem::PT_VARE);
    morning.VareNr = u"V1";
    morning.Dato = MakeDateTime(2024, 2, 29, 7, 15, 3, 12);
    PelkoItem evening = morning;
    // The item record has a day number but no time word, so two times on the same day must give
    // identical bytes.
    evening.Dato = MakeDateTime(2024, 2, 29, 22, 59, 59, 999999);
    PelkoItem noted = morning;
    noted.Notat = u"another note";
    const pelkoitem a = morning.ToTavlekRecord();
    const pelkoitem b = evening.ToTavlekRecord();
    const pelkoitem c = noted.ToTavlekRecord();
    // Compares whole records, alignment bytes included, which works only because the conversion
    // clears them.
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    EXPECT_EQ(std::memcmp(&a, &c, sizeof a), 0);

    PelkoOrdre ordre;
    // Unlike the start and end dates, this one has no time field in the record. The customer
    // pointer set below is not stored either.
    ordre.AutofaktDate = MakeDateTime(2024, 1, 2, 1, 0);
    PelkoOrdre later = ordre;
    later.AutofaktDate = MakeDateTime(2024, 1, 2, 23, 0);
    later.Kunde = std::make_shared<PelkoKunde>();
    const pelkoordre x = ordre.ToTavlekRecord();
    const pelkoordre y = later.ToTavlekRecord();
    EXPECT_EQ(std::memcmp(&x, &y, sizeof x), 0);
}

TEST(Objects, ConstructorDefaults) {
    const DateTime before = LocalNow();
    // The declaration order matters: the checks below expect the order's dates to be taken before
    // the item's, all between the two clock readings. They allow equality, as the clock may not
    // advance between two reads.
    const PelkoOrdre ordre;
    const PelkoItem item(PelkoItem::PT_TIME);
    const PelkoImport import;
    const PelkoKunde kunde;
    const DateTime after = LocalNow();

    EXPECT_EQ(ordre.Type, PelkoOrdre::TypeStandard);
    EXPECT_EQ(ordre.OrdreNr, 0);
    EXPECT_EQ(ordre.KundeOrdreRef, u"");
    EXPECT_EQ(ordre.KundeBestillingsNr, u"");
    EXPECT_EQ(ordre.KundeProsjektNr, u"");
    EXPECT_EQ(ordre.Kunde, nullptr);
    EXPECT_EQ(ordre.GetItems(), nullptr);
    EXPECT_LE(before, ordre.AutofaktDate);
    EXPECT_LE(ordre.AutofaktDate, ordre.StartDate);
    EXPECT_LE(ordre.StartDate, ordre.EndDate);
    EXPECT_LE(ordre.EndDate, item.Dato);
    EXPECT_LE(import.DatoOgTid, after);

    EXPECT_EQ(item.PostType, 'W');
    EXPECT_EQ(item.Notat, u"");
    EXPECT_EQ(item.Beskrivelse, u"");
    EXPECT_EQ(kunde.Navn, u"");
    EXPECT_EQ(kunde.KundeNr, 0);
    EXPECT_EQ(import.Merknad, u"");
    EXPECT_EQ(PelkoOrdre::TypeBestilling, 0);
    EXPECT_EQ(PelkoOrdre::TypeHenteordre, 1);
}

TEST(Descriptions, ARecordDecodesToTheObjectsStoredValues) {
    Objects o;
    o.item = PelkoItem(static_cast<char>(0xC5));
    o.item.MedarbNr = -7;
    // The euro sign has a byte in the record's character set and survives decoding; ł has none and
    // comes back as a question mark.
    o.item.VareNr = u"Ål€ł";
    o.item.PunktNr = u"P-1";
    o.item.LagerId = 12;
    o.item.Antall = 1.25;
    o.item.KundeLinjeRef = std::u16string(35, u'k');
    // The cut after 30 characters falls just behind "forsinket", so the expected text ends in a
    // space.
    o.item.Beskrivelse = u"Skrue “M6” – 40 mm, forsinket stål, 100 stk";
    o.item.Enhet = u"stk";
    o.item.Pris = 80.0;
    o.item.RabattFaktor = 0.1;
    o.item.Dato = MakeDateTime(2014, 11, 26, 13, 33, 45);
    o.ordre.OrdreNr = 123456;
    o.ordre.MedarbNr = 42;
    o.ordre.Type = 65536 + PelkoOrdre::TypeHenteordre;
    // Day 60, by real days 31 + 28 + 1. The extra day seen in later dates is not yet counted here,
    // though it is by 1 January 1901, day 367.
    o.ordre.AutofaktDate = MakeDateTime(1900, 3, 1);
    o.ordre.StartDate = MakeDateTime(2000, 3, 1, 8, 5);
    // One day past the 16-bit range: 65536 wraps to 0, while the time word is still stored, 1 *
    // 256 + 2 = 258.
    o.ordre.EndDate = MakeDateTime(2079, 6, 5, 1, 2);
    o.ordre.KundeOrdreRef = u"Ref Œ";
    o.ordre.KundeBestillingsNr = u"B-12345678901";
    o.ordre.KundeProsjektNr = u"Prosjekt";
    o.kunde.KundeNr = 99;
    o.kunde.Navn = u"Ærlig Øyvind Åsen";
    o.kunde.Adresse1 = u"Storgata 1";
    o.kunde.Adresse2 = u"";
    o.kunde.PostNr = u"0150";
    o.kunde.PostSted = u"Oslo";
    o.kunde.OrgNr = u"NO 123 456 789 MVA 0000";
    o.import.IdKode = 40000;
    o.import.Type = 3;
    o.import.Merknad = u"Fra terminal ‰";
    o.import.DatoOgTid = MakeDateTime(1901, 1, 1, 23, 59);

    using Values = std::map<std::string, FieldValue>;
    const auto expect = [](const auto& record, const Values& values) {
        const RecordDescription* description = FindRecordDescription(RecordTypeOf(record));
        // Equal counts here and a lookup by name below together make sure that no described field
        // goes unchecked and no expected value is left over.
        ASSERT_EQ(description->fields.size(), values.size()) << description->name;
        for (const FieldDescription& field : description->fields) {
            const auto value = values.find(std::string(field.name));
            ASSERT_NE(value, values.end()) << field.name;
            EXPECT_EQ(DecodeField(field, BytesOf(record)), value->second) << field.name;
        }
    };
    using I = std::int64_t;
    // The I{} casts pick the 64-bit integer that decoding yields, so the kind of value is compared
    // too. The discount is written as the product the conversion computes, because doubles are
    // compared exactly.
    expect(o.Item(), Values{{"posttype", I{-59}},
                            {"punktnr", u"P-1"},
                            {"varenr", u"Ål€?"},
                            {"beskrivelse", u"Skrue “M6” – 40 mm, forsinket "},
                            {"enhet", u"stk"},
                            {"antall", 1.25},
                            {"rabatt", 0.1 * 80.0},
                            {"pris", 80.0},
                            {"medarbnr", I{-7}},
                            {"lagerid", I{12}},
                            {"dato", I{41969}},
                            {"kundelinjeref", std::u16string(30, u'k')}});
    expect(o.Ordre(), Values{{"ordrenr", I{123456}},
                             {"autofaktdato", I{60}},
                             {"startdato", I{36586}},
                             {"starttid", I{2053}},
                             {"sluttdato", I{0}},
                             {"sluttid", I{258}},
                             {"ordrenr2", I{123456}},
                             {"medarbnr", I{42}},
                             {"ordretype", I{1}},
                             {"kundeordreref", u"Ref Œ"},
                             {"kundebestillingsnr", u"B-12345678"},
                             {"kundeprosjektnr", u"Prosjekt"}});
    expect(o.Kunde(), Values{{"kundenr", I{99}},
                             {"navn", u"Ærlig Øyvind Åsen"},
                             {"adresse1", u"Storgata 1"},
                             {"adresse2", u""},
                             {"postnr", u"0150"},
                             {"poststed", u"Oslo"},
                             {"orgnr", u"NO 123 456 789 MVA 0"}});
    expect(o.Import(), Values{{"idkode", I{-25536}},
                              {"type", I{3}},
                              {"lopenr", I{0}},
                              {"dato", I{367}},
                              {"tid", I{5947}},
                              {"merknad", u"Fra terminal ‰"}});

    basidata base{};
    base.versjon = 812;
    const RecordDescription* description = FindRecordDescription(BASIDATA);
    // Relies on versjon being the first field in the description.
    EXPECT_EQ(DecodeField(description->fields[0], BytesOf(base)), FieldValue{I{812}});
}

}  // namespace
