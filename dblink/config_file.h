// Reading the database directory's configuration file as text lines.
//
// Thread-safe: no state.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace TavlekDBLink {

// The lines of a text file: UTF-8 unless a byte-order mark names UTF-8,
// UTF-16 LE or BE, or UTF-32 LE or BE (the mark is not part of the first
// line; FF FE 00 00 is UTF-32 LE). A line ends at CR, LF or CR LF; the last
// line needs no line end, and an empty file has no lines. Bytes that are not
// valid in the encoding become U+FFFD. Raises tavlek::FileError naming the
// path when the file cannot be opened or read, is not a regular file (a FIFO,
// a device, a directory) or is larger than 64 KiB.
std::vector<std::u16string> ReadTextLines(const std::filesystem::path& path);

// True when text, upper-cased without regard to the locale, equals upper (which
// holds only the ASCII capitals A-Z). Every character whose simple upper-case
// form is such a capital counts, so the dotless i and the long s match I and S.
bool EqualsUpperCased(std::u16string_view text, std::string_view upper);

}  // namespace TavlekDBLink
