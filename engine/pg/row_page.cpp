#include "pg/row_page.h"

#include <algorithm>

#include "tavlek/engine.h"

namespace tavlek::engine::pg {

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

}  // namespace tavlek::engine::pg
