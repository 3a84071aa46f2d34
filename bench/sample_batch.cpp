/*
 * Builds deterministic order data: every value is a constant or computed from the order number and
 * line index, so equal arguments give equal content and runs stay comparable. MakeSampleBatch
 * combines the order and line makers, while the import descriptor is made separately. RecordBytes
 * mirrors the batch's shape by hand, so a change to what an order holds must be repeated there.
 */
#include "sample_batch.h"

#include <stdexcept>
#include <string>

namespace bench {
namespace {

using namespace TavlekDBLink;

// Decimal digits and the minus sign are ASCII, so widening char by char gives valid UTF-16.
std::u16string Number(int value) {
    const std::string digits = std::to_string(value);
    return std::u16string(digits.begin(), digits.end());
}

}  // namespace

std::shared_ptr<PelkoItem> MakeSampleItem(int ordreNr, int line) {
    // With lines counted from 0, a ten-line order has hours lines at 3 and 7 and goods on the
    // other eight.
    const bool hours = line % 4 == 3;
    auto item = std::make_shared<PelkoItem>(hours ? PelkoItem::PT_TIME : PelkoItem::PT_VARE);
    // Gives 100 to 149 by the same formula as MakeSampleOrdre, so a line and its order agree:
    // order 57 gets 107 in both.
    item->MedarbNr = 100 + ordreNr % 50;
    item->VareNr = hours ? u"TIMER" : u"VN-" + Number(10000 + line * 37);
    item->PunktNr = u"P" + Number(line);
    item->LagerId = 1;
    item->Antall = hours ? 7.5 : 2.0 + line;
    item->KundeLinjeRef = u"Linje " + Number(line) + u" på ordre " + Number(ordreNr);
    item->Beskrivelse = hours ? u"Montørtimer, arbeid på stedet" : u"Rørklammer rustfri 22 mm";
    item->Enhet = hours ? u"timer" : u"stk";
    item->Pris = hours ? 695.0 : 48.5;
    item->RabattFaktor = 0.1;
    item->Dato = MakeDateTime(2024, 11, 28, 9, 30);
    item->Notat = u"Notat til linjen";
    return item;
}

std::shared_ptr<PelkoOrdre> MakeSampleOrdre(int ordreNr, bool withKunde) {
    auto ordre = std::make_shared<PelkoOrdre>();
    ordre->OrdreNr = ordreNr;
    ordre->MedarbNr = 100 + ordreNr % 50;
    ordre->AutofaktDate = MakeDateTime(2024, 12, 1);
    ordre->StartDate = MakeDateTime(2024, 11, 28, 8, 0);
    ordre->EndDate = MakeDateTime(2024, 11, 28, 15, 45);
    ordre->KundeOrdreRef = u"Ref " + Number(ordreNr);
    ordre->KundeBestillingsNr = u"B" + Number(ordreNr);
    ordre->KundeProsjektNr = u"Prosjekt Ås " + Number(ordreNr % 100);
    if (withKunde) {
        auto kunde = std::make_shared<PelkoKunde>();
        kunde->KundeNr = 50000 + ordreNr;
        kunde->Navn = u"Bøe & Sønner Rørlegger AS";
        kunde->Adresse1 = u"Storgata " + Number(ordreNr % 200 + 1);
        kunde->Adresse2 = u"Postboks 12";
        kunde->PostNr = u"7030";
        kunde->PostSted = u"Trondheim";
        kunde->OrgNr = u"NO 987 654 321 MVA";
        ordre->Kunde = std::move(kunde);
    }
    return ordre;
}

PelkoOrdreMap MakeSampleBatch(int firstOrdreNr, int orders, int linesPerOrder) {
    PelkoOrdreMap batch;
    for (int i = 0; i < orders; ++i) {
        // Consecutive numbers can't repeat within a batch. If Add still refuses an order, the
        // throw prevents measuring a batch smaller than RecordBytes assumes.
        const int ordreNr = firstOrdreNr + i;
        auto items = std::make_shared<PelkoItemList>();
        for (int line = 0; line < linesPerOrder; ++line) {
            items->push_back(MakeSampleItem(ordreNr, line));
        }
        if (!batch.Add(MakeSampleOrdre(ordreNr, true), std::move(items))) {
            throw std::logic_error("sample orders differ by number");
        }
    }
    return batch;
}

PelkoImport MakeSampleImport(int idKode, int type) {
    PelkoImport import;
    import.IdKode = idKode;
    import.Type = type;
    import.Merknad = u"Import fra håndterminaler";
    import.DatoOgTid = MakeDateTime(2024, 11, 28, 16, 0);
    return import;
}

// Counts a customer for every order, as MakeSampleBatch makes them. At 344 bytes each for order
// and customer and 208 per line, 10 orders of 10 lines come to 10 * (688 + 2080) = 27680 bytes
// plus the import.
double RecordBytes(int orders, int linesPerOrder) {
    return static_cast<double>(sizeof(pelkoimport)) +
           orders * static_cast<double>(sizeof(pelkoordre) + sizeof(pelkokunde) +
                                        linesPerOrder * sizeof(pelkoitem));
}

}  // namespace bench
