// The task's record, set and key calls: each moves or uses the task's
// currency (current record, set owners and members, key positions) over the
// rows that the storage keeps. Nothing here allocates.
#include <algorithm>

#include "record_address.h"
#include "task.h"

namespace tavlek::engine {

int32_t Task::FillNew(int32_t rectype, const void* record, int32_t dbn) {
    int32_t status;
    int index;
    Storage* db = UseRecordType(rectype, dbn, &index, &status);
    if (!db) {
        return status;
    }
    if (record == nullptr) {
        return S_BADARG;
    }
    if (!db->InTransaction()) {
        return S_NOTRANS;
    }
    int64_t addr = 0;
    status = db->InsertRecord(index, record, &addr);
    if (status == S_OKAY) {
        current_ = addr;
    }
    return status;
}

int32_t Task::RecordFirst(int32_t rectype, int32_t dbn) {
    int32_t status;
    int index;
    Storage* db = UseRecordType(rectype, dbn, &index, &status);
    if (!db) {
        return status;
    }
    int64_t addr = 0;
    status = db->NextRecord(rectype, FirstAddressOf(rectype), &addr);
    if (status == S_OKAY) {
        current_ = addr;
    }
    return status;
}

int32_t Task::RecordNext(int32_t rectype, int32_t dbn) {
    int32_t status;
    int index;
    Storage* db = UseRecordType(rectype, dbn, &index, &status);
    if (!db) {
        return status;
    }
    int64_t after = TypeOfAddress(current_) == rectype ? current_ : FirstAddressOf(rectype);
    int64_t addr = 0;
    status = db->NextRecord(rectype, after, &addr);
    if (status == S_OKAY) {
        current_ = addr;
    }
    return status;
}

int32_t Task::RecordRead(void* record, int32_t dbn) {
    int32_t status;
    Storage* db = Use(dbn, &status);
    if (!db) {
        return status;
    }
    if (record == nullptr) {
        return S_BADARG;
    }
    if (current_ == 0) {
        return S_NOCR;
    }
    int index = db->GetDictionary().RecordIndex(TypeOfAddress(current_));
    if (index < 0) {
        return S_STORAGE;  // an address of a damaged file, of no known type
    }
    return db->ReadRecord(current_, record, db->GetDictionary().records[index].size);
}

int32_t Task::CurrentType(int32_t* rectype, int32_t dbn) {
    int32_t status;
    if (!Use(dbn, &status)) {
        return status;
    }
    if (rectype == nullptr) {
        return S_BADARG;
    }
    if (current_ == 0) {
        return S_NOCR;
    }
    *rectype = TypeOfAddress(current_);
    return S_OKAY;
}

int32_t Task::CurrentGet(DB_ADDR* addr, int32_t dbn) {
    int32_t status;
    if (!Use(dbn, &status)) {
        return status;
    }
    if (addr == nullptr) {
        return S_BADARG;
    }
    if (current_ == 0) {
        return S_NOCR;
    }
    *addr = current_;
    return S_OKAY;
}

int32_t Task::CurrentSet(const DB_ADDR* addr, int32_t dbn) {
    int32_t status;
    Storage* db = Use(dbn, &status);
    if (!db) {
        return status;
    }
    if (addr == nullptr) {
        return S_BADARG;
    }
    if (db->GetDictionary().RecordIndex(TypeOfAddress(*addr)) < 0) {
        return S_NOTFOUND;
    }
    status = db->RecordExists(*addr);
    if (status == S_OKAY) {
        current_ = *addr;
    }
    return status;
}

int32_t Task::SetOwner(int32_t set, int32_t dbn) {
    int32_t status;
    int index;
    Storage* db = UseSet(set, dbn, &index, &status);
    if (!db) {
        return status;
    }
    if (current_ == 0) {
        return S_NOCR;
    }
    if (TypeOfAddress(current_) != db->GetDictionary().sets[index].owner) {
        return S_BADTYPE;
    }
    sets_[index] = SetCurrency{current_, 0};
    return S_OKAY;
}

int32_t Task::Connect(int32_t set, int32_t dbn) {
    int32_t status;
    int index;
    Storage* db = UseSet(set, dbn, &index, &status);
    if (!db) {
        return status;
    }
    if (!db->InTransaction()) {
        return S_NOTRANS;
    }
    if (current_ == 0) {
        return S_NOCR;
    }
    SetCurrency& currency = sets_[index];
    if (currency.owner == 0) {
        return S_NOCO;
    }
    if (TypeOfAddress(current_) != db->GetDictionary().sets[index].member) {
        return S_BADTYPE;
    }
    status = db->InsertMember(set, currency.owner, current_);
    if (status == S_OKAY) {
        currency.member = current_;
    }
    return status;
}

int32_t Task::FindFirstMember(int32_t set, int32_t dbn) {
    return FindMember(set, dbn, true);
}

int32_t Task::FindNextMember(int32_t set, int32_t dbn) {
    return FindMember(set, dbn, false);
}

int32_t Task::FindMember(int32_t set, int32_t dbn, bool first) {
    int32_t status;
    int index;
    Storage* db = UseSet(set, dbn, &index, &status);
    if (!db) {
        return status;
    }
    SetCurrency& currency = sets_[index];
    if (currency.owner == 0) {
        return S_NOCO;
    }
    int64_t member = 0;
    status = first || currency.member == 0
                 ? db->FirstMember(set, currency.owner, &member)
                 : db->NextMember(set, currency.owner, currency.member, &member);
    if (status == S_OKAY && TypeOfAddress(member) != db->GetDictionary().sets[index].member) {
        // A damaged file: the caller's buffer is sized for the member type.
        return S_STORAGE;
    }
    if (status == S_OKAY) {
        currency.member = member;
        current_ = member;
    }
    return status;
}

int32_t Task::FindOwner(int32_t set, int32_t dbn) {
    int32_t status;
    int index;
    Storage* db = UseSet(set, dbn, &index, &status);
    if (!db) {
        return status;
    }
    if (current_ == 0) {
        return S_NOCR;
    }
    if (TypeOfAddress(current_) != db->GetDictionary().sets[index].member) {
        return S_BADTYPE;
    }
    int64_t owner = 0;
    status = db->OwnerOf(set, current_, &owner);
    if (status == S_OKAY && TypeOfAddress(owner) != db->GetDictionary().sets[index].owner) {
        return S_STORAGE;
    }
    if (status == S_OKAY) {
        sets_[index] = SetCurrency{owner, current_};
        current_ = owner;
    }
    return status;
}

int32_t Task::KeyFind(int32_t field, const void* key, int32_t dbn) {
    int32_t status;
    int index;
    Storage* db = UseKey(field, dbn, &index, &status);
    if (!db) {
        return status;
    }
    if (key == nullptr) {
        return S_BADARG;
    }
    KeyPosition& position = keys_[index];
    unsigned char value[kMaxKeyBytes];
    size_t length = EncodeKeyValue(db->GetDictionary().keys[index], key, value);
    KeyEntry found;
    status = db->KeyFind(field, value, length, &found);
    if (status == S_OKAY) {
        position.valid = true;
        position.at = found;
        current_ = found.addr;
    } else if (status == S_NOTFOUND) {
        // Positioned between the entries below and above the missing value.
        position.valid = true;
        std::copy(value, value + length, position.at.value);
        position.at.length = length;
        position.at.dup = -1;
        position.at.addr = 0;
    }
    return status;
}

int32_t Task::KeyStep(int32_t field, bool forward, int32_t dbn) {
    int32_t status;
    int index;
    Storage* db = UseKey(field, dbn, &index, &status);
    if (!db) {
        return status;
    }
    KeyPosition& position = keys_[index];
    if (!position.valid) {
        return KeyEnd(field, !forward, dbn);
    }
    KeyEntry found;
    status = db->KeyStep(field, position.at, forward, &found);
    if (status == S_OKAY) {
        position.at = found;
        current_ = found.addr;
    }
    return status;
}

int32_t Task::KeyEnd(int32_t field, bool last, int32_t dbn) {
    int32_t status;
    int index;
    Storage* db = UseKey(field, dbn, &index, &status);
    if (!db) {
        return status;
    }
    KeyEntry found;
    status = db->KeyEnd(field, last, &found);
    if (status == S_OKAY) {
        keys_[index].valid = true;
        keys_[index].at = found;
        current_ = found.addr;
    }
    return status;
}

}  // namespace tavlek::engine
