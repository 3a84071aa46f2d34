// Rows read ahead in a walk over a database on a server: a page of the rows
// that follow a place in one walk (a record type's records in number order,
// or an owner's members in set order), so that stepping through them takes a
// round trip a page instead of a row. A page is kept only inside one
// snapshot that the transaction has not written to (PgBackend clears it at
// every write and every end of a transaction), where the rows it holds
// cannot change.
//
// Not thread-safe: owned by one PgBackend.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pg/connection.h"
#include "row_backend.h"

namespace tavlek::engine::pg {

class RowPage {
  public:
    // Rows a page holds at most: a round trip brings this many.
    static constexpr int kRows = 256;
    // A lookup the page cannot answer: the rows are not in it.
    static constexpr int32_t kNotHeld = 1;

    void Clear() { m_Walk = -1; }
    // Keeps the (recno, data) rows of a page read for walk from the place
    // after (0: the walk's start).
    void Fill(int64_t walk, int64_t after, const Rows& rows);

    // The page's first row: 0, or S_NOTFOUND when the page is empty.
    int32_t First(FoundRow* found) const { return Answer(0, found); }
    // The row after the place `after` in the walk, which orders by number:
    // 0, S_NOTFOUND when the walk has no further row, or kNotHeld.
    int32_t NextByNumber(int64_t walk, int64_t after, FoundRow* found) const;
    // The row after the row numbered `after`, in the page's own order.
    int32_t NextInOrder(int64_t walk, int64_t after, FoundRow* found) const;

  private:
    int32_t Answer(size_t index, FoundRow* found) const;

    int64_t m_Walk = -1;
    int64_t m_After = 0;
    bool m_Complete = false;    // the walk has no row past the page
    bool m_Sorted = false;      // by number (a damaged table may break the order)
    mutable size_t m_Hint = 0;  // the row answered last
    std::vector<int64_t> m_Numbers;
    std::vector<std::string> m_Data;
};

}  // namespace tavlek::engine::pg
