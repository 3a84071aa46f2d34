// A line of the intake server's own in the log, "intake: ..." from UTF-8.
// A log writer that fails must not end a connection's thread, the writer or
// the stop: the answers say what they need to, so its error is dropped.
//
// Thread-safe as far as the logger's Write is.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "tavlek/logging.h"
#include "tavlek/text.h"

namespace tavlek::intake {

inline void LogLine(Logging::Logger& logger, const std::string& line, std::int32_t level) {
    try {
        logger.Write(text::Utf8ToUtf16("intake: " + line), level);
    } catch (const std::exception&) {
    }
}

}  // namespace tavlek::intake
