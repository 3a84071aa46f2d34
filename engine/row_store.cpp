/*
 * Turns record addresses into the per-type numbers a RowBackend works in and decides when each
 * backend step goes out. Begin reaches no storage: the first read opens the snapshot through
 * EnsureSnapshot, and the first write takes the lock through LockWrite, which also loads the
 * highest record numbers that new ones continue from. A new record may stay in m_Held, so that
 * InsertMember can add its owners before the row is written; Flush writes it before a later
 * backend read or write that could depend on it. Commit and Abort both finish in EndTransaction,
 * which clears the transaction's state.
 */
#include "row_store.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>

#include "record_address.h"
#include "tavlek/engine.h"

namespace tavlek::engine {

std::vector<TypeLayout> LayoutOf(const Dictionary& dictionary) {
    std::vector<TypeLayout> layout(dictionary.records.size());
    for (size_t s = 0; s < dictionary.sets.size(); ++s) {
        // A set's position in memberSets is also its position in NewRow's owner and seq arrays,
        // and InsertMember searches for it there. With sets 2 and 5 having this member type, set 5
        // is at position 1.
        layout[dictionary.RecordIndex(dictionary.sets[s].member)].memberSets.push_back(
            static_cast<int>(s));
    }
    for (size_t k = 0; k < dictionary.keys.size(); ++k) {
        TypeLayout& type = layout[dictionary.RecordIndex(dictionary.keys[k].record)];
        type.keys.push_back(static_cast<int>(k));
        type.uniqueKey = type.uniqueKey || dictionary.keys[k].unique;
    }
    return layout;
}

RowStore::RowStore(std::unique_ptr<RowBackend> backend, OpenMode mode, const Dictionary& dictionary)
    : m_Backend(std::move(backend)),
      m_ReadOnly(mode == OpenMode::kReadOnly),
      m_Dictionary(dictionary),
      m_Layout(LayoutOf(dictionary)),
      m_Highest(dictionary.records.size(), 0),
      m_Next(dictionary.records.size(), 0),
      m_Seqs(dictionary.sets.size()) {
    for (const SetType& set : dictionary.sets) {
        m_SetTypes.push_back(
            {dictionary.RecordIndex(set.owner), dictionary.RecordIndex(set.member)});
    }
    size_t largest = 0;
    for (const RecordType& type : dictionary.records) {
        largest = std::max<size_t>(largest, type.size);
    }
    // The one held row is refilled for record after record, so room for the largest type spares it
    // growing on the way.
    m_Held.data.reserve(largest);
}

RowStore::~RowStore() {
    m_Backend->Rollback();
}

// The inverse of AddressOf. The number is not range-checked, and the type must be a valid index;
// ValidAddress checks both for addresses that come out of storage.
int64_t RowStore::NumberOf(int type, int64_t addr) const {
    return addr - FirstAddressOf(m_Dictionary.records[type].number);
}

int64_t RowStore::AddressOf(int type, int64_t number) const {
    return FirstAddressOf(m_Dictionary.records[type].number) + number;
}

// Passes the status through and notes whether the storage ended the transaction with the failure.
// Once m_Lost is set, Flush and LockWrite refuse until EndTransaction. Before m_Began there is
// nothing to lose, so a lock refused to a fresh transaction can be asked for again.
int32_t RowStore::Failed(int32_t status) {
    if (m_Began && m_Backend->TransactionLost()) {
        m_Lost = true;
    }
    return status;
}

int32_t RowStore::Begin() {
    if (m_InTransaction) {
        return S_TRACTIVE;
    }
    m_InTransaction = true;
    return S_OKAY;
}

int32_t RowStore::Flush() {
    if (m_Held.type < 0) {
        return m_Lost ? S_STORAGE : S_OKAY;
    }
    const NewRow row{m_Held.type, m_Held.number, m_Held.data.data(), m_Held.owner.data(),
                     m_Held.seq.data()};
    // Marked empty before the write, so a row that fails is not sent a second time. The buffers
    // that row points into stay filled.
    m_Held.type = -1;
    const int32_t status = m_Backend->WriteRow(row, false);
    if (status != S_OKAY) {
        m_Lost = true;  // the record's creation was answered with 0 already
        return status;
    }
    return m_Lost ? S_STORAGE : S_OKAY;
}

// The held row goes out first, so that the read to follow can find it. Outside a transaction no
// snapshot is opened and the read runs by itself. When BeginRead fails, m_Began stays false and
// the next read tries again.
int32_t RowStore::EnsureSnapshot() {
    int32_t status = Flush();
    if (status != S_OKAY || !m_InTransaction || m_Began) {
        return status;
    }
    status = m_Backend->BeginRead();
    if (status != S_OKAY) {
        return status;
    }
    m_Began = true;
    return S_OKAY;
}

int32_t RowStore::LockWrite() {
    if (!m_InTransaction) {
        return S_NOTRANS;
    }
    if (m_ReadOnly) {
        return S_READONLY;
    }
    // Tested before m_WriteLocked, since a lost transaction may still have that flag set and must
    // not go on writing.
    if (m_Lost) {
        return S_STORAGE;
    }
    if (m_WriteLocked) {
        return S_OKAY;
    }
    // Has to come before the lock, because a backend may make the search in the same step. The
    // announcement is dropped only after the lock succeeds, so a retry after a refusal passes it
    // on again.
    if (m_Announced.key >= 0) {
        m_Backend->AnnounceKeyFind(m_Announced.key, m_Announced.value, m_Announced.length);
    }
    const int32_t status = m_Backend->LockWrite(
        m_Began, &m_Highest, m_BatchId.empty() ? nullptr : &m_BatchId, &m_BatchStoredWith);
    if (status != S_OKAY) {
        return Failed(status);
    }
    m_Announced.key = -1;
    if (m_BatchStoredWith != 0 && !ValidAddress(m_BatchStoredWith)) {
        m_Lost = true;  // a damaged table of batch ids: nothing can be trusted
        return S_STORAGE;
    }
    m_Began = true;
    m_WriteLocked = true;
    // A type whose highest number is 41 hands out 42 next, and an empty one starts at 1. m_Highest
    // keeps its value from the lock while m_Next moves on; HighestSeq uses it to tell owners made
    // in this transaction.
    for (size_t t = 0; t < m_Highest.size(); ++t) {
        m_Next[t] = m_Highest[t] + 1;
    }
    return S_OKAY;
}

int32_t RowStore::Commit() {
    if (!m_InTransaction) {
        return S_NOTRANS;
    }
    int32_t status = Flush();
    // An id found at the lock keeps the record it was first stored with, and a transaction that
    // created no record stores no id.
    if (status == S_OKAY && !m_BatchId.empty() && m_BatchStoredWith == 0 && m_FirstCreated != 0) {
        status = m_Backend->KeepBatch(m_BatchId, m_FirstCreated, std::time(nullptr));
    }
    if (m_Began && status == S_OKAY) {
        status = m_Backend->Commit();
    }
    // S_CONFIRMED counts as committed. Whatever the status, the transaction is over afterwards, so
    // a failed Commit cannot simply be called again.
    if (status != S_OKAY && status != S_CONFIRMED) {
        // Also where nothing began: a refused lock may leave a backend's
        // note of its failure, which the rollback clears.
        m_Backend->Rollback();
        m_CachedAddr = 0;  // records this transaction made are gone
    }
    EndTransaction();
    return status;
}

void RowStore::Abort() {
    m_Held.type = -1;
    m_Backend->Rollback();
    m_CachedAddr = 0;
    EndTransaction();
}

// Leaves the record cache alone; Commit and Abort decide about that. The seqs must go, because
// another writer may add members to the same owners before the next lock.
void RowStore::EndTransaction() {
    m_InTransaction = false;
    m_Began = false;
    m_WriteLocked = false;
    m_Lost = false;
    m_BatchId.clear();
    m_BatchStoredWith = 0;
    m_FirstCreated = 0;
    m_Held.type = -1;
    m_Below.key = -1;
    m_Announced.key = -1;
    std::fill(m_Highest.begin(), m_Highest.end(), 0);
    std::fill(m_Next.begin(), m_Next.end(), 0);
    for (SetSeqs& seqs : m_Seqs) {
        seqs.lastOwner = 0;
        seqs.others.clear();
    }
}

int32_t RowStore::InsertRecord(int type, const void* data, int64_t* addr) {
    // Asked before m_Below is cleared, as the answer rests on it. The entry is then dropped,
    // because the new record may itself become the one just below the searched value.
    const bool keyFree = KeyKnownFree(type, data);
    m_Below.key = -1;
    int32_t status = LockWrite();
    if (status == S_OKAY) {
        // There is room for one held row only, so the previous one is written before this record
        // can take its place.
        status = Flush();
    }
    if (status != S_OKAY) {
        return status;
    }
    const int64_t number = m_Next[type];
    if (!IsRecordNumber(number)) {
        return S_STORAGE;  // a damaged database, or a type full
    }
    const RecordType& record = m_Dictionary.records[type];
    const size_t sets = m_Layout[type].memberSets.size();
    // A unique value not known to be free needs its answer now, so the row is written at once
    // without owners, and later memberships go through Connect. Otherwise the row is held and can
    // take its owners along in a single write.
    if (m_Layout[type].uniqueKey && !keyFree) {
        const std::vector<int64_t> none(sets, 0);
        status = m_Backend->WriteRow(NewRow{type, number, data, none.data(), none.data()}, true);
        if (status != S_OKAY) {
            return status == S_DUPLICATE ? status : Failed(status);
        }
    } else {
        m_Held.type = type;
        m_Held.number = number;
        m_Held.data.assign(static_cast<const char*>(data), record.size);
        m_Held.owner.assign(sets, 0);
        m_Held.seq.assign(sets, 0);
    }
    // Moved on only after success, so a number refused with S_DUPLICATE is given to the next
    // record.
    m_Next[type] = number + 1;
    *addr = AddressOf(type, number);
    if (m_FirstCreated == 0) {
        m_FirstCreated = *addr;
    }
    return S_OKAY;
}

bool RowStore::ValidAddress(int64_t addr) const {
    const int type = m_Dictionary.RecordIndex(TypeOfAddress(addr));
    if (type < 0) {
        return false;
    }
    return IsRecordNumber(NumberOf(type, addr));
}

int32_t RowStore::NameBatch(const std::string& id) {
    if (!m_InTransaction) {
        return S_NOTRANS;
    }
    if (m_ReadOnly) {
        return S_READONLY;
    }
    // The id is looked up in the lock's own step, so it must be named before the lock, and once
    // per transaction.
    if (m_WriteLocked || !m_BatchId.empty()) {
        return S_TRACTIVE;
    }
    m_BatchId = id;
    return S_OKAY;
}

int32_t RowStore::StoredBatch(int64_t* addr) {
    if (!m_WriteLocked) {
        return S_NOTRANS;
    }
    if (m_BatchId.empty()) {
        return S_BADARG;
    }
    if (m_BatchStoredWith == 0) {
        return S_NOTFOUND;
    }
    *addr = m_BatchStoredWith;
    return S_OKAY;
}

int32_t RowStore::ForgetBatches(int64_t before, int64_t* forgotten) {
    int32_t status = LockWrite();
    if (status == S_OKAY) {
        status = Flush();
    }
    if (status == S_OKAY) {
        status = m_Backend->ForgetBatches(before, forgotten);
    }
    return status == S_OKAY ? status : Failed(status);
}

int32_t RowStore::NextBatch(const std::string& after, std::string* id, int64_t* addr) {
    int32_t status = EnsureSnapshot();
    if (status != S_OKAY) {
        return status;
    }
    int64_t record = 0;
    status = m_Backend->NextBatch(after, id, &record);
    if (status != S_OKAY) {
        return status == S_NOTFOUND ? status : Failed(status);
    }
    if (!ValidAddress(record) || *id <= after) {
        return S_STORAGE;  // a damaged table of batch ids
    }
    *addr = record;
    return S_OKAY;
}

// The common end of the reads: checks the number, makes the address and keeps any bytes that came
// along, so that a ReadRecord of the same address needs no backend call. A failed status from an
// earlier step can be handed in too, and the row is then not looked at.
int32_t RowStore::Found(int32_t status, int type, FoundRow* row, int64_t* addr) {
    if (status != S_OKAY) {
        return status == S_NOTFOUND ? status : Failed(status);
    }
    if (!IsRecordNumber(row->number)) {
        return S_STORAGE;
    }
    *addr = AddressOf(type, row->number);
    if (row->hasData) {
        m_CachedData.swap(row->data);
        m_CachedAddr = *addr;
        // m_Found and m_KeyRow are reused, and a leftover flag would pass old bytes off as the
        // next row's.
        row->hasData = false;
    }
    return S_OKAY;
}

int32_t RowStore::ReadRecord(int64_t addr, void* out, size_t size) {
    const int type = m_Dictionary.RecordIndex(TypeOfAddress(addr));
    if (type < 0) {
        return S_NOTFOUND;
    }
    if (addr != m_CachedAddr || m_CachedAddr == 0) {
        int32_t status = EnsureSnapshot();
        if (status == S_OKAY) {
            // Cleared before the read, since a failed ReadRow may have changed m_CachedData while
            // the old address still vouched for it.
            m_CachedAddr = 0;
            status = m_Backend->ReadRow(type, NumberOf(type, addr), &m_CachedData);
        }
        if (status != S_OKAY) {
            return status == S_NOTFOUND ? status : Failed(status);
        }
        m_CachedAddr = addr;
    }
    if (out == nullptr) {
        return S_OKAY;
    }
    if (m_CachedData.size() != size) {
        return S_STORAGE;
    }
    std::memcpy(out, m_CachedData.data(), size);
    return S_OKAY;
}

int32_t RowStore::RecordExists(int64_t addr) {
    // The bytes stay in the cache, so reading the record next costs no further call.
    return ReadRecord(addr, nullptr, 0);
}

int32_t RowStore::NextRecord(int type, int64_t after, int64_t* addr) {
    int32_t status = EnsureSnapshot();
    if (status == S_OKAY) {
        status = m_Backend->NextRow(type, NumberOf(type, after), &m_Found);
    }
    status = Found(status, type, &m_Found, addr);
    // A damaged table can hand back a row out of order; a walk must never
    // come round again.
    return status == S_OKAY && *addr <= after ? S_STORAGE : status;
}

int32_t RowStore::HighestSeq(int set, int64_t ownerNumber, int64_t* seq) {
    SetSeqs& seqs = m_Seqs[set];
    // The remembered seqs must be tried before the test against m_Highest. If the highest owner
    // was 41 at the lock, owner 42 is new and starts from 0, but once it has members its seq is
    // known only here.
    if (ownerNumber == seqs.lastOwner) {
        *seq = seqs.lastSeq;
        return S_OKAY;
    }
    if (auto known = seqs.others.find(ownerNumber); known != seqs.others.end()) {
        *seq = known->second;
        return S_OKAY;
    }
    const int ownerType = m_SetTypes[set].owner;
    if (ownerNumber > m_Highest[ownerType]) {
        *seq = 0;  // made in this transaction, and given no member yet
        return S_OKAY;
    }
    // The held row is not yet connected in this set, so the lookup need
    // not wait for it.
    const int32_t status = m_Backend->HighestSeq(set, ownerNumber, seq);
    return status == S_OKAY ? S_OKAY : Failed(status);
}

int32_t RowStore::InsertMember(int set, int64_t owner, int64_t member) {
    int32_t status = LockWrite();
    if (status != S_OKAY) {
        return status;
    }
    const int memberType = m_SetTypes[set].member;
    const int ownerType = m_SetTypes[set].owner;
    const int64_t ownerNumber = NumberOf(ownerType, owner);
    const int64_t memberNumber = NumberOf(memberType, member);
    const bool held = m_Held.type == memberType && m_Held.number == memberNumber;
    if (!held) {
        status = Flush();
    }
    int64_t seq = 0;
    if (status == S_OKAY) {
        status = HighestSeq(set, ownerNumber, &seq);
    }
    if (status != S_OKAY) {
        return status;
    }
    if (held) {
        const std::vector<int>& sets = m_Layout[memberType].memberSets;
        const size_t position = std::find(sets.begin(), sets.end(), set) - sets.begin();
        // Owner 0 means not connected, the same refusal that Connect gives for a stored row.
        if (m_Held.owner[position] != 0) {
            return S_ISCONNECTED;
        }
        m_Held.owner[position] = ownerNumber;
        m_Held.seq[position] = seq + 1;
    } else {
        status = m_Backend->Connect(set, memberNumber, ownerNumber, seq + 1);
        if (status != S_OKAY) {
            return status == S_ISCONNECTED ? status : Failed(status);
        }
    }
    SetSeqs& seqs = m_Seqs[set];
    // Reached only after success, so a refused member uses up no seq. When owner A with seq 3
    // gives way to B, others keeps 3 for A. When A returns, lastSeq becomes 4 and the 3 left in
    // others is outdated, but HighestSeq looks at lastOwner first.
    if (ownerNumber != seqs.lastOwner) {
        if (seqs.lastOwner != 0) {
            seqs.others[seqs.lastOwner] = seqs.lastSeq;
        }
        seqs.lastOwner = ownerNumber;
    }
    seqs.lastSeq = seq + 1;
    return S_OKAY;
}

int32_t RowStore::FirstMember(int set, int64_t owner, int64_t* member) {
    const int memberType = m_SetTypes[set].member;
    int32_t status = EnsureSnapshot();
    if (status == S_OKAY) {
        status = m_Backend->FirstMember(set, NumberOf(m_SetTypes[set].owner, owner), &m_Found);
    }
    return Found(status, memberType, &m_Found, member);
}

int32_t RowStore::NextMember(int set, int64_t owner, int64_t after, int64_t* member) {
    const int memberType = m_SetTypes[set].member;
    int32_t status = EnsureSnapshot();
    if (status == S_OKAY) {
        status = m_Backend->NextMember(set, NumberOf(m_SetTypes[set].owner, owner),
                                       NumberOf(memberType, after), &m_Found);
    }
    status = Found(status, memberType, &m_Found, member);
    // Members follow in seq order, so a lower number than the last is valid here, unlike in
    // NextRecord. Only a step that stays on the same member can be told as damage.
    return status == S_OKAY && *member == after ? S_STORAGE : status;
}

int32_t RowStore::OwnerOf(int set, int64_t member, int64_t* owner) {
    const int ownerType = m_SetTypes[set].owner;
    int32_t status = EnsureSnapshot();
    // A row of its own with hasData false, so Found checks the owner's number and leaves the
    // cached record as it is.
    FoundRow found;
    if (status == S_OKAY) {
        status = m_Backend->OwnerOf(set, NumberOf(m_SetTypes[set].member, member), &found.number);
    }
    return Found(status, ownerType, &found, owner);
}

}  // namespace tavlek::engine
