#include "pg/row_page.h"

#include <algorithm>

#include "tavlek/engine.h"

namespace tavlek::engine::pg {

namespace {

// The row numbered number of a page's rows: 0, or kNotHeld.
int32_t FindNumber(const std::vector<int64_t>& numbers, const std::vector<std::string>& data,
                   int64_t number, FoundRow* found) {
    const auto at = std::find(numbers.begin(), numbers.end(), number);
    if (at == numbers.end()) {
        return RowPage::kNotHeld;
    }
    found->number = number;
    found->data = data[static_cast<size_t>(at - numbers.begin())];
    found->hasData = true;
    return S_OKAY;
}

}  // namespace

void RowPage::Fill(int64_t walk, int64_t after, const Rows& rows) {
    const size_t count = static_cast<size_t>(rows.Count());
    m_Walk = walk;
    m_After = after;
    m_Complete = count < static_cast<size_t>(kRows);
    m_Numbers.resize(count);
    m_Data.resize(count);
    for (size_t i = 0; i < count; ++i) {
        m_Numbers[i] = rows.Int64(static_cast<int>(i), 0);
        m_Data[i] = rows.Bytes(static_cast<int>(i), 1);
    }
    m_Sorted = std::is_sorted(m_Numbers.begin(), m_Numbers.end());
    m_Hint = 0;
}

int32_t RowPage::Answer(size_t index, FoundRow* found) const {
    if (index < m_Numbers.size()) {
        m_Hint = index;
        found->number = m_Numbers[index];
        found->data = m_Data[index];
        found->hasData = true;
        return S_OKAY;
    }
    return m_Complete ? S_NOTFOUND : kNotHeld;
}

int32_t RowPage::NextByNumber(int64_t walk, int64_t after, FoundRow* found) const {
    if (walk != m_Walk || after < m_After) {
        return kNotHeld;
    }
    // A damaged table may hand rows back out of order; the page then holds
    // nothing it can vouch for.
    if (!m_Sorted) {
        return kNotHeld;
    }
    const auto next = std::upper_bound(m_Numbers.begin(), m_Numbers.end(), after);
    return Answer(static_cast<size_t>(next - m_Numbers.begin()), found);
}

int32_t RowPage::NextInOrder(int64_t walk, int64_t after, FoundRow* found) const {
    if (walk != m_Walk) {
        return kNotHeld;
    }
    if (m_Hint < m_Numbers.size() && m_Numbers[m_Hint] == after) {
        return Answer(m_Hint + 1, found);
    }
    const auto at = std::find(m_Numbers.begin(), m_Numbers.end(), after);
    return at == m_Numbers.end() ? kNotHeld
                                 : Answer(static_cast<size_t>(at - m_Numbers.begin()) + 1, found);
}

int32_t RowPage::Find(int64_t number, FoundRow* found) const {
    if (m_Walk < 0) {
        return kNotHeld;
    }
    return FindNumber(m_Numbers, m_Data, number, found);
}

void OwnersPage::Fill(int64_t firstOwner, const Rows& rows) {
    const size_t count = static_cast<size_t>(rows.Count());
    m_Complete = static_cast<int64_t>(count) < m_Size.rows();
    m_Size.Left(m_FirstOwner >= 0 ? m_Answers : 0);
    m_Answers = 0;
    m_Owners.resize(count);
    m_Numbers.resize(count);
    m_Data.resize(count);
    for (size_t i = 0; i < count; ++i) {
        m_Numbers[i] = rows.Int64(static_cast<int>(i), 0);
        m_Data[i] = rows.Bytes(static_cast<int>(i), 1);
        m_Owners[i] = rows.Int64(static_cast<int>(i), 2);
    }
    m_Hint = 0;
    // Rows out of owner order (a damaged table) leave the page holding nothing.
    m_FirstOwner = std::is_sorted(m_Owners.begin(), m_Owners.end()) ? firstOwner : -1;
}

bool OwnersPage::Whole(int64_t owner) const {
    return m_FirstOwner >= 0 && owner >= m_FirstOwner &&
           (m_Complete || (!m_Owners.empty() && owner < m_Owners.back()));
}

int32_t OwnersPage::Answer(size_t index, FoundRow* found) const {
    m_Hint = index;
    found->number = m_Numbers[index];
    found->data = m_Data[index];
    found->hasData = true;
    return S_OKAY;
}

int32_t OwnersPage::First(int64_t owner, FoundRow* found) const {
    if (m_FirstOwner < 0 || owner < m_FirstOwner) {
        return RowPage::kNotHeld;
    }
    const auto at = std::lower_bound(m_Owners.begin(), m_Owners.end(), owner);
    if (at != m_Owners.end() && *at == owner) {
        // The owner's first member is held even when the page cuts its list.
        ++m_Answers;
        return Answer(static_cast<size_t>(at - m_Owners.begin()), found);
    }
    if (!Whole(owner)) {
        return RowPage::kNotHeld;
    }
    ++m_Answers;
    return S_NOTFOUND;
}

int32_t OwnersPage::Next(int64_t owner, int64_t after, FoundRow* found) const {
    if (m_FirstOwner < 0) {
        return RowPage::kNotHeld;
    }
    size_t index = m_Hint;
    if (index >= m_Numbers.size() || m_Numbers[index] != after || m_Owners[index] != owner) {
        const auto begin = std::lower_bound(m_Owners.begin(), m_Owners.end(), owner);
        const auto end = std::upper_bound(begin, m_Owners.end(), owner);
        const auto last = m_Numbers.begin() + (end - m_Owners.begin());
        const auto at = std::find(m_Numbers.begin() + (begin - m_Owners.begin()), last, after);
        if (at == last) {
            return RowPage::kNotHeld;
        }
        index = static_cast<size_t>(at - m_Numbers.begin());
    }
    if (index + 1 < m_Numbers.size() && m_Owners[index + 1] == owner) {
        return Answer(index + 1, found);
    }
    return Whole(owner) ? S_NOTFOUND : RowPage::kNotHeld;
}

int32_t OwnersPage::Find(int64_t number, FoundRow* found) const {
    if (m_FirstOwner < 0) {
        return RowPage::kNotHeld;
    }
    return FindNumber(m_Numbers, m_Data, number, found);
}

void KeyPage::Fill(std::string_view from, const Rows& rows) {
    const size_t count = static_cast<size_t>(rows.Count());
    m_Complete = static_cast<int64_t>(count) < m_Size.rows();
    m_Size.Left(m_Filled ? m_Answers : 0);
    m_Answers = 0;
    m_Filled = true;
    m_From = from;
    m_Values.resize(count);
    m_Numbers.resize(count);
    m_Data.resize(count);
    for (size_t i = 0; i < count; ++i) {
        m_Values[i] = rows.Bytes(static_cast<int>(i), 0);
        m_Numbers[i] = rows.Int64(static_cast<int>(i), 1);
        m_Data[i] = rows.Bytes(static_cast<int>(i), 2);
    }
    m_Hint = 0;
}

int32_t KeyPage::After(std::string_view after, std::string* value, FoundRow* found) const {
    if (!m_Filled) {
        return RowPage::kNotHeld;
    }
    size_t next;
    if (after == m_From) {
        next = 0;
    } else if (m_Hint < m_Values.size() && m_Values[m_Hint] == after) {
        next = m_Hint + 1;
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
    m_Hint = next;
    *value = m_Values[next];
    found->number = m_Numbers[next];
    found->data = m_Data[next];
    found->hasData = true;
    return S_OKAY;
}

}  // namespace tavlek::engine::pg
