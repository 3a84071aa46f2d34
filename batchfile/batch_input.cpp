/*
 * Keeps a sliding window of a batch's bytes in one buffer and cuts whole JSON values out of it
 * without parsing them. Methods that look at a byte go through At or NextStop, which pull more
 * from the source on demand, so a read can move the buffer and stale any view into it. Indexes
 * count from the start of the buffer, while offsets count from the start of the batch; Release
 * shifts the first and leaves the second unchanged. Lines and columns are worked out only when a
 * message needs them.
 */
#include "batch_input.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace tavlek::batchfile {
namespace {

// ReadMore also keeps at least this much free room in the buffer before each read.
constexpr std::size_t kChunk = 64 * 1024;  // bytes asked of the source at a time
// Text let go of is dropped from the buffer once this much has gathered, so
// that moving what follows it costs little per byte.
constexpr std::size_t kReleaseAt = 4 * kChunk;

// kEnd is not white space, so SkipSpace stops at the end of the input.
bool IsSpace(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Where a number or literal ends.
bool EndsScalar(int c) {
    return c == BatchInput::kEnd || IsSpace(c) || c == ',' || c == ':' || c == '{' || c == '}' ||
           c == '[' || c == ']' || c == '"';
}

// The bytes at which the scan of a value stops, outside a string: where a
// bracket opens or closes, or a string begins.
constexpr auto kValueStops = [] {
    std::array<bool, 256> stops{};
    for (const unsigned char c : {'{', '}', '[', ']', '"'}) {
        stops[c] = true;
    }
    return stops;
}();

// And inside a string: where it ends, an escape, or a control character.
constexpr auto kStringStops = [] {
    std::array<bool, 256> stops{};
    for (int c = 0; c < 0x20; ++c) {
        stops[static_cast<std::size_t>(c)] = true;
    }
    stops['"'] = true;
    stops['\\'] = true;
    return stops;
}();

// Takes a byte as 0 to 255, not kEnd. A byte of a multi-byte UTF-8 character is shown by its
// number, such as byte 0xC3.
std::string Character(int c) {
    if (c >= 0x20 && c < 0x7F) {
        return std::string("'") + static_cast<char>(c) + "'";
    }
    char text[16];
    std::snprintf(text, sizeof text, "byte 0x%02X", static_cast<unsigned>(c));
    return text;
}

}  // namespace

BatchInput::BatchInput(const ReadSome& read, std::uint64_t maxBytes, const std::string& sourceName)
    : m_Read(read), m_MaxBytes(maxBytes), m_Source(sourceName) {}

bool BatchInput::ReadMore() {
    if (m_AtEnd) {
        return false;
    }
    // Every byte obtained so far, including those already released, so the limit applies to the
    // whole batch and not to the window.
    const std::uint64_t total = m_HeldFrom + m_HeldSize;
    if (m_Held.size() - m_HeldSize < kChunk) {
        // Grows by doubling, so that a source that gives a few bytes at a
        // time costs no more per byte than one that fills the room.
        m_Held.resize(std::max(2 * m_Held.size(), m_HeldSize + kChunk));
    }
    // One byte past the limit tells a batch of exactly the limit from a larger one.
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, m_MaxBytes + 1 - total));
    // With a limit of 100 and 100 bytes already read, this asks for 1 byte: getting none means the
    // batch just fits, getting one means it is too large.
    const std::size_t got = m_Read(m_Held.data() + m_HeldSize, want);
    m_HeldSize += got;
    // The end is remembered, so the source is not called again after it has returned 0.
    if (got == 0) {
        m_AtEnd = true;
        return false;
    }
    if (total + got > m_MaxBytes) {
        throw BadBatch::TooLarge(m_Source, m_MaxBytes);
    }
    return true;
}

int BatchInput::At(std::size_t index) {
    while (index >= m_HeldSize) {
        if (!ReadMore()) {
            return kEnd;
        }
    }
    // Without the unsigned cast, a byte 0xFF could come out as -1 and pass for kEnd.
    return static_cast<unsigned char>(m_Held[index]);
}

std::size_t BatchInput::NextStop(std::size_t index, const std::array<bool, 256>& stops) {
    for (;;) {
        // Fetched anew in each round, because ReadMore may have reallocated the buffer.
        const auto* const held = reinterpret_cast<const unsigned char*>(m_Held.data());
        while (index < m_HeldSize && !stops[held[index]]) {
            ++index;
        }
        if (index < m_HeldSize || !ReadMore()) {
            return index;
        }
    }
}

int BatchInput::Peek() {
    return At(m_Cursor);
}

void BatchInput::SkipSpace() {
    while (IsSpace(At(m_Cursor))) {
        ++m_Cursor;
    }
}

// For "a\"b" the scan stops at the backslash at 2, steps over the quote at 3, and finds the
// closing quote at 5, giving 6. What follows a backslash is not checked here.
std::size_t BatchInput::StringEnd(std::size_t index, const JsonPath& path) {
    for (++index;; ++index) {
        index = NextStop(index, kStringStops);
        const int c = At(index);
        if (c == '"') {
            return index + 1;
        }
        if (c == '\\') {
            ++index;
            if (At(index) == kEnd) {
                break;
            }
        } else if (c == kEnd) {
            // kEnd is -1 and so also below 0x20; it has to be tested before the control
            // characters.
            break;
        } else if (c < 0x20) {
            char problem[80];
            std::snprintf(problem, sizeof problem,
                          "invalid JSON: control character U+%04X in a string must be escaped",
                          static_cast<unsigned>(c));
            Fail(m_HeldFrom + index, path, problem);
        }
    }
    Fail(m_HeldFrom + index, path, "invalid JSON: unexpected end of input inside a string");
}

