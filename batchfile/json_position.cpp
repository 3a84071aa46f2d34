/*
 * Gives messages their places and their quoted text. Advance turns a stretch of bytes into line
 * and column, JsonPath::ToString climbs from a value to the batch to spell its path, and Quote
 * makes foreign text printable on one line. Quote and FirstInvalidUtf8 share SequenceLength, so
 * both agree on what is well-formed, while Advance only skips continuation bytes and so can be fed
 * a text cut anywhere, even inside a character.
 */
#include "json_position.h"

#include <algorithm>
#include <cstdio>

namespace tavlek::batchfile {
namespace {

bool IsContinuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// The length of the well-formed UTF-8 sequence at text[i], or 0 when the
// byte there begins none.
std::size_t SequenceLength(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (c < 0x80) {
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        low = c == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
        high = c == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        low = c == 0xF0 ? 0x90 : 0x80;
        high = c == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (i + length > text.size()) {
        return 0;
    }
    // Only the second byte has a narrowed range: E0 80 80 fails as 0x80 is below 0xA0, while E2 82
    // AC passes and gives 3.
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if (k == 1 ? (next < low || next > high) : !IsContinuation(next)) {
            return 0;
        }
    }
    return length;
}

bool IsPlainName(std::string_view name) {
    return !name.empty() && name.size() <= kQuotedBytes &&
           std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_';
           });
}

}  // namespace

JsonPosition Advance(JsonPosition from, std::string_view text) {
    const std::size_t lastBreak = text.rfind('\n');
    if (lastBreak != std::string_view::npos) {
        // From 3:5 over ab, a line break and cd, the line becomes 4 and the column 1 + 2 = 3.
        from.line += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
        from.column = 1;
        text.remove_prefix(lastBreak + 1);
    }
    from.column += static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return !IsContinuation(static_cast<unsigned char>(c));
    }));
    return from;
}

std::string JsonPath::ToString() const {
    if (m_Parent == nullptr) {
        return {};
    }
    std::string path = m_Parent->ToString();
    if (m_Element) {
        return path + "[" + std::to_string(m_Index) + "]";
    }
    const std::string member = IsPlainName(m_Member) ? std::string(m_Member) : Quote(m_Member);
    // The dot is left out after the batch itself, so the path is orders[3].Type and not
    // .orders[3].Type.
    return (path.empty() ? path : path + ".") + member;
}

std::string Quote(std::string_view text) {
    std::string quoted = "\"";
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t length = SequenceLength(text, i);
        // The limit counts bytes of text, not of the escapes: with i at 39 a two-byte character
        // would reach 41, so it is left out whole and the dots follow.
        if (i + std::max<std::size_t>(length, 1) > kQuotedBytes) {
            break;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        char escape[8] = "";
        if (c == '"' || c == '\\') {
            std::snprintf(escape, sizeof escape, "\\%c", c);
        } else if (length == 0 || c < 0x20 || c == 0x7F) {
            std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(c));
        } else if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            std::snprintf(escape, sizeof escape, "\\u00%02X",
                          static_cast<unsigned>(static_cast<unsigned char>(text[i + 1])));
        }
        if (escape[0] != '\0') {
            quoted += escape;
        } else {
            quoted.append(text.substr(i, length));
        }
        i += std::max<std::size_t>(length, 1);
    }
    quoted += '"';
    if (i < text.size()) {
        quoted += "...";
    }
    return quoted;
}

std::size_t FirstInvalidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t length = SequenceLength(text, i);
        if (length == 0) {
            return i;
        }
        i += length;
    }
    return i;
}

}  // namespace tavlek::batchfile
