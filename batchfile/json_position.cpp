#include "json_position.h"

#include <algorithm>

namespace tavlek::batchfile {

JsonPosition PositionOfByte(std::string_view text, std::size_t byte) {
    const std::size_t at = std::min(byte == 0 ? 0 : byte - 1, text.size());
    JsonPosition position{1, 1};
    for (std::size_t i = 0; i < at; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++position.line;
            position.column = 1;
        } else if ((c & 0xC0) != 0x80) {
            ++position.column;
        }
    }
    return position;
}

std::string ParseErrorReason(std::string_view message) {
    // "[json.exception.parse_error.101] parse error at line 1, column 8: <reason>"
    // or "[json.exception.out_of_range.406] <reason>"
    const std::size_t column = message.find(", column ");
    if (column == std::string_view::npos) {
        const std::size_t bracket = message.find("] ");
        return std::string(bracket == std::string_view::npos ? message
                                                             : message.substr(bracket + 2));
    }
    const std::size_t colon = message.find(": ", column);
    if (colon == std::string_view::npos) {
        return std::string(message);
    }
    return std::string(message.substr(colon + 2));
}

}  // namespace tavlek::batchfile
