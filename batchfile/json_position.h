// Places in a batch text as its reader names them in messages: the line and
// column of a byte, the member path of a value, and the one way a message
// quotes a value that came from outside.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavlek::batchfile {

struct JsonPosition {
    std::size_t line = 1;    // from 1
    std::size_t column = 1;  // from 1, in characters (UTF-8 sequences) of the line
};

// The position just after text, when text begins at from.
JsonPosition Advance(JsonPosition from, std::string_view text);

// A member path, built on the stack as the reader descends
// ("orders[3].Items[0].Pris") and spelt out only for a message.
class JsonPath {
  public:
    JsonPath() = default;  // the batch itself
    JsonPath Member(std::string_view name) const { return JsonPath(this, name, 0, false); }
    JsonPath Element(std::size_t index) const { return JsonPath(this, {}, index, true); }

    // Empty for the batch itself. A member name other than letters, digits
    // and '_' is quoted as Quote does.
    std::string ToString() const;

  private:
    JsonPath(const JsonPath* parent, std::string_view member, std::size_t index, bool element)
        : m_Parent(parent), m_Member(member), m_Index(index), m_Element(element) {}

    const JsonPath* m_Parent = nullptr;
    std::string_view m_Member;
    std::size_t m_Index = 0;
    bool m_Element = false;
};

// How every message shows a value from outside (a batch, the command line,
// the environment): between double quotes, at most its first kQuotedBytes
// bytes (never part of a UTF-8 sequence), with "..." after the closing quote
// when it was longer; '"' and '\' as \" and \\, control characters and
// bytes that are not UTF-8 as \xNN, and the C1 controls as \u00NN, so that a
// message stays on one line and never drives the terminal.
inline constexpr std::size_t kQuotedBytes = 40;
std::string Quote(std::string_view text);

// The offset of the first byte of text that is not part of well-formed UTF-8,
// or text.size() when it is all well-formed.
std::size_t FirstInvalidUtf8(std::string_view text);

}  // namespace tavlek::batchfile
