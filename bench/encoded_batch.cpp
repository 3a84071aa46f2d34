#include "encoded_batch.h"

#include <utility>

namespace bench {

EncodedBatch EncodeBatch(const TavlekDBLink::PelkoOrdreMap& ordrer,
                         const TavlekDBLink::PelkoImport& import) {
    EncodedBatch batch;
    batch.import = import.ToTavlekRecord();
    batch.orders.reserve(ordrer.size());
    for (const auto& entry : ordrer) {
        EncodedBatch::Order order;
        order.ordre = entry.Ordre->ToTavlekRecord();
        if (entry.Ordre->Kunde) {
            order.hasKunde = true;
            order.kunde = entry.Ordre->Kunde->ToTavlekRecord();
        }
        order.items.reserve(entry.Items->size());
        for (const auto& item : *entry.Items) {
            order.items.push_back(item->ToTavlekRecord());
        }
        batch.orders.push_back(std::move(order));
    }
    return batch;
}

}  // namespace bench
