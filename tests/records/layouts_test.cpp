// The schema's record descriptions against the fixed layouts of the
// database's records, written out here as the database defines them. The
// structs are held to the descriptions at compile time (records/layouts.cpp).
#include <gtest/gtest.h>

#include <vector>

#include "tavlek/error.h"
#include "tavlek/records.h"

namespace {

using namespace TavlekDBLink;
using FT = FieldType;

// Looks up each record of a handwritten table by its type number and compares the description it
// finds with the table: name, size, then field by field. Fields are matched by position, so a
// changed order fails just as a wrong offset does. The other checks cover a type number without a
// description, which yields null, and a record too short for the field being decoded.
struct FixedField {
    const char* name;
    std::size_t offset;
    std::size_t width;
    FieldType type;
};

struct FixedRecord {
    const char* name;
    std::int32_t recordType;
    std::size_t size;
    std::vector<FixedField> fields;
};

// Offsets count from the start of the record and text widths are whole field sizes in bytes. The
// listed fields need not fill a record: in pelkokunde, poststed ends at 158 + 31 = 189 and orgnr
// starts at 322, and basidata lists 2 of its 2712 bytes. A new or moved field has to be entered
// here as well as in the descriptions.
const std::vector<FixedRecord> kSchema = {
    {"basidata", 10000, 2712, {{"versjon", 0, 2, FT::Int16}}},
    {"pelkoimport",
     10151,
     42,
     {{"idkode", 0, 2, FT::Int16},
      {"type", 2, 2, FT::Int16},
      {"lopenr", 4, 2, FT::Int16},
      {"dato", 6, 2, FT::UInt16},
      {"tid", 8, 2, FT::Int16},
      {"merknad", 10, 31, FT::Text}}},
    {"pelkokunde",
     10152,
     344,
     {{"kundenr", 0, 4, FT::Int32},
      {"navn", 4, 41, FT::Text},
      {"adresse1", 45, 51, FT::Text},
      {"adresse2", 96, 51, FT::Text},
      {"postnr", 147, 11, FT::Text},
      {"poststed", 158, 31, FT::Text},
      {"orgnr", 322, 21, FT::Text}}},
    {"pelkoordre",
     10155,
     344,
     {{"ordrenr", 0, 4, FT::Int32},
      {"autofaktdato", 64, 2, FT::UInt16},
      {"startdato", 210, 2, FT::UInt16},
      {"starttid", 212, 2, FT::Int16},
      {"sluttdato", 214, 2, FT::UInt16},
      {"sluttid", 216, 2, FT::Int16},
      {"ordrenr2", 228, 4, FT::Int32},
      {"medarbnr", 240, 4, FT::Int32},
      {"ordretype", 278, 2, FT::Int16},
      {"kundeordreref", 280, 31, FT::Text},
      {"kundebestillingsnr", 311, 11, FT::Text},
      {"kundeprosjektnr", 322, 18, FT::Text}}},
    {"pelkoitem",
     10156,
     208,
     {{"posttype", 0, 2, FT::Int16},
      {"punktnr", 8, 21, FT::Text},
      {"varenr", 29, 21, FT::Text},
      {"beskrivelse", 50, 31, FT::Text},
      {"enhet", 112, 8, FT::Text},
      {"antall", 120, 8, FT::Double},
      {"rabatt", 128, 8, FT::Double},
      {"pris", 136, 8, FT::Double},
      {"medarbnr", 144, 4, FT::Int32},
      {"lagerid", 148, 2, FT::Int16},
      {"dato", 150, 2, FT::UInt16},
      {"kundelinjeref", 168, 31, FT::Text}}},
};

TEST(Layouts, DescriptionsMatchTheSchemaExactly) {
    // Equal counts matter because the loop only looks up the records in the table; a description
    // added elsewhere would otherwise go unnoticed.
    ASSERT_EQ(RecordDescriptions().size(), kSchema.size());
    for (const FixedRecord& fixed : kSchema) {
        SCOPED_TRACE(fixed.name);
        const RecordDescription* description = FindRecordDescription(fixed.recordType);
        ASSERT_NE(description, nullptr);
        EXPECT_EQ(description->name, fixed.name);
        EXPECT_EQ(description->size, fixed.size);
        // This must stop the test on a mismatch, since the loop below indexes both lists with the
        // same i.
        ASSERT_EQ(description->fields.size(), fixed.fields.size());
        for (std::size_t i = 0; i < fixed.fields.size(); ++i) {
            const FieldDescription& field = description->fields[i];
            SCOPED_TRACE(fixed.fields[i].name);
            EXPECT_EQ(field.name, fixed.fields[i].name);
            EXPECT_EQ(field.offset, fixed.fields[i].offset);
            EXPECT_EQ(field.width, fixed.fields[i].width);
            EXPECT_EQ(field.type, fixed.fields[i].type);
        }
    }
    EXPECT_EQ(FindRecordDescription(PELKOIMPORT_ORDRER), nullptr);
}

TEST(Layouts, DecodeFieldRefusesARecordTooShort) {
    const RecordDescription* description = FindRecordDescription(PELKOIMPORT);
    ASSERT_NE(description, nullptr);
    // The last field, merknad, takes 31 bytes from offset 10 and so ends at 41. With 40 bytes the
    // record is one short, the smallest shortage that has to be refused.
    const std::vector<std::byte> shortRecord(40);
    EXPECT_THROW(DecodeField(description->fields.back(), shortRecord), tavlek::ArgumentError);
}

}  // namespace
