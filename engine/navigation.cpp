// The task's record, set and key calls: each moves or uses the task's
// currency (current record, set owners and members, key positions) over the
// rows that the storage keeps. Nothing here allocates.
#include <algorithm>

#include "record_address.h"
#include "task.h"

namespace tavlek::engine {

// Arguments are checked before state, so a null record gives S_BADARG even outside a transaction.
// The current record moves to the new one only when the insert succeeds; set and key positions
// stay as they were.
int32_t Task::FillNew(int32_t rectype, const void* record, int32_t dbn) {
    return WithRecordType(rectype, dbn, [&](Storage* db, int index) -> int32_t {
        if (record == nullptr) {
            return S_BADARG;
        }
        if (!db->InTransaction()) {
            return S_NOTRANS;
        }
        int64_t addr = 0;
        int32_t status = db->InsertRecord(index, record, &addr);
        if (status == S_OKAY) {
            m_Current = addr;
        }
        return status;
    });
}

int32_t Task::RecordStep(int32_t rectype, bool first, int32_t dbn) {
    return WithRecordType(rectype, dbn, [&](Storage* db, int index) -> int32_t {
        // A next step continues after the current record only when that record is of rectype. With
        // a current record of another type it starts at the beginning of rectype, just as a first
        // step does.
        const int64_t after =
            !first && TypeOfAddress(m_Current) == rectype ? m_Current : FirstAddressOf(rectype);
        int64_t addr = 0;
        const int32_t status = db->NextRecord(index, after, &addr);
        if (status == S_OKAY) {
            m_Current = addr;
        }
        return status;
    });
}

// The number of bytes passed to the storage is the dictionary's size for the current record's
// type, not something the caller gives. The buffer must therefore hold a whole record of that
// type, which CurrentType can tell beforehand.
int32_t Task::RecordRead(void* record, int32_t dbn) {
    return WithStorage(dbn, [&](Storage* db) -> int32_t {
        if (record == nullptr) {
            return S_BADARG;
        }
        if (m_Current == 0) {
            return S_NOCR;
        }
        int index = db->GetDictionary().RecordIndex(TypeOfAddress(m_Current));
        if (index < 0) {
            return S_STORAGE;  // an address of a damaged file, of no known type
        }
        return db->ReadRecord(m_Current, record, db->GetDictionary().records[index].size);
    });
}

int32_t Task::CurrentType(int32_t* rectype, int32_t dbn) {
    if (rectype == nullptr) {
        return WithStorage(dbn, [](Storage*) { return S_BADARG; });
    }
    DB_ADDR addr = 0;
    const int32_t status = CurrentGet(&addr, dbn);
    if (status == S_OKAY) {
        *rectype = TypeOfAddress(addr);
    }
    return status;
}

// Answers from the task's own currency and does not ask the storage whether the record still
// exists.
int32_t Task::CurrentGet(DB_ADDR* addr, int32_t dbn) {
    return WithStorage(dbn, [&](Storage*) -> int32_t {
        if (addr == nullptr) {
            return S_BADARG;
        }
        if (m_Current == 0) {
            return S_NOCR;
        }
        *addr = m_Current;
        return S_OKAY;
    });
}

// The type in the address is checked against the dictionary before the storage is asked for the
// record. Either failure leaves the old current record in place.
int32_t Task::CurrentSet(const DB_ADDR* addr, int32_t dbn) {
    return WithStorage(dbn, [&](Storage* db) -> int32_t {
        if (addr == nullptr) {
            return S_BADARG;
        }
        if (db->GetDictionary().RecordIndex(TypeOfAddress(*addr)) < 0) {
            return S_NOTFOUND;
        }
        int32_t status = db->RecordExists(*addr);
        if (status == S_OKAY) {
            m_Current = *addr;
        }
        return status;
    });
}

// Tells a missing current record (S_NOCR) from one of the wrong type (S_BADTYPE). SetOwner uses it
// with the set's owner type, FindOwner with its member type.
int32_t Task::CurrentOfType(int32_t rectype) const {
    if (m_Current == 0) {
        return S_NOCR;
    }
    return TypeOfAddress(m_Current) == rectype ? S_OKAY : S_BADTYPE;
}

int32_t Task::SetOwner(int32_t set, int32_t dbn) {
    return WithSet(set, dbn, [&](Storage* db, int index) -> int32_t {
        if (const int32_t status = CurrentOfType(db->GetDictionary().sets[index].owner);
            status != S_OKAY) {
            return status;
        }
        // Member 0 means that no member has been visited yet, so the next MemberStep begins at the
        // first member of the new owner, whatever was visited under the old one.
        m_Sets[index] = SetCurrency{m_Current, 0};
        return S_OKAY;
    });
}

// The checks run in a fixed order that decides which status a caller sees: no transaction, no
// current record, no current owner, then wrong type. The type is compared here rather than through
// CurrentOfType because the owner check comes between.
int32_t Task::Connect(int32_t set, int32_t dbn) {
    return WithSet(set, dbn, [&](Storage* db, int index) -> int32_t {
        if (!db->InTransaction()) {
            return S_NOTRANS;
        }
        if (m_Current == 0) {
            return S_NOCR;
        }
        SetCurrency& currency = m_Sets[index];
        if (currency.owner == 0) {
            return S_NOCO;
        }
        if (TypeOfAddress(m_Current) != db->GetDictionary().sets[index].member) {
            return S_BADTYPE;
        }
        int32_t status = db->InsertMember(index, currency.owner, m_Current);
        if (status == S_OKAY) {
            // The connected record becomes the set's current member, so a following next step goes
            // on from it and not from the member visited before.
            currency.member = m_Current;
        }
        return status;
    });
}

// Walks the members of the set's current owner. With members A and B after SetOwner, the first
// next step finds member 0 and takes FirstMember (A), and the second takes NextMember after A (B).
// When the storage finds no more, both currencies stay on B, so a repeated step asks after B
// again.
int32_t Task::MemberStep(int32_t set, bool first, int32_t dbn) {
    return WithSet(set, dbn, [&](Storage* db, int index) -> int32_t {
        SetCurrency& currency = m_Sets[index];
        if (currency.owner == 0) {
            return S_NOCO;
        }
        int64_t member = 0;
        int32_t status = first || currency.member == 0
                             ? db->FirstMember(index, currency.owner, &member)
                             : db->NextMember(index, currency.owner, currency.member, &member);
        // This check stands before the currencies move, so a member of the wrong type never
        // becomes current.
        if (status == S_OKAY && TypeOfAddress(member) != db->GetDictionary().sets[index].member) {
            // A damaged file: the caller's buffer is sized for the member type.
            return S_STORAGE;
        }
        if (status == S_OKAY) {
            currency.member = member;
            m_Current = member;
        }
        return status;
    });
}

int32_t Task::FindOwner(int32_t set, int32_t dbn) {
    return WithSet(set, dbn, [&](Storage* db, int index) -> int32_t {
        if (const int32_t status = CurrentOfType(db->GetDictionary().sets[index].member);
            status != S_OKAY) {
            return status;
        }
        int64_t owner = 0;
        int32_t status = db->OwnerOf(index, m_Current, &owner);
        if (status == S_OKAY && TypeOfAddress(owner) != db->GetDictionary().sets[index].owner) {
            return S_STORAGE;
        }
        if (status == S_OKAY) {
            // The set currency must be stored before m_Current is overwritten, since it takes the
            // old current record as the set's member. A MemberStep after this call then continues
            // behind the member it came from.
            m_Sets[index] = SetCurrency{owner, m_Current};
            m_Current = owner;
        }
        return status;
    });
}

// An exact hit moves both the key position and the current record. A miss moves only the key
// position, and any other status changes neither.
int32_t Task::KeyFind(int32_t field, const void* key, int32_t dbn) {
    return WithKey(field, dbn, [&](Storage* db, int index) -> int32_t {
        if (key == nullptr) {
            return S_BADARG;
        }
        KeyPosition& position = m_Keys[index];
        unsigned char value[kMaxKeyBytes];
        size_t length = EncodeKeyValue(db->GetDictionary().keys[index], key, value);
        KeyEntry found;
        int32_t status = db->KeyFind(index, value, length, &found);
        if (status == S_OKAY) {
            position.valid = true;
            position.at = found;
            m_Current = found.addr;
        } else if (status == S_NOTFOUND) {
            // Positioned between the entries below and above the missing value.
            position.valid = true;
            // With entries 10 and 20 and a search for 15, the position keeps the value 15 with no
            // record behind it (dup -1, addr 0). KeyStep then works from that value, towards 20
            // going forward or 10 going backward.
            std::copy(value, value + length, position.at.value);
            position.at.length = length;
            position.at.dup = -1;
            position.at.addr = 0;
        }
        return status;
    });
}

// Encodes the value just as KeyFind does and hands it to the storage. No position and no current
// record changes here.
int32_t Task::AnnounceKeyFind(int32_t field, const void* key, int32_t dbn) {
    return WithKey(field, dbn, [&](Storage* db, int index) -> int32_t {
        if (key == nullptr) {
            return S_BADARG;
        }
        unsigned char value[kMaxKeyBytes];
        const size_t length = EncodeKeyValue(db->GetDictionary().keys[index], key, value);
        return db->AnnounceKeyFind(index, value, length);
    });
}

int32_t Task::KeyStep(int32_t field, bool forward, int32_t dbn) {
    return WithKey(field, dbn, [&](Storage* db, int index) -> int32_t {
        KeyPosition& position = m_Keys[index];
        if (!position.valid) {
            // Without a position, forward starts at the first entry and backward at the last,
            // hence the inverted flag: forward true passes last false.
            return KeyEnd(field, !forward, dbn);
        }
        KeyEntry found;
        int32_t status = db->KeyStep(index, position.at, forward, &found);
        // A step that finds nothing leaves the position on the old entry, so a step the other way
        // still works from there.
        if (status == S_OKAY) {
            position.at = found;
            m_Current = found.addr;
        }
        return status;
    });
}

// Sets a position whether or not one was valid before, which is how KeyStep gets its start. On
// failure the earlier position is kept.
int32_t Task::KeyEnd(int32_t field, bool last, int32_t dbn) {
    return WithKey(field, dbn, [&](Storage* db, int index) -> int32_t {
        KeyEntry found;
        int32_t status = db->KeyEnd(index, last, &found);
        if (status == S_OKAY) {
            m_Keys[index].valid = true;
            m_Keys[index].at = found;
            m_Current = found.addr;
        }
        return status;
    });
}

}  // namespace tavlek::engine
