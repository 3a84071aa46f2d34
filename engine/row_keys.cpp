// The core's key calls: positions in a key over the backend's entries, the
// entry below a searched value where the backend brings it along, and
// whether that entry shows a new record's value free.
#include <cstring>

#include "record_address.h"
#include "row_store.h"
#include "tavlek/engine.h"

namespace tavlek::engine {

bool RowStore::KeyKnownFree(int type, const void* data) const {
    const TypeLayout& layout = m_Layout[type];
    if (m_Below.key < 0 || !m_Below.writeLocked || !m_WriteLocked || layout.keys.size() != 1 ||
        layout.keys[0] != m_Below.key) {
        return false;
    }
    const KeyField& key = m_Dictionary.keys[m_Below.key];
    if (!key.unique) {
        return false;
    }
    // Stored values order as their bytes, as the key does.
    unsigned char value[kMaxKeyBytes];
    const size_t length = EncodeRecordKey(key, data, value);
    if (length != m_Below.length || std::memcmp(value, m_Below.value, length) >= 0) {
        return false;
    }
    if (m_Below.status == S_NOTFOUND) {
        return true;  // no entry below the value searched for
    }
    return m_Below.status == S_OKAY && m_Below.row.length == length &&
           std::memcmp(m_Below.row.value, value, length) < 0;
}

int32_t RowStore::FoundKey(int32_t status, int key, KeyRow* row, KeyEntry* entry) {
    const KeyField& field = m_Dictionary.keys[key];
    status = Found(status, m_Dictionary.RecordIndex(field.record), &row->row, &entry->addr);
    if (status != S_OKAY) {
        return status;
    }
    if (row->length > kMaxKeyBytes) {
        return S_STORAGE;
    }
    std::memcpy(entry->value, row->value, row->length);
    entry->length = row->length;
    entry->dup = field.unique ? 0 : entry->addr;
    return S_OKAY;
}

int32_t RowStore::KeyFind(int key, const unsigned char* value, size_t length, KeyEntry* found) {
    int32_t status = EnsureSnapshot();
    if (status != S_OKAY) {
        return status;
    }
    m_Below.key = -1;
    int32_t belowStatus = -1;
    status = m_Backend->KeyFind(key, value, length, &m_KeyRow, &m_Below.row, &belowStatus);
    if (status != S_OKAY && status != S_NOTFOUND) {
        return Failed(status);
    }
    if (belowStatus == S_OKAY || belowStatus == S_NOTFOUND) {
        m_Below.key = key;
        std::memcpy(m_Below.value, value, length);
        m_Below.length = length;
        m_Below.status = belowStatus;
        m_Below.writeLocked = m_WriteLocked;
        m_Below.firstDup = -1;
    }
    if (status != S_OKAY) {
        return status;
    }
    status = FoundKey(status, key, &m_KeyRow, found);
    if (status == S_OKAY && m_Below.key == key) {
        m_Below.firstDup = found->dup;
    }
    return status;
}

int32_t RowStore::AnnounceKeyFind(int key, const unsigned char* value, size_t length) {
    if (!m_InTransaction) {
        return S_NOTRANS;
    }
    if (m_ReadOnly) {
        return S_READONLY;
    }
    if (m_WriteLocked) {
        return S_TRACTIVE;
    }
    if (m_Lost) {
        return S_STORAGE;
    }
    m_Announced.key = key;
    std::memcpy(m_Announced.value, value, length);
    m_Announced.length = length;
    return S_OKAY;
}

int32_t RowStore::KeyStep(int key, const KeyEntry& from, bool forward, KeyEntry* found) {
    // From the value KeyFind looked for, or from its first entry, the step
    // down is the entry that came along with it.
    if (!forward && m_Below.key == key && from.length == m_Below.length &&
        std::memcmp(from.value, m_Below.value, from.length) == 0 && from.dup <= m_Below.firstDup) {
        if (m_Below.status != S_OKAY) {
            return m_Below.status;
        }
        m_KeyRow = m_Below.row;
        return FoundKey(S_OKAY, key, &m_KeyRow, found);
    }
    int32_t status = EnsureSnapshot();
    if (status != S_OKAY) {
        return status;
    }
    const KeyField& field = m_Dictionary.keys[key];
    // A position below every entry of its value (dup -1: a value KeyFind
    // did not find) is number 0 of the value.
    const int64_t number =
        from.dup < 0 ? 0 : NumberOf(m_Dictionary.RecordIndex(field.record), from.addr);
    status = m_Backend->KeyStep(key, from.value, from.length, number, forward, &m_KeyRow);
    status = FoundKey(status, key, &m_KeyRow, found);
    if (status == S_OKAY && found->dup == from.dup && found->length == from.length &&
        std::memcmp(found->value, from.value, from.length) == 0) {
        return S_STORAGE;
    }
    return status;
}

int32_t RowStore::KeyEnd(int key, bool last, KeyEntry* found) {
    int32_t status = EnsureSnapshot();
    if (status == S_OKAY) {
        status = m_Backend->KeyEnd(key, last, &m_KeyRow);
    }
    return FoundKey(status, key, &m_KeyRow, found);
}

}  // namespace tavlek::engine
