// The whole-process baseline of `tavlek import`: a small program that a user
// would write to store a batch file in the hand-written schema. It reads the
// JSON with simdjson's on-demand parser, builds the order objects, converts
// them and saves them with HandWrittenStore in one durable transaction. It reads batch
// files that give every member, as the benchmarks write them.
//
//   hand_written_import DATABASE_FILE BATCH_FILE
//
// Exit status 0 when the batch is stored, 1 otherwise (with a message).
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "hand_written_store.h"
#include "tavlek/records.h"
#include "tavlek/text.h"

namespace {

using namespace TavlekDBLink;
using simdjson::ondemand::object;
using simdjson::ondemand::value;

// Raises a simdjson_error when the value is not a string. The view points into the parser's
// memory, so the text is converted to an owned string at once.
std::u16string TextOf(value field) {
    return tavlek::text::Utf8ToUtf16(std::string_view(field.get_string()));
}

// get_int64 raises on anything but a 64-bit integer. The cast to Integer checks nothing, so the
// file must give values that fit the member.
template <typename Integer>
Integer IntegerOf(value field) {
    return static_cast<Integer>(std::int64_t(field.get_int64()));
}

// "YYYY-MM-DDTHH:MM:SS"
DateTime DateTimeOf(value field) {
    // sscanf needs a terminating null, which a string_view does not promise, hence the copy.
    const std::string text(std::string_view(field.get_string()));
    int year = 0, hour = 0, minute = 0, second = 0;
    unsigned month = 0, day = 0;
    // All six numbers must be read: "2024-03-05T07:08:09" gives 6, while "2024-03-05" gives 3 and
    // is refused.
    if (std::sscanf(text.c_str(), "%d-%u-%uT%d:%d:%d", &year, &month, &day, &hour, &minute,
                    &second) != 6) {
        throw std::runtime_error("not a date-time: " + text);
    }
    return MakeDateTime(year, month, day, hour, minute, second);
}

// Lookups in an on-demand object go forward from the last member read and wrap around, so any
// member order works, but asking in the file's order is cheapest.
std::shared_ptr<PelkoItem> ItemOf(object line) {
    const std::string_view postType = line["PostType"].get_string();
    // PostType is read first because the constructor takes it. Its first character counts, and an
    // empty text becomes the null character.
    auto item = std::make_shared<PelkoItem>(postType.empty() ? '\0' : postType.front());
    item->MedarbNr = IntegerOf<std::int32_t>(line["MedarbNr"]);
    item->VareNr = TextOf(line["VareNr"]);
    item->PunktNr = TextOf(line["PunktNr"]);
    item->LagerId = IntegerOf<std::int16_t>(line["LagerId"]);
    item->Antall = line["Antall"].get_double();
    item->KundeLinjeRef = TextOf(line["KundeLinjeRef"]);
    item->Beskrivelse = TextOf(line["Beskrivelse"]);
    item->Enhet = TextOf(line["Enhet"]);
    item->Pris = line["Pris"].get_double();
    item->RabattFaktor = line["RabattFaktor"].get_double();
    item->Dato = DateTimeOf(line["Dato"]);
    item->Notat = TextOf(line["Notat"]);
    return item;
}

std::shared_ptr<PelkoKunde> KundeOf(object fields) {
    auto kunde = std::make_shared<PelkoKunde>();
    kunde->KundeNr = IntegerOf<std::int32_t>(fields["KundeNr"]);
    kunde->Navn = TextOf(fields["Navn"]);
    kunde->Adresse1 = TextOf(fields["Adresse1"]);
    kunde->Adresse2 = TextOf(fields["Adresse2"]);
    kunde->PostNr = TextOf(fields["PostNr"]);
    kunde->PostSted = TextOf(fields["PostSted"]);
    kunde->OrgNr = TextOf(fields["OrgNr"]);
    return kunde;
}

void AddOrder(object fields, PelkoOrdreMap& orders) {
    auto ordre = std::make_shared<PelkoOrdre>();
    ordre->OrdreNr = IntegerOf<std::int32_t>(fields["OrdreNr"]);
    ordre->MedarbNr = IntegerOf<std::int32_t>(fields["MedarbNr"]);
    ordre->Type = IntegerOf<std::int32_t>(fields["Type"]);
    ordre->AutofaktDate = DateTimeOf(fields["AutofaktDate"]);
    ordre->StartDate = DateTimeOf(fields["StartDate"]);
    ordre->EndDate = DateTimeOf(fields["EndDate"]);
    ordre->KundeOrdreRef = TextOf(fields["KundeOrdreRef"]);
    ordre->KundeBestillingsNr = TextOf(fields["KundeBestillingsNr"]);
    ordre->KundeProsjektNr = TextOf(fields["KundeProsjektNr"]);
    value kunde;
    // get() returns an error code where a plain conversion would raise, so a batch without a Kunde
    // member is accepted like one where it is null. Either way Kunde is not assigned.
    if (fields["Kunde"].get(kunde) == simdjson::SUCCESS && !kunde.is_null()) {
        ordre->Kunde = KundeOf(kunde.get_object());
    }
    auto items = std::make_shared<PelkoItemList>();
    // The array can be walked only once and forward, so ItemOf takes what it needs from a line
    // before the loop moves to the next.
    for (object line : fields["Items"].get_array()) {
        items->push_back(ItemOf(line));
    }
    // Add takes over both pointers. When it refuses the order the whole batch fails, and nothing
    // has been stored yet, as main saves only after the last order is read.
    if (!orders.Add(std::move(ordre), std::move(items))) {
        throw std::runtime_error("an order given twice in the batch");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s DATABASE_FILE BATCH_FILE\n", argv[0]);
        return 1;
    }
    try {
        // The parser reads a little past the end of the text, which padded_string leaves room for.
        // The document refers to both json and parser, so they must outlive it.
        const simdjson::padded_string json = simdjson::padded_string::load(argv[2]);
        simdjson::ondemand::parser parser;
        simdjson::ondemand::document document = parser.iterate(json);

        PelkoImport import;
        // The import's members are read before "orders" is looked up, because the document has a
        // single read position and moving on would invalidate importFields.
        object importFields = document["import"].get_object();
        import.IdKode = IntegerOf<std::int32_t>(importFields["IdKode"]);
        import.Type = IntegerOf<std::int32_t>(importFields["Type"]);
        import.Merknad = TextOf(importFields["Merknad"]);
        import.DatoOgTid = DateTimeOf(importFields["DatoOgTid"]);

        PelkoOrdreMap orders;
        for (object order : document["orders"].get_array()) {
            AddOrder(order, orders);
        }
        bench::EncodedBatch batch;
        bench::EncodeBatch(orders, import, &batch);
        // The store is opened only now, so a batch that cannot be read leaves the database file
        // untouched. The temporary is destroyed at the end of this statement, which closes the
        // database before the program reports success.
        bench::HandWrittenStore(argv[1]).Save(batch);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", argv[2], error.what());
        return 1;
    }
    return 0;
}
