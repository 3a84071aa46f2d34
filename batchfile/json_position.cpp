#include "json_position.h"

#include <algorithm>

namespace tavlek::batchfile {
namespace {

constexpr std::size_t kShortLength = 40;  // bytes of a value quoted in a message

bool IsContinuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

}  // namespace

JsonPosition Advance(JsonPosition from, std::string_view text) {
    const std::size_t lastBreak = text.rfind('\n');
    if (lastBreak != std::string_view::npos) {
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
    return (path.empty() ? path : path + ".") + Shorten(m_Member);
}

std::string Shorten(std::string_view text) {
    if (text.size() <= kShortLength) {
        return std::string(text);
    }
    std::size_t cut = kShortLength;
    while (cut > 0 && IsContinuation(static_cast<unsigned char>(text[cut]))) {
        --cut;
    }
    return std::string(text.substr(0, cut)) + "...";
}

std::size_t FirstInvalidUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
        if (c < 0x80) {
            length = 1;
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
            return i;
        }
        if (i + length > text.size()) {
            return i;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if (k == 1 ? (next < low || next > high) : !IsContinuation(next)) {
                return i;
            }
        }
        i += length;
    }
    return i;
}

}  // namespace tavlek::batchfile
