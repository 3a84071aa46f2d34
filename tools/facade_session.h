// The database opened through the facade for one command: holds
// Tavlek::Mutex, attaches the logger, opens with OpenDB (waiting while
// another process holds the database), and closes and detaches when done.
//
// One session at a time per process (it holds the facade's lock).
#pragma once

#include <mutex>
#include <string>

#include "busy_wait.h"
#include "tavlek/logging.h"

namespace tavlek::tool {

using reading::BusyWait;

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
