// Rows read ahead in a walk over a database on a server: a page of the rows
// that follow a place in one walk (a record type's records in number order,
// an owner's members in set order, the members of an owner and of the
// owners after it, a key's entries in value order), so that stepping through
// them takes a round trip a page instead of a row. A page is kept only
// inside one snapshot that the transaction has not written to (PgBackend
// clears it at every write and every end of a transaction), where the rows
// it holds cannot change.
//
// Not thread-safe: each is owned by one PgBackend.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pg/connection.h"
#include "row_backend.h"

namespace tavlek::engine::pg {

// The rows a page holds, in the order read: each one's record number and
// bytes, and the row answered last, where the next step mostly starts.
class PageRows {
  public:
    // Keeps the record number and bytes of every row, from the two columns.
    void Fill(const Rows& rows, int numberColumn, int dataColumn);
    size_t Count() const { return m_Numbers.size(); }
    const std::vector<int64_t>& Numbers() const { return m_Numbers; }
    size_t Hint() const { return m_Hint; }
    // Row index into found, made the row answered last: 0.
    int32_t Answer(size_t index, FoundRow* found) const;
    // The row numbered number into found, when it is held.
    bool Find(int64_t number, FoundRow* found) const;

  private:
    std::vector<int64_t> m_Numbers;
    std::vector<std::string> m_Data;
    mutable size_t m_Hint = 0;
};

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
    // The row numbered number, if the page holds it: 0 or kNotHeld.
    int32_t Find(int64_t number, FoundRow* found) const;

  private:
    int32_t Answer(size_t index, FoundRow* found) const;

    int64_t m_Walk = -1;
    int64_t m_After = 0;
    bool m_Complete = false;  // the walk has no row past the page
    bool m_Sorted = false;    // by number (a damaged table may break the order)
    PageRows m_Rows;
};

// How many rows the next page of a walk asks for: few after a page that
// answered once (a walk that jumps, or a single lookup, pays for no rows it
// does not use), four times more after one that answered again and again.
class PageSize {
  public:
    static constexpr int kFewest = 16;
    static constexpr int kMost = 1024;

    int64_t rows() const { return m_Rows; }
    // The page read with rows() answered `answers` times before it was left.
    void Left(int answers) {
        m_Rows = answers > 1 ? std::min<int64_t>(m_Rows * 4, kMost) : kFewest;
    }

  private:
    int64_t m_Rows = kFewest;
};

// The members of one set under the owners from a first one on, by owner
// number and then in set order: a walk of the owners in number order (the
// orders of an import, the lines of its orders) finds each owner's members
// in the page, a round trip for a page of owners instead of one an owner.
class OwnersPage {
  public:
    void Clear() { m_FirstOwner = -1; }
    // The rows the next page asks for.
    int64_t Limit() const { return m_Size.rows(); }
    // Keeps the (recno, data, owner) rows read, Limit() at most, from the
    // owner firstOwner on.
    void Fill(int64_t firstOwner, const Rows& rows);

    // The owner's first member: 0, S_NOTFOUND when it has none, or
    // RowPage::kNotHeld.
    int32_t First(int64_t owner, FoundRow* found) const;
    // The owner's member after the one numbered `after`: as First.
    int32_t Next(int64_t owner, int64_t after, FoundRow* found) const;
    // The member numbered number, if the page holds it: 0 or kNotHeld.
    int32_t Find(int64_t number, FoundRow* found) const;

  private:
    // Whether every member of the owner is in the page.
    bool Whole(int64_t owner) const;

    PageSize m_Size;
    mutable int m_Answers = 0;
    int64_t m_FirstOwner = -1;
    bool m_Complete = false;        // no owner past the page has members
    std::vector<int64_t> m_Owners;  // per row
    PageRows m_Rows;
};

// The entries of a unique key that follow a value, in value order.
class KeyPage {
  public:
    void Clear() { m_Filled = false; }
    // The entries the next page asks for.
    int64_t Limit() const { return m_Size.rows(); }
    // Keeps the (value, recno, data) rows, Limit() at most, that follow the
    // value from.
    void Fill(std::string_view from, const Rows& rows);
    // The row of the entry after the value: 0, S_NOTFOUND when there is
    // none, or RowPage::kNotHeld; the entry's value in value.
    int32_t After(std::string_view after, std::string* value, FoundRow* found) const;

  private:
    PageSize m_Size;
    mutable int m_Answers = 0;
    bool m_Filled = false;
    bool m_Complete = false;
    std::string m_From;
    std::vector<std::string> m_Values;  // per row
    PageRows m_Rows;
};

}  // namespace tavlek::engine::pg
