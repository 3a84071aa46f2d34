// The batch map: entries in insertion order, an index from key to position.
#include "tavlek/error.h"
#include "tavlek/records.h"

namespace TavlekDBLink {

bool PelkoOrdreMap::Add(std::shared_ptr<const PelkoOrdre> ordre,
                        std::shared_ptr<const PelkoItemList> items) {
    if (!ordre) {
        throw tavlek::NullReferenceError("The order of a batch entry is null.");
    }
    const PelkoOrdre* key = ordre.get();
    const auto [position, added] = m_Index.try_emplace(key, m_Entries.size());
    if (!added) {
        return false;
    }
    try {
        m_Entries.push_back(Entry{std::move(ordre), std::move(items)});
    } catch (...) {
        m_Index.erase(position);
        throw;
    }
    return true;
}

const PelkoOrdreMap::Entry* PelkoOrdreMap::Find(const PelkoOrdre& ordre) const {
    const auto position = m_Index.find(&ordre);
    return position == m_Index.end() ? nullptr : &m_Entries[position->second];
}

}  // namespace TavlekDBLink
