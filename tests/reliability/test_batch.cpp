/*
 * Turns a BatchId into a batch's name and back, and builds from the id alone both the objects that
 * a save takes and the records to expect in the database afterwards. Whoever reads a name back
 * from a database or from a child's output can therefore parse it and make the same batch again to
 * compare with. Writing and parsing a name must change together, and nothing in MakeBatch may
 * depend on the clock or on chance.
 */
#include "test_batch.h"

#include <charconv>
#include <memory>
#include <stdexcept>

namespace reliability {

using namespace TavlekDBLink;

namespace {

// Widens byte by byte, so it is right for ASCII only: each byte of a longer UTF-8 character would
// become a code unit of its own.
std::u16string U16(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

}  // namespace

std::string BatchName(BatchId id) {
    std::string name =
        std::string("r").append(std::to_string(id.run)) + "-" + std::to_string(id.number);
    return id.orders == 0 ? name : name + "x" + std::to_string(id.orders);
}

// "r3-12x5" gives run 3, number 12 and orders 5. "r3-12x0" is refused, since BatchName leaves the
// suffix out for 0.
std::optional<BatchId> ParseBatchName(const std::string& name) {
    BatchId id;
    const char* end = name.data() + name.size();
    if (name.empty() || name[0] != 'r') {
        return std::nullopt;
    }
    auto [dash, ec1] = std::from_chars(name.data() + 1, end, id.run);
    // "r3" leaves dash at the end, so that test comes before the dereference.
    if (ec1 != std::errc() || dash == end || *dash != '-') {
        return std::nullopt;
    }
    auto [last, ec2] = std::from_chars(dash + 1, end, id.number);
    if (ec2 != std::errc()) {
        return std::nullopt;
    }
    if (last != end) {
        if (*last != 'x') {
            return std::nullopt;
        }
        auto [tail, ec3] = std::from_chars(last + 1, end, id.orders);
        if (ec3 != std::errc() || tail != end || id.orders <= 0) {
            return std::nullopt;
        }
    }
    return id;
}

std::vector<BatchId> CommittedBatches(const std::vector<std::string>& lines, int run,
                                      std::string* stray) {
    std::vector<BatchId> batches;
    for (const std::string& line : lines) {
        if (line.starts_with("committed ")) {
            const auto id = ParseBatchName(line.substr(10));
            if (id && id->run == run) {
                batches.push_back(*id);
            } else {
                *stray += line + "\n";
            }
        }
    }
    return batches;
}

TestBatch MakeBatch(BatchId id) {
    TestBatch batch;
    const std::string name = BatchName(id);
    batch.import.IdKode = kIdKode;
    batch.import.Type = kType;
    batch.import.Merknad = U16(name);
    batch.import.DatoOgTid = MakeDateTime(2024, 3, 1, 12, 30);
    batch.importRecord = batch.import.ToTavlekRecord();

    // Number 6 without a count gives 1 + 6 % 4, three orders.
    const int orderCount = id.orders > 0 ? id.orders : 1 + id.number % 4;
    for (int o = 0; o < orderCount; ++o) {
        auto ordre = std::make_shared<PelkoOrdre>();
        // Distinct within a batch of whatever size. Across batches that holds up to ten orders:
        // order 10 of number 1 and order 0 of number 2 are both 20.
        ordre->OrdreNr = id.number * 10 + o;
        ordre->MedarbNr = id.run;
        ordre->AutofaktDate = MakeDateTime(2024, 3, 1);
        ordre->StartDate = MakeDateTime(2024, 3, 1, 8, o % 60);
        ordre->EndDate = MakeDateTime(2024, 3, 1, 16, 30);
        ordre->KundeOrdreRef = U16(name + "-" + std::to_string(o));
        ordre->KundeBestillingsNr = u"B\u00F8-" + U16(std::to_string(o));
        if (o % 2 == 0) {
            ordre->Kunde = std::make_shared<PelkoKunde>();
            ordre->Kunde->KundeNr = 1000 + o;
            ordre->Kunde->Navn = u"\u00C5l Bygg AS";
            ordre->Kunde->PostSted = u"Troms\u00F8";
        }
        auto items = std::make_shared<PelkoItemList>();
        const int lineCount = 1 + (id.number + o) % 3;
        for (int l = 0; l < lineCount; ++l) {
            auto item =
                std::make_shared<PelkoItem>(l % 2 == 0 ? PelkoItem::PT_VARE : PelkoItem::PT_TIME);
            item->MedarbNr = id.run;
            item->VareNr = U16("V-" + std::to_string(l));
            item->Beskrivelse = U16(name + " linje " + std::to_string(l));
            item->Enhet = u"stk";
            item->Antall = l + 0.5;
            item->Pris = 100.0 * (o + 1);
            item->Dato = MakeDateTime(2024, 3, 1, 10, l);
            items->push_back(item);
        }

        // Taken while ordre and items are still held here, since Add moves both away.
        ExpectedOrder expected{ordre->ToTavlekRecord(), std::nullopt, {}};
        if (ordre->Kunde) {
            expected.kunde = ordre->Kunde->ToTavlekRecord();
        }
        for (const auto& item : *items) {
            expected.items.push_back(item->ToTavlekRecord());
        }
        batch.expected.push_back(std::move(expected));
        // expected has its entry by now, so an order that Add turned down would leave the two
        // lists out of step.
        if (!batch.orders.Add(std::move(ordre), std::move(items))) {
            throw std::logic_error("the orders of a test batch differ");
        }
    }
    return batch;
}

}  // namespace reliability
