/*
 * Flattens a batch of order objects into records, filling one preallocated slot per map entry as
 * it walks the map.
 */
#include "encoded_batch.h"

namespace bench {

void EncodeBatch(const TavlekDBLink::PelkoOrdreMap& ordrer, const TavlekDBLink::PelkoImport& import,
                 EncodedBatch* batch) {
    batch->import = import.ToTavlekRecord();
    batch->orders.resize(ordrer.size());
    auto order = batch->orders.begin();
    for (const auto& entry : ordrer) {
        order->ordre = entry.Ordre->ToTavlekRecord();
        // kunde keeps an earlier batch's record when this order has no customer, so readers must
        // test hasKunde first.
        order->hasKunde = entry.Ordre->Kunde != nullptr;
        if (order->hasKunde) {
            order->kunde = entry.Ordre->Kunde->ToTavlekRecord();
        }
        order->items.clear();
        for (const auto& item : *entry.Items) {
            order->items.push_back(item->ToTavlekRecord());
        }
        ++order;
    }
}

}  // namespace bench
