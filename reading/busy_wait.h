// The wait for something another process holds (the database, the log
// file): short pauses until the TAVLEK_LOCK_TIMEOUT_MS bound has passed.
//
// Not thread-safe: one wait is used by one thread.
#pragma once

#include <chrono>

namespace tavlek::reading {

class BusyWait {
  public:
    // Raises tavlek::ArgumentError for a bad TAVLEK_LOCK_TIMEOUT_MS.
    BusyWait();
    // False once the bound has passed; else pauses briefly and gives true.
    bool Again() const;

  private:
    std::chrono::steady_clock::time_point m_Deadline;
};

}  // namespace tavlek::reading
