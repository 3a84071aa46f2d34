// The records of one type that a transaction made and has not sent yet, as
// the columns of one INSERT over unnest(): they go to the server with the
// next statement that waits for it.
//
// Not thread-safe: owned by one PgBackend.
#pragma once

#include <cstddef>
#include <vector>

#include "pg/connection.h"
#include "row_backend.h"

namespace tavlek::engine::pg {

class RowBatch {
  public:
    RowBatch(const Dictionary& dictionary, const TypeLayout& layout, size_t recordSize);

    void Add(const NewRow& row);
    size_t Count() const { return m_Recno.Size(); }
    size_t Bytes() const { return m_Data.Bytes(); }
    // The columns, in the table's order after recno and data: owner and seq
    // per member set, then a value per key.
    void Bind(Params* params);
    void Clear();

  private:
    std::vector<const KeyField*> m_Keys;
    size_t m_RecordSize;
    BinaryArray m_Recno{kInt8Oid}, m_Data{kByteaOid};
    std::vector<BinaryArray> m_Owner, m_Seq, m_Key;
};

}  // namespace tavlek::engine::pg
