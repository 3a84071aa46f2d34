// A Logger with recording writers, attached to the facade for the life of the
// object, so that tests see every line the facade logs with its level. One
// writer at each level 1 to 3 records; a further writer at level 3 raises a
// tavlek::Error on request.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tavlek/dblink.h"
#include "tavlek/error.h"
#include "tavlek/logging.h"
#include "tavlek/text.h"

namespace tavlek::test {

struct LogLine {
    int level;
    std::string msg;  // UTF-8, without the date, time and thread number
    bool operator==(const LogLine&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const LogLine& line) {
    return out << "{" << line.level << ", \"" << line.msg << "\"}";
}

class RecordingLog {
  public:
    // Writers at a level receive the lines of that level and of lower level
    // numbers; the logger delivers to the lowest level first.
    class Writer : public Logging::ILogWriter {
      public:
        Writer(RecordingLog& log, int level) : m_Log(log), m_Level(level) {}
        void WriteToLog(const std::u16string& msg) override {
            m_Log.m_Deliveries.push_back({m_Level, text::Utf16ToUtf8(msg)});
        }

      private:
        RecordingLog& m_Log;
        int m_Level;
    };

    class FailingWriter : public Logging::ILogWriter {
      public:
        explicit FailingWriter(RecordingLog& log) : m_Log(log) {}
        void WriteToLog(const std::u16string& msg) override {
            if (m_Log.m_OnLine) {
                m_Log.m_OnLine();
            }
            if (!m_Log.m_FailOn.empty() &&
                text::Utf16ToUtf8(msg).find(m_Log.m_FailOn) != std::string::npos) {
                throw Error("the log writer failed");
            }
        }

      private:
        RecordingLog& m_Log;
    };

    RecordingLog() {
        for (int level = 1; level <= 3; ++level) {
            m_Logger.AddLogWriter(std::make_shared<Writer>(*this, level), level);
        }
        m_Logger.AddLogWriter(std::make_shared<FailingWriter>(*this), 3);
        TavlekDBLink::Tavlek::SetLogger(&m_Logger);
    }
    ~RecordingLog() { TavlekDBLink::Tavlek::SetLogger(nullptr); }
    RecordingLog(const RecordingLog&) = delete;
    RecordingLog& operator=(const RecordingLog&) = delete;

    // Every line so far, with the level it was written at.
    std::vector<LogLine> Lines() const {
        std::vector<LogLine> lines;
        int lowest = 0;
        for (const LogLine& delivery : m_Deliveries) {
            if (lowest == 0) {
                lowest = delivery.level;
            }
            if (delivery.level == 3) {
                lines.push_back({lowest, Message(delivery.msg)});
                lowest = 0;
            }
        }
        return lines;
    }

    // The writer raises on every line that holds text (UTF-8).
    void FailOn(std::string text) { m_FailOn = std::move(text); }
    // Runs before the raising writer looks at each line.
    void OnLine(std::function<void()> hook) { m_OnLine = std::move(hook); }

  private:
    // A stamped line is "<date> <time>, <thread>: <msg>".
    static std::string Message(const std::string& line) {
        const std::size_t thread = line.find(", ");
        const std::size_t colon = line.find(": ", thread == std::string::npos ? 0 : thread);
        return colon == std::string::npos ? line : line.substr(colon + 2);
    }

    Logging::Logger m_Logger;
    std::vector<LogLine> m_Deliveries;
    std::string m_FailOn;
    std::function<void()> m_OnLine;
};

}  // namespace tavlek::test
