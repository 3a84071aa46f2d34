/*
 * Answers the steps of a walk from rows already fetched, or says kNotHeld when the page cannot
 * tell. Each page knows where it starts and whether it came back shorter than asked, which proves
 * that the walk ends inside it. The const lookups move a shared hint, and the two pages of varying
 * size also count answers, which the next Fill() turns into a new limit. The query behind such a
 * page must therefore ask for exactly Limit() rows.
 */
#include "pg/row_page.h"

#include <algorithm>

#include "tavlek/engine.h"

namespace tavlek::engine::pg {

void PageRows::Fill(const Rows& rows, int numberColumn, int dataColumn) {
    const int count = rows.Count();
    m_Numbers.resize(static_cast<size_t>(count));
    m_Data.resize(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        m_Numbers[static_cast<size_t>(i)] = rows.Int64(i, numberColumn);
        m_Data[static_cast<size_t>(i)] = rows.Bytes(i, dataColumn);
    }
    m_Hint = 0;
}

// Moves the hint although const, so that the next step of a walk in order finds its place without
// a search.
int32_t PageRows::Answer(size_t index, FoundRow* found) const {
    m_Hint = index;
    found->number = m_Numbers[index];
    found->data = m_Data[index];
    found->hasData = true;
    return S_OKAY;
}

// Searches row by row, since numbers need not ascend in every walk, and leaves the hint where the
// walk had it.
bool PageRows::Find(int64_t number, FoundRow* found) const {
    const auto at = std::find(m_Numbers.begin(), m_Numbers.end(), number);
    if (at == m_Numbers.end()) {
        return false;
    }
    found->number = number;
    found->data = m_Data[static_cast<size_t>(at - m_Numbers.begin())];
    found->hasData = true;
    return true;
}

void RowPage::Fill(int64_t walk, int64_t after, const Rows& rows) {
    m_Walk = walk;
    m_After = after;
    m_Rows.Fill(rows, 0, 1);
    // 255 rows prove the end of the walk; a full 256 may have more behind them, so running off
    // that page is kNotHeld, not S_NOTFOUND.
    m_Complete = m_Rows.Count() < static_cast<size_t>(kRows);
    m_Sorted = std::is_sorted(m_Rows.Numbers().begin(), m_Rows.Numbers().end());
}

int32_t RowPage::Answer(size_t index, FoundRow* found) const {
    if (index < m_Rows.Count()) {
        return m_Rows.Answer(index, found);
    }
    return m_Complete ? S_NOTFOUND : kNotHeld;
}

int32_t RowPage::NextByNumber(int64_t walk, int64_t after, FoundRow* found) const {
    // Rows between an earlier place and m_After were never read, so the page cannot say which
    // comes next.
    if (walk != m_Walk || after < m_After) {
        return kNotHeld;
    }
    // A damaged table may hand rows back out of order; the page then holds
    // nothing it can vouch for.
    if (!m_Sorted) {
        return kNotHeld;
    }
    const std::vector<int64_t>& numbers = m_Rows.Numbers();
    // The place need not be a row held: with rows 3, 7 and 9, after 5 gives 7, and after 9 runs
    // off the page.
    const auto next = std::upper_bound(numbers.begin(), numbers.end(), after);
    return Answer(static_cast<size_t>(next - numbers.begin()), found);
}

int32_t RowPage::NextInOrder(int64_t walk, int64_t after, FoundRow* found) const {
    if (walk != m_Walk) {
        return kNotHeld;
    }
    const std::vector<int64_t>& numbers = m_Rows.Numbers();
    const size_t hint = m_Rows.Hint();
    if (hint < numbers.size() && numbers[hint] == after) {
        return Answer(hint + 1, found);
    }
    // Set order is not number order, so a binary search would not do here. A row that is not held
    // has no known place in the order.
    const auto at = std::find(numbers.begin(), numbers.end(), after);
    return at == numbers.end() ? kNotHeld
                               : Answer(static_cast<size_t>(at - numbers.begin()) + 1, found);
}

int32_t RowPage::Find(int64_t number, FoundRow* found) const {
    // Clear() resets only m_Walk and leaves the old rows in place, so it must be tested before
    // they are searched.
    return m_Walk >= 0 && m_Rows.Find(number, found) ? S_OKAY : kNotHeld;
}

void OwnersPage::Fill(int64_t firstOwner, const Rows& rows) {
    const int count = rows.Count();
    // Compared with the limit these rows were asked for, so this must come before Left() changes
    // it.
    m_Complete = count < m_Size.rows();
    // The answers are those of the page being replaced, and a cleared page counts as none, which
    // takes the limit back to 16.
    m_Size.Left(m_FirstOwner >= 0 ? m_Answers : 0);
    m_Answers = 0;
    m_Rows.Fill(rows, 0, 1);
    m_Owners.resize(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        m_Owners[static_cast<size_t>(i)] = rows.Int64(i, 2);
    }
    // Rows out of owner order (a damaged table) leave the page holding nothing.
    m_FirstOwner = std::is_sorted(m_Owners.begin(), m_Owners.end()) ? firstOwner : -1;
}

bool OwnersPage::Whole(int64_t owner) const {
    // A full page may cut its last owner's members short, so only owners below that one are whole.
    // With owners 4, 4, 6 in a full page read from 4, owners 4 and 5 are whole (5 has no members)
    // and 6 is not.
    return m_FirstOwner >= 0 && owner >= m_FirstOwner &&
           (m_Complete || (!m_Owners.empty() && owner < m_Owners.back()));
}

int32_t OwnersPage::First(int64_t owner, FoundRow* found) const {
    if (m_FirstOwner < 0 || owner < m_FirstOwner) {
        return RowPage::kNotHeld;
    }
    const auto at = std::lower_bound(m_Owners.begin(), m_Owners.end(), owner);
    if (at != m_Owners.end() && *at == owner) {
        // The owner's first member is held even when the page cuts its list.
        ++m_Answers;
        return m_Rows.Answer(static_cast<size_t>(at - m_Owners.begin()), found);
    }
    // An owner without rows here has no members only if the page covers it; otherwise they may lie
    // past its end.
    if (!Whole(owner)) {
        return RowPage::kNotHeld;
    }
    ++m_Answers;
    return S_NOTFOUND;
}

// Steps within an owner do not raise m_Answers; only First() does, so the limit grows with the
// owners visited.
int32_t OwnersPage::Next(int64_t owner, int64_t after, FoundRow* found) const {
    if (m_FirstOwner < 0) {
        return RowPage::kNotHeld;
    }
    const std::vector<int64_t>& numbers = m_Rows.Numbers();
    size_t index = m_Rows.Hint();
    if (index >= numbers.size() || numbers[index] != after || m_Owners[index] != owner) {
        // Owners ascend, so the owner's run of rows is found by binary search; within it the
        // members are in set order and are searched one by one.
        const auto begin = std::lower_bound(m_Owners.begin(), m_Owners.end(), owner);
        const auto end = std::upper_bound(begin, m_Owners.end(), owner);
        const auto last = numbers.begin() + (end - m_Owners.begin());
        const auto at = std::find(numbers.begin() + (begin - m_Owners.begin()), last, after);
        if (at == last) {
            return RowPage::kNotHeld;
        }
        index = static_cast<size_t>(at - numbers.begin());
    }
    if (index + 1 < numbers.size() && m_Owners[index + 1] == owner) {
        return m_Rows.Answer(index + 1, found);
    }
    // The run ended: that is the end of the owner's list only if the page did not cut it.
    return Whole(owner) ? S_NOTFOUND : RowPage::kNotHeld;
}

int32_t OwnersPage::Find(int64_t number, FoundRow* found) const {
    return m_FirstOwner >= 0 && m_Rows.Find(number, found) ? S_OKAY : RowPage::kNotHeld;
}

void KeyPage::Fill(std::string_view from, const Rows& rows) {
    const int count = rows.Count();
    m_Complete = count < m_Size.rows();
    m_Size.Left(m_Filled ? m_Answers : 0);
    m_Answers = 0;
    m_Filled = true;
    m_From = from;
    m_Rows.Fill(rows, 1, 2);
    m_Values.resize(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        m_Values[static_cast<size_t>(i)] = rows.Bytes(i, 0);
    }
}

int32_t KeyPage::After(std::string_view after, std::string* value, FoundRow* found) const {
    if (!m_Filled) {
        return RowPage::kNotHeld;
    }
    const size_t hint = m_Rows.Hint();
    size_t next;
    // The start value is not a row of the page, so it is tested apart. For a page from "b" holding
    // "c" and "e", after "b" gives "c" and after "c" gives "e", while "d" is kNotHeld.
    if (after == m_From) {
        next = 0;
    } else if (hint < m_Values.size() && m_Values[hint] == after) {
        next = hint + 1;
    } else {
        const auto at = std::find(m_Values.begin(), m_Values.end(), after);
        if (at == m_Values.end()) {
            return RowPage::kNotHeld;
        }
        next = static_cast<size_t>(at - m_Values.begin()) + 1;
    }
    if (next >= m_Values.size()) {
        return m_Complete ? S_NOTFOUND : RowPage::kNotHeld;
    }
    ++m_Answers;
    *value = m_Values[next];
    return m_Rows.Answer(next, found);
}

}  // namespace tavlek::engine::pg
