/*
 * Judges single values of a batch without keeping state: it names what a token is for error
 * messages, turns a date-time string into a DateTime, and compares a text with its stored bytes.
 * That comparison has two stages: SurelyStoredWhole clears plain texts cheaply while ReadObject
 * reads them, and TextChange converts the remaining ones and describes what differs.
 */
#include "value_reader.h"

#include <charconv>

#include "tavlek/error.h"
#include "tavlek/text.h"

namespace tavlek::batchfile {

// Takes an int so that TypeName can pass -1 for an empty token, which matches neither this nor
// IsLetter.
bool IsNumberStart(int c) {
    return c == '-' || (c >= '0' && c <= '9');
}

bool IsLetter(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string TypeName(std::string_view token) {
    const int first = token.empty() ? -1 : static_cast<unsigned char>(token.front());
    switch (first) {
        case '{':
            return "an object";
        case '[':
            return "an array";
        case '"':
            return "a string";
        default:
            break;
    }
    if (IsNumberStart(first)) {
        const bool fraction = token.find_first_of(".eE") != std::string_view::npos;
        // The integer Read of ValueReader compares with the exact words "an integer", so rewording
        // them would refuse every integer. A token such as 1e3 counts as a fraction although its
        // value is whole.
        return fraction ? "a number with a fraction" : "an integer";
    }
    if (!IsLetter(first)) {
        return "another value";
    }
    const std::string_view word = token.substr(0, token.find_first_of(" \t\r\n,:{}[]\""));
    if (word == "true" || word == "false") {
        return "a boolean";
    }
    if (word == "null") {
        return "null";
    }
    return "the literal " + Quote(word) + ", which is not JSON";
}

std::optional<DateTime> ParseDateTime(std::string_view text) {
    auto number = [&](std::size_t at, std::size_t width, int& out) {
        // The digits are checked first because from_chars would accept a minus sign and stop
        // quietly at a letter. At most four digits are read, so an int cannot overflow.
        if (at + width > text.size() || !std::all_of(text.begin() + at, text.begin() + at + width,
                                                     [](char c) { return c >= '0' && c <= '9'; })) {
            return false;
        }
        std::from_chars(text.data() + at, text.data() + at + width, out);
        return true;
    };
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The size test must come before text[4] and the indexing after it; the call for the year
    // checks its own bounds.
    if (!number(0, 4, year) || text.size() < 19 || text[4] != '-' || !number(5, 2, month) ||
        text[7] != '-' || !number(8, 2, day) || text[10] != 'T' || !number(11, 2, hour) ||
        text[13] != ':' || !number(14, 2, minute) || text[16] != ':' || !number(17, 2, second)) {
        return std::nullopt;
    }
    int microsecond = 0;
    if (text.size() > 19) {
        const std::string_view fraction = text.substr(20);
        if (text[19] != '.' || fraction.empty() ||
            !std::all_of(fraction.begin(), fraction.end(),
                         [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        // Pads or cuts to six digits without rounding: ".5" gives 500000 and ".1234567" gives
        // 123456.
        for (std::size_t i = 0; i < 6; ++i) {
            microsecond = microsecond * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
        }
    }
    try {
        return TavlekDBLink::MakeDateTime(year, static_cast<unsigned>(month),
                                          static_cast<unsigned>(day), hour, minute, second,
                                          microsecond);
    } catch (const ArgumentError&) {
        return std::nullopt;
    }
}

bool SurelyStoredWhole(std::u16string_view text, std::size_t width) {
    // Each such character is one byte of the code page.
    return text.size() < width && std::all_of(text.begin(), text.end(), [](char16_t c) {
               // Leaves out NUL, which would end the stored field, and 0x80 to 0x9F, where
               // Windows-1252 differs from Unicode. A euro sign (U+20AC) fails too although the
               // code page has it, which costs only the full comparison.
               return (c >= 0x01 && c <= 0x7F) || (c >= 0xA0 && c <= 0xFF);
           });
}

std::string TextChange(std::u16string_view text, std::string_view stored) {
    // One byte of the code page per character, a surrogate pair included.
    const std::string encoded = text::EncodeWindows1252(text);
    std::string change;
    if (stored.size() < encoded.size()) {
        change = encoded[stored.size()] == '\0'
                     ? "the text is cut at its NUL character, where its stored field ends"
                     : "the text is cut to the " + std::to_string(stored.size()) +
                           " characters that its stored field holds";
    }
    std::size_t replaced = 0;
    std::u16string first;
    std::size_t unit = 0;
    // Stops at the stored length, so a replaced character in the part cut off is not counted.
    for (std::size_t byte = 0; byte < stored.size() && unit < text.size(); ++byte) {
        char32_t character = text[unit];
        std::size_t units = 1;
        if (text::IsHighSurrogate(text[unit]) && unit + 1 < text.size() &&
            text::IsLowSurrogate(text[unit + 1])) {
            // For example, D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            character = 0x10000 + ((character - 0xD800) << 10) + (text[unit + 1] - 0xDC00);
            units = 2;
        }
        // A question mark in the text itself is not a replacement.
        if (character != U'?' && text::EncodeWindows1252(character) == '?') {
            if (replaced++ == 0) {
                first = text.substr(unit, units);
            }
        }
        unit += units;
    }
    if (replaced != 0) {
        change += std::string(change.empty() ? "" : "; ") +
                  "characters that the database code page lacks are stored as \"?\" (" +
                  std::to_string(replaced) + ", the first " + Quote(text::Utf16ToUtf8(first)) + ")";
    }
    return change;
}

}  // namespace tavlek::batchfile
