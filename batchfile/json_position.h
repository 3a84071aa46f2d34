// Places in a batch text as its reader names them in messages: the line and
// column of a byte, the member path of a value, and short quotes of what was
// found there.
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

    // Empty for the batch itself; a long member name is cut short.
    std::string ToString() const;

  private:
    JsonPath(const JsonPath* parent, std::string_view member, std::size_t index, bool element)
        : m_Parent(parent), m_Member(member), m_Index(index), m_Element(element) {}

    const JsonPath* m_Parent = nullptr;
    std::string_view m_Member;
    std::size_t m_Index = 0;
    bool m_Element = false;
};

// text, or its first characters followed by "..." when it is long, so that a
// message never echoes a huge value; a UTF-8 sequence is never cut.
std::string Shorten(std::string_view text);

// The offset of the first byte of text that is not part of well-formed UTF-8,
// or text.size() when it is all well-formed.
std::size_t FirstInvalidUtf8(std::string_view text);

}  // namespace tavlek::batchfile
