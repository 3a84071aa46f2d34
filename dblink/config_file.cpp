/*
 * Reads a small text file whole, decodes it to UTF-16 by its byte order mark and cuts it into
 * lines, which EqualsUpperCased can compare without regard to case. Splitting comes after
 * decoding, so that a line break is found as a code unit and not as a byte inside a wider one. A
 * file that cannot be opened or read raises FileError, while malformed text becomes U+FFFD and
 * goes on.
 */
#include "config_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "file_descriptor.h"
#include "regular_file.h"
#include "tavlek/error.h"
#include "tavlek/text.h"

namespace TavlekDBLink {
namespace {

// SS.CFG holds a few short lines; a file larger than this is not one, and a
// link to an endless device must not eat the memory.
constexpr std::size_t kLongestFile = 64 * 1024;

std::string ReadWholeFile(const std::filesystem::path& path) {
    // Without O_NONBLOCK, opening a FIFO would wait for a writer for ever.
    const tavlek::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) {
        throw tavlek::FileError("cannot open", path, errno);
    }
    tavlek::RequireRegularFile(file, "cannot open", path);
    std::string bytes;
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(file.get(), chunk, sizeof chunk);
        if (got < 0) {
            // A signal came before any data was read; nothing is lost by asking again.
            if (errno == EINTR) {
                continue;
            }
            throw tavlek::FileError("cannot read", path, errno);
        }
        if (got == 0) {
            return bytes;
        }
        bytes.append(chunk, static_cast<std::size_t>(got));
        // Checked after each chunk, so bytes never outgrows the limit by more than one chunk; a
        // file of exactly 65536 bytes still passes.
        if (bytes.size() > kLongestFile) {
            throw tavlek::FileError("cannot read", path,
                                    "larger than " + std::to_string(kLongestFile) + " bytes");
        }
    }
}

// Code units of unitSize bytes in the given byte order; a cut unit at the end
// becomes U+FFFD.
template <typename Append>
void ForEachUnit(std::string_view bytes, std::size_t unitSize, bool bigEndian, Append append) {
    std::size_t i = 0;
    for (; i + unitSize <= bytes.size(); i += unitSize) {
        std::uint32_t unit = 0;
        for (std::size_t b = 0; b < unitSize; ++b) {
            // Takes the most significant byte first in either order: 41 00 is read as index 1,
            // then 0 when little-endian, giving 0x0041, and as 0x4100 when big-endian.
            const auto byte =
                static_cast<unsigned char>(bytes[i + (bigEndian ? b : unitSize - 1 - b)]);
            unit = unit << 8 | byte;
        }
        append(unit);
    }
    if (i < bytes.size()) {
        append(0xFFFD);
    }
}

std::u16string Utf16ToText(std::string_view bytes, bool bigEndian) {
    std::u16string text;
    // The extra one is room for the U+FFFD of a cut unit: 5 bytes give two units and the
    // replacement.
    text.reserve(bytes.size() / 2 + 1);
    ForEachUnit(bytes, 2, bigEndian,
                [&](std::uint32_t unit) { text.push_back(static_cast<char16_t>(unit)); });
    return text;
}

// A code point that is a surrogate or beyond U+10FFFF becomes U+FFFD.
std::u16string Utf32ToText(std::string_view bytes, bool bigEndian) {
    std::u16string text;
    text.reserve(bytes.size() / 4 + 1);
    ForEachUnit(bytes, 4, bigEndian, [&](std::uint32_t codePoint) {
        if (codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
            codePoint = 0xFFFD;
        }
        tavlek::text::AppendUtf16(codePoint, text);
    });
    return text;
}

std::u16string DecodeText(std::string_view bytes) {
    using namespace std::string_view_literals;
    // The sv suffix matters for the marks below that hold NULs: as a plain C string, FF FE 00 00
    // would end after FF FE and also match UTF-16.
    if (bytes.starts_with("\xEF\xBB\xBF"sv)) {
        return tavlek::text::Utf8ToUtf16(bytes.substr(3));
    }
    // Before UTF-16 LE, whose mark begins the same way.
    if (bytes.starts_with("\xFF\xFE\0\0"sv)) {
        return Utf32ToText(bytes.substr(4), false);
    }
    if (bytes.starts_with("\0\0\xFE\xFF"sv)) {
        return Utf32ToText(bytes.substr(4), true);
    }
    if (bytes.starts_with("\xFF\xFE"sv)) {
        return Utf16ToText(bytes.substr(2), false);
    }
    if (bytes.starts_with("\xFE\xFF"sv)) {
        return Utf16ToText(bytes.substr(2), true);
    }
    // No mark: taken as UTF-8, which covers plain ASCII too.
    return tavlek::text::Utf8ToUtf16(bytes);
}

// Besides a to z, the two characters handled here are the ones outside ASCII whose capital is an
// ASCII letter.
char16_t UpperCased(char16_t c) {
    if (c >= u'a' && c <= u'z') {
        return static_cast<char16_t>(c - u'a' + u'A');
    }
    if (c == u'\u0131') {  // dotless i
        return u'I';
    }
    if (c == u'\u017F') {  // long s
        return u'S';
    }
    return c;
}

}  // namespace

// CR, LF and CR LF each end one line. Empty lines are kept, but a break at the very end adds none:
// "a\r\n\r\nb\n" gives "a", "" and "b", and an empty file gives no lines.
std::vector<std::u16string> ReadTextLines(const std::filesystem::path& path) {
    const std::u16string text = DecodeText(ReadWholeFile(path));
    std::vector<std::u16string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find_first_of(u"\r\n", start);
        if (end == std::u16string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
        if (text[end] == u'\r' && start < text.size() && text[start] == u'\n') {
            ++start;
        }
    }
    return lines;
}

// upper must be ASCII already in capitals, since only text is converted; a small letter in upper
// would never match. Comparing sizes first works because UpperCased maps one unit to one unit.
bool EqualsUpperCased(std::u16string_view text, std::string_view upper) {
    if (text.size() != upper.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (UpperCased(text[i]) != static_cast<char16_t>(upper[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace TavlekDBLink
