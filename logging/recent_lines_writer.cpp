/*
 * Holds the newest m_Count lines in memory; writers and readers on different threads take turns on
 * m_Mutex.
 */
#include "tavlek/logging.h"

namespace Logging {

RecentLinesWriter::RecentLinesWriter(std::size_t count) : m_Count(count) {
    if (count == 0) {
        throw tavlek::ArgumentError("a RecentLinesWriter must keep at least one line");
    }
}

void RecentLinesWriter::WriteToLog(const std::u16string& msg) {
    std::u16string line = msg;  // copied before the lock is taken
    const std::lock_guard<std::mutex> lock(m_Mutex);
    // With a count of 3, the fourth line pushes out the first, so the size never passes m_Count.
    if (m_Lines.size() == m_Count) {
        m_Lines.pop_front();
    }
    m_Lines.push_back(std::move(line));
}

std::vector<std::u16string> RecentLinesWriter::Lines() const {
    const std::lock_guard<std::mutex> lock(m_Mutex);
    return {m_Lines.begin(), m_Lines.end()};
}

}  // namespace Logging
