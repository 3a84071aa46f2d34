// The batch map: entries in insertion order, an index from key to position,
// and the lists the map owns beside the entries.
#include "tavlek/error.h"
#include "tavlek/records.h"

namespace TavlekDBLink {

// The orders stay shared between the copies, so the copied index, keyed by their addresses, still
// fits.
PelkoOrdreMap::PelkoOrdreMap(const PelkoOrdreMap& other)
    : m_Entries(other.m_Entries), m_OwnLists(other.m_OwnLists), m_Index(other.m_Index) {
    // An owned list is handed out for changing: each copy gets its own.
    for (std::size_t i = 0; i < m_OwnLists.size(); ++i) {
        if (m_OwnLists[i]) {
            m_OwnLists[i] = std::make_shared<PelkoItemList>(*m_OwnLists[i]);
            // The entry must point at the new list too, or changes made through Items would not
            // show in what Find returns.
            m_Entries[i].Items = m_OwnLists[i];
        }
    }
}

PelkoOrdreMap& PelkoOrdreMap::operator=(const PelkoOrdreMap& other) {
    // The copy is complete before this map changes, so a copy that throws leaves it as it was.
    if (this != &other) {
        *this = PelkoOrdreMap(other);
    }
    return *this;
}

std::size_t PelkoOrdreMap::Place(std::shared_ptr<const PelkoOrdre> ordre,
                                 std::shared_ptr<const PelkoItemList> items, bool& added) {
    if (!ordre) {
        throw tavlek::NullReferenceError("The order of a batch entry is null.");
    }
    // Taken before ordre is moved into the entry, which empties it.
    const PelkoOrdre* key = ordre.get();
    // A new order gets the next position, the third one 2. For a known order nothing is stored:
    // its entry stays and items is dropped.
    const auto [position, inserted] = m_Index.try_emplace(key, m_Entries.size());
    added = inserted;
    if (inserted) {
        try {
            m_Entries.push_back(Entry{std::move(ordre), std::move(items)});
            m_OwnLists.emplace_back();
        } catch (...) {
            // More entries than own lists means that the second append threw, so the entry is
            // taken back. Entries, own lists and index must keep matching positions.
            if (m_Entries.size() > m_OwnLists.size()) {
                m_Entries.pop_back();
            }
            m_Index.erase(position);
            throw;
        }
    }
    return position->second;
}

bool PelkoOrdreMap::Add(std::shared_ptr<const PelkoOrdre> ordre,
                        std::shared_ptr<const PelkoItemList> items) {
    bool added = false;
    Place(std::move(ordre), std::move(items), added);
    return added;
}

PelkoItemList& PelkoOrdreMap::Items(std::shared_ptr<const PelkoOrdre> ordre) {
    bool added = false;
    const std::size_t index = Place(std::move(ordre), nullptr, added);
    std::shared_ptr<PelkoItemList>& own = m_OwnLists[index];
    if (!own) {
        const auto& current = m_Entries[index].Items;
        // The first request copies the list given to Add, which is const and may be shared; later
        // requests return the same copy.
        own =
            current ? std::make_shared<PelkoItemList>(*current) : std::make_shared<PelkoItemList>();
        m_Entries[index].Items = own;
    }
    return *own;
}

// Looks up by address: an equal order held in another object is not found and gives null.
const PelkoOrdreMap::Entry* PelkoOrdreMap::Find(const PelkoOrdre& ordre) const {
    const auto position = m_Index.find(&ordre);
    return position == m_Index.end() ? nullptr : &m_Entries[position->second];
}

}  // namespace TavlekDBLink
