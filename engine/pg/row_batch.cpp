/*
 * Gathers new records as parallel column arrays with one element per record in each, so that
 * unnesting them together gives whole rows. Add() appends to every column, Bind() hands the
 * columns over as parameters, and Clear() empties them for the next batch.
 */
#include "pg/row_batch.h"

namespace tavlek::engine::pg {

RowBatch::RowBatch(const Dictionary& dictionary, const TypeLayout& layout, size_t recordSize)
    : m_RecordSize(recordSize),
      m_Owner(layout.memberSets.size(), BinaryArray(kInt8Oid)),
      m_Seq(layout.memberSets.size(), BinaryArray(kInt8Oid)),
      m_Key(layout.keys.size(), BinaryArray(kByteaOid)) {
    // These point into the dictionary's own keys, so the dictionary must outlive the batch.
    for (int k : layout.keys) {
        m_Keys.push_back(&dictionary.keys[k]);
    }
}

void RowBatch::Add(const NewRow& row) {
    m_Recno.AddInt64(row.number);
    m_Data.Add(row.data, static_cast<uint32_t>(m_RecordSize));
    // Owner 0 means not connected: both columns then take a NULL, which keeps them as long as
    // m_Recno.
    for (size_t i = 0; i < m_Owner.size(); ++i) {
        if (row.owner[i] != 0) {
            m_Owner[i].AddInt64(row.owner[i]);
            m_Seq[i].AddInt64(row.seq[i]);
        } else {
            m_Owner[i].AddNull();
            m_Seq[i].AddNull();
        }
    }
    unsigned char value[kMaxKeyBytes];
    for (size_t i = 0; i < m_Keys.size(); ++i) {
        const size_t length = EncodeRecordKey(*m_Keys[i], row.data, value);
        m_Key[i].Add(value, static_cast<uint32_t>(length));
    }
}

// With two member sets and one key this binds seven parameters: recno, data, owner, seq, owner,
// seq, key.
void RowBatch::Bind(Params* params) {
    params->Add(m_Recno.AsParam()).Add(m_Data.AsParam());
    for (size_t i = 0; i < m_Owner.size(); ++i) {
        params->Add(m_Owner[i].AsParam()).Add(m_Seq[i].AsParam());
    }
    for (BinaryArray& key : m_Key) {
        params->Add(key.AsParam());
    }
}

void RowBatch::Clear() {
    m_Recno.Clear();
    m_Data.Clear();
    for (size_t i = 0; i < m_Owner.size(); ++i) {
        m_Owner[i].Clear();
        m_Seq[i].Clear();
    }
    for (BinaryArray& key : m_Key) {
        key.Clear();
    }
}

}  // namespace tavlek::engine::pg
