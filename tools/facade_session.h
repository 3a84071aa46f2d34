// The database opened through the facade for one command: holds
// Tavlek::Mutex, attaches the logger, opens with OpenDB (waiting while
// another process holds the database), and closes and detaches when done.
//
// One session at a time per process (it holds the facade's lock).
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "tavlek/logging.h"

namespace tavlek::tool {

// The wait for something another process holds (the database, the log
// file): short pauses until the TAVLEK_LOCK_TIMEOUT_MS bound has passed.
class BusyWait {
  public:
    // Raises tavlek::ArgumentError for a bad TAVLEK_LOCK_TIMEOUT_MS.
    BusyWait();
    // False once the bound has passed; else pauses briefly and gives true.
    bool Again() const;

  private:
    std::chrono::steady_clock::time_point m_Deadline;
};

class FacadeSession {
  public:
    // Raises CannotOpenDatabase when OpenDB does not give 0; it retries -921
    // (another process has the database open) within a BusyWait.
    FacadeSession(const std::string& dir, Logging::Logger& logger);
    ~FacadeSession();
    FacadeSession(const FacadeSession&) = delete;
    FacadeSession& operator=(const FacadeSession&) = delete;

  private:
    std::lock_guard<std::mutex> m_Lock;
};

// Writes each log line, UTF-8 and a line feed, to standard error.
class StandardErrorWriter : public Logging::ILogWriter {
  public:
    void WriteToLog(const std::u16string& msg) override;
};

}  // namespace tavlek::tool
