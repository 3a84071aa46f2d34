// Text conversions shared by the whole library: UTF-8 <-> UTF-16 at the
// edges (files, JSON, terminals) and the single-byte database code page,
// Windows-1252 with '?' as default character.
//
// Thread-safe: pure functions without state.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavlek {

// The library's text value: nullable UTF-16. A null text differs from the empty one.
using Text = std::optional<std::u16string>;

namespace text {

// UTF-16 code units of a surrogate pair: high first, then low.
constexpr bool IsHighSurrogate(char16_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
constexpr bool IsLowSurrogate(char16_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}
constexpr bool IsSurrogate(char16_t c) {
    return c >= 0xD800 && c <= 0xDFFF;
}

// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD (EF BF BD).
std::string Utf16ToUtf8(std::u16string_view text);
// Appends the UTF-8 form of text to out (same rule), reusing out's capacity.
void AppendUtf8(std::u16string_view text, std::string& out);
// UTF-8 to UTF-16. A byte sequence that is not valid UTF-8 becomes U+FFFD per bad byte.
std::u16string Utf8ToUtf16(std::string_view text);
// Appends the UTF-16 form of one code point (at most U+10FFFF, no surrogate).
void AppendUtf16(char32_t codePoint, std::u16string& out);
// True when text is well-formed UTF-8.
bool IsValidUtf8(std::string_view text);

// The Windows-1252 byte of one code point, or '?' when the code page lacks it.
char EncodeWindows1252(char32_t codePoint);
// UTF-16 to Windows-1252: every character outside the code page, every surrogate
// pair and every unpaired surrogate becomes one '?'.
std::string EncodeWindows1252(std::u16string_view text);
// Whether text survives the code page: its Windows-1252 bytes when every
// character of it is in the code page (decoding them gives text back), none
// when one is not and would become '?'.
std::optional<std::string> EncodeWindows1252Exactly(std::u16string_view text);
// True for the five bytes that Windows-1252 leaves unassigned (81 8D 8F 90 9D).
bool IsUnassignedWindows1252(unsigned char byte);
// Fills a database text field of `size` bytes (size >= 1): the Windows-1252
// bytes of text up to the first NUL, at most size - 1 of them, then zero bytes
// to the end of the field. Returns the number of text bytes stored.
std::size_t EncodeWindows1252Field(std::u16string_view text, char* field, std::size_t size);
// Windows-1252 to UTF-16. The five unassigned bytes (81 8D 8F 90 9D) map to
// the C1 controls of the same value.
std::u16string DecodeWindows1252(std::string_view bytes);
// Reads a database text field: the bytes up to the first NUL (or the whole
// field), decoded from Windows-1252.
std::u16string DecodeWindows1252Field(const char* field, std::size_t size);

}  // namespace text
}  // namespace tavlek
