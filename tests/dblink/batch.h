// Small builders for batches in the facade's tests, the batch of the worked
// road, and record bytes.
#pragma once

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavlek/records.h"

namespace tavlek::test {

using TavlekDBLink::PelkoImport;
using TavlekDBLink::PelkoItem;
using TavlekDBLink::PelkoItemList;
using TavlekDBLink::PelkoKunde;
using TavlekDBLink::PelkoOrdre;
using TavlekDBLink::PelkoOrdreMap;

// Builds small customers, orders and lines with fixed field values, and joins them into one batch
// that save tests can share. WorkedRoad holds the records as shared pointers and makes a new map
// from them on each call of Map. BytesOf and RecordFrom turn a record into its raw bytes and back.
inline std::shared_ptr<PelkoKunde> Kunde(std::int32_t kundeNr) {
    auto kunde = std::make_shared<PelkoKunde>();
    kunde->KundeNr = kundeNr;
    // The name ends in the last digit of the number, so customers 9 and 19 are both "Kunde 9". A
    // negative number gives no digit.
    kunde->Navn = u"Kunde " + std::u16string(1, static_cast<char16_t>(u'0' + kundeNr % 10));
    return kunde;
}

inline std::shared_ptr<PelkoOrdre> Ordre(std::int32_t ordreNr,
                                         std::shared_ptr<PelkoKunde> kunde = nullptr) {
    auto ordre = std::make_shared<PelkoOrdre>();
    ordre->OrdreNr = ordreNr;
    ordre->MedarbNr = 7;
    ordre->KundeOrdreRef = u"ref";
    ordre->Kunde = std::move(kunde);
    return ordre;
}

inline std::shared_ptr<PelkoItem> Item(std::u16string vareNr) {
    auto item = std::make_shared<PelkoItem>(PelkoItem::PT_VARE);
    item->VareNr = std::move(vareNr);
    item->Antall = 2.5;
    item->Beskrivelse = u"vare";
    return item;
}

inline std::shared_ptr<const PelkoItemList> Items(std::vector<std::shared_ptr<PelkoItem>> items) {
    return std::make_shared<const PelkoItemList>(std::move(items));
}

inline PelkoImport Import(std::int32_t idKode, std::int32_t type) {
    PelkoImport import;
    import.IdKode = idKode;
    import.Type = type;
    import.Merknad = u"batch";
    return import;
}

// The batch of the worked road: order A with customer K and lines A1 and A2,
// then order B without customer with line B1, under an import of kind (1, 5).
struct WorkedRoad {
    // Members are initialised in the order of their declaration: k must stand before a, and the
    // lines before the lists that take them.
    std::shared_ptr<PelkoKunde> k = Kunde(9);
    std::shared_ptr<PelkoOrdre> a = Ordre(101, k);
    std::shared_ptr<PelkoOrdre> b = Ordre(102);
    std::shared_ptr<PelkoItem> a1 = Item(u"A1");
    std::shared_ptr<PelkoItem> a2 = Item(u"A2");
    std::shared_ptr<PelkoItem> b1 = Item(u"B1");
    std::shared_ptr<const PelkoItemList> aItems = Items({a1, a2});
    std::shared_ptr<const PelkoItemList> bItems = Items({b1});
    PelkoImport import = Import(1, 5);

    PelkoOrdreMap Map() const {
        PelkoOrdreMap map;
        if (!map.Add(a, aItems) || !map.Add(b, bItems)) {
            throw std::logic_error("the road's orders differ");
        }
        return map;
    }
};

template <typename Record>
std::string BytesOf(const Record& record) {
    // Copies the record as it lies in memory, padding included.
    return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

template <typename Record>
Record RecordFrom(const std::string& bytes) {
    Record record;
    // Bytes shorter than the record leave its remaining fields zero; longer ones are cut to its
    // size.
    std::memset(&record, 0, sizeof record);
    std::memcpy(&record, bytes.data(), std::min(bytes.size(), sizeof record));
    return record;
}

}  // namespace tavlek::test
