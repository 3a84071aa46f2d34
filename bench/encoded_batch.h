// One batch as the records that a save stores, converted from the order
// objects with ToTavlekRecord: the import record, then per order its record,
// its customer's record (when it has one) and its lines' records. The
// baselines that time the storage alone are handed a batch converted before
// the timing starts.
#pragma once

#include <vector>

#include "tavlek/records.h"

namespace bench {

struct EncodedBatch {
    struct Order {
        TavlekDBLink::pelkoordre ordre;
        bool hasKunde = false;
        TavlekDBLink::pelkokunde kunde;
        std::vector<TavlekDBLink::pelkoitem> items;
    };
    TavlekDBLink::pelkoimport import;
    std::vector<Order> orders;
};

// Converts the batch into *batch, reusing its memory: a side that converts
// inside its timing, as a user's save converts while it stores, allocates
// nothing after its first save and so pays no page faults that SaveToDb,
// converting one record at a time, does not.
void EncodeBatch(const TavlekDBLink::PelkoOrdreMap& ordrer, const TavlekDBLink::PelkoImport& import,
                 EncodedBatch* batch);

}  // namespace bench
