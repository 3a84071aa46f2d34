#include "value_reader.h"

#include <charconv>

#include "tavlek/error.h"

namespace tavlek::batchfile {

bool IsNumberStart(int c) {
    return c == '-' || (c >= '0' && c <= '9');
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
        case 't':
        case 'f':
            return "a boolean";
        case 'n':
            return "null";
        default:
            break;
    }
    if (!IsNumberStart(first)) {
        return "another value";
    }
    const bool fraction = token.find_first_of(".eE") != std::string_view::npos;
    return fraction ? "a number with a fraction" : "an integer";
}

std::optional<DateTime> ParseDateTime(std::string_view text) {
    auto number = [&](std::size_t at, std::size_t width, int& out) {
        if (at + width > text.size() || !std::all_of(text.begin() + at, text.begin() + at + width,
                                                     [](char c) { return c >= '0' && c <= '9'; })) {
            return false;
        }
        std::from_chars(text.data() + at, text.data() + at + width, out);
        return true;
    };
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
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

}  // namespace tavlek::batchfile
