/*
 * Finds one import by key, or walks the import records to count them and read the newest whole.
 * Both paths place the engine's current record first, then have ReadCurrentImport build the result
 * from it.
 */
#include "imports.h"

#include <set>

#include "tavlek/records.h"

namespace tavlek::reading {

using namespace TavlekDBLink;

std::optional<StoredImport> FindImport(const ReadOnlyDatabase& db, const ImportKey& key) {
    // The walk of the ids moves the current record: it comes first.
    std::map<DB_ADDR, std::string> batchIds = BatchIdsByRecord(db);
    const pelkoimport_pelkoid value{key.idkode, key.type, key.lopenr};
    const std::int32_t status = d_keyfindA(PELKOIMPORT_PELKOID, &value, db.task(), 0);
    if (status == S_NOTFOUND) {
        return std::nullopt;
    }
    db.Check(status);
    return ReadCurrentImport(db, batchIds);
}

ImportOverview ReadOverview(const ReadOnlyDatabase& db, std::size_t lastCount) {
    ImportOverview overview;
    std::set<DB_ADDR> last;  // the highest addresses seen, at most lastCount
    std::int32_t status = d_recfrstA(PELKOIMPORT, db.task(), 0);
    while (status == S_OKAY) {
        const StoredRecord record = ReadCurrentRecord(db);
        const ImportKey key = KeyOf(record);
        ++overview.imports;
        ++overview.importsByKind[{key.idkode, key.type}];
        last.insert(record.address);
        // The set is sorted, so its first address is the lowest: with lastCount 2, addresses 5, 9,
        // 7 leave 7 and 9. A lastCount of 0 keeps none.
        if (last.size() > lastCount) {
            last.erase(last.begin());
        }
        status = d_recnextA(PELKOIMPORT, db.task(), 0);
    }
    // S_NOTFOUND is the normal end of the walk, also when there are no imports.
    if (status != S_NOTFOUND) {
        db.Check(status);
    }
    // Fetched only now, as it would move the current record that d_recnextA steps from.
    std::map<DB_ADDR, std::string> batchIds = BatchIdsByRecord(db);
    for (auto address = last.rbegin(); address != last.rend(); ++address) {
        db.Check(d_crsetA(&*address, db.task(), 0));
        overview.lastStored.push_back(ReadCurrentImport(db, batchIds));
    }
    return overview;
}

}  // namespace tavlek::reading