std::string_view BatchInput::TakeValue(const JsonPath& path) {
    const std::size_t begin = m_Cursor;
    std::size_t index = begin;
    const int first = At(index);
    if (first == '{' || first == '[') {
        // For {"a":[1]} it grows to {[ and empties again at the last brace, which ends the value.
        std::string open;  // the brackets not yet closed
        do {
            index = NextStop(index, kValueStops);
            const int c = At(index);
            if (c == '"') {
                index = StringEnd(index, path);
                // StringEnd is already past the closing quote, so the increment below is skipped.
                // The loop goes on, since a string here lies inside an open bracket.
                continue;
            }
            if (c == '{' || c == '[') {
                open.push_back(static_cast<char>(c));
            } else if (c == '}' || c == ']') {
                // back() has something to give: the first round pushes the opening bracket, and
                // the loop ends once the stack is empty.
                if (open.back() != (c == '}' ? '{' : '[')) {
                    Fail(m_HeldFrom + index, path, "invalid JSON: unexpected " + Character(c));
                }
                open.pop_back();
            } else if (c == kEnd) {
                Fail(m_HeldFrom + index, path, "invalid JSON: unexpected end of input");
            }
            ++index;
        } while (!open.empty());
    } else if (first == '"') {
        index = StringEnd(index, path);
    } else {
        while (!EndsScalar(At(index))) {
            ++index;
        }
        // Nothing was consumed, as at a comma, a closing bracket or the end of the input.
        if (index == begin) {
            FailExpected("a value", path);
        }
    }
    // Moved only on success. The view is made last, from the buffer's current address, because the
    // scan may have reallocated it.
    m_Cursor = index;
    return std::string_view(m_Held.data() + begin, index - begin);
}

char BatchInput::TakeOneOf(std::string_view choices, const JsonPath& path) {
    const int c = Peek();
    // kEnd is ruled out first, since narrowed to char it would look like byte 0xFF.
    if (c != kEnd && choices.find(static_cast<char>(c)) != std::string_view::npos) {
        Skip();
        return static_cast<char>(c);
    }
    std::string expected;
    for (const char choice : choices) {
        expected +=
            (expected.empty() ? "" : " or ") + Character(static_cast<unsigned char>(choice));
    }
    FailExpected(expected, path);
}

void BatchInput::FailExpected(const std::string& expected, const JsonPath& path) {
    const int c = Peek();
    Fail(Offset(), path,
         "invalid JSON: expected " + expected + ", found " +
             (c == kEnd ? std::string("the end of the input") : Character(c)));
}

void BatchInput::Release() {
    if (m_Cursor < kReleaseAt) {
        return;
    }
    // Must come before the move, which overwrites the bytes whose lines and columns are counted
    // here.
    m_HeldPosition = Advance(m_HeldPosition, std::string_view(m_Held.data(), m_Cursor));
    std::memmove(m_Held.data(), m_Held.data() + m_Cursor, m_HeldSize - m_Cursor);
    m_HeldSize -= m_Cursor;
    // Offset() stays the same: cursor 300000 at offset 0 becomes cursor 0 at offset 300000.
    m_HeldFrom += m_Cursor;
    m_Cursor = 0;
}

void BatchInput::SkipByteOrderMark() {
    constexpr std::string_view kMark = "\xEF\xBB\xBF";
    if (m_HeldFrom != 0 || m_Cursor != 0) {
        return;  // only at the very start
    }
    // On a mismatch nothing has been dropped, so the bytes looked at are still there to be read as
    // text.
    for (std::size_t i = 0; i < kMark.size(); ++i) {
        if (At(i) != static_cast<unsigned char>(kMark[i])) {
            return;
        }
    }
    // Let go of as if read, with the place of the byte after it still 1:1.
    std::memmove(m_Held.data(), m_Held.data() + kMark.size(), m_HeldSize - kMark.size());
    m_HeldSize -= kMark.size();
    m_HeldFrom += kMark.size();
}

JsonPosition BatchInput::PositionOf(std::uint64_t offset) const {
    // Clamped to the window, whose end is allowed so that the end of the input has a place too.
    const std::uint64_t held = std::min(std::max(offset, m_HeldFrom), m_HeldFrom + m_HeldSize);
    // A remembered place helps only if it is still held and not after the one asked for. From
    // 1000, offset 1500 costs 500 bytes of counting; offset 900 is counted from the window's
    // start.
    const bool onFromCounted = m_CountedOffset >= m_HeldFrom && m_CountedOffset <= held;
    const std::uint64_t from = onFromCounted ? m_CountedOffset : m_HeldFrom;
    const std::string_view between(m_Held.data() + (from - m_HeldFrom),
                                   static_cast<std::size_t>(held - from));
    m_CountedPosition = Advance(onFromCounted ? m_CountedPosition : m_HeldPosition, between);
    m_CountedOffset = held;
    return m_CountedPosition;
}

std::string BatchInput::Place(std::uint64_t offset) const {
    const JsonPosition at = PositionOf(offset);
    return m_Source + ":" + std::to_string(at.line) + ":" + std::to_string(at.column) + ": ";
}

void BatchInput::Fail(std::uint64_t offset, const JsonPath& path,
                      const std::string& problem) const {
    const std::string where = path.ToString();
    const JsonPosition at = PositionOf(offset);
    throw BadBatch(Place(offset) + (where.empty() ? "" : where + ": ") + problem, at.line,
                   at.column, where);
}

void BatchInput::Warn(std::uint64_t offset, const std::string& path, const std::string& problem) {
    m_Warnings.push_back(Place(offset) + "warning: " + path + ": " + problem);
}

}  // namespace tavlek::batchfile
