// The database's single-byte code page, Windows-1252, with '?' as default
// character.
//
// Bytes 00-7F and A0-FF are the code points of the same value. Bytes 80-9F
// hold 27 assigned characters and five unassigned bytes (81 8D 8F 90 9D); the
// encoder never produces an unassigned byte, the decoder maps each to the C1
// control of its own value so that nothing read back is lost.
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tavlek/text.h"

namespace tavlek::text {
namespace {

constexpr char kDefaultChar = '?';

// The characters of bytes 80-9F; 0 marks an unassigned byte.
constexpr std::array<char16_t, 32> kHighBlock = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,       // 88-8F
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,  // 98-9F
};

// Calls put(byte) for the Windows-1252 byte of each character of text, in
// order, while put returns true. A surrogate pair is one character; an
// unpaired surrogate is one character outside the code page.
template <typename Put>
void ForEachByte(std::u16string_view text, Put put) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        char byte;
        if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
            byte = static_cast<char>(c);  // its own code: most text, Norwegian letters too
        } else if (IsSurrogate(c)) {
            if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
                ++i;
            }
            byte = kDefaultChar;
        } else {
            byte = EncodeWindows1252(static_cast<char32_t>(c));
        }
        if (!put(byte)) {
            return;
        }
    }
}

}  // namespace

char EncodeWindows1252(char32_t codePoint) {
    if (codePoint < 0x80 || (codePoint >= 0xA0 && codePoint <= 0xFF)) {
        return static_cast<char>(codePoint);
    }
    if (codePoint >= 0x0152 && codePoint <= 0x2122) {
        for (std::size_t i = 0; i < kHighBlock.size(); ++i) {
            if (kHighBlock[i] == codePoint) {
                return static_cast<char>(0x80 + i);
            }
        }
    }
    return kDefaultChar;
}

std::string EncodeWindows1252(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    ForEachByte(text, [&out](char byte) {
        out.push_back(byte);
        return true;
    });
    return out;
}

std::optional<std::string> EncodeWindows1252Exactly(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char16_t c : text) {
        const char byte = IsSurrogate(c) ? kDefaultChar : EncodeWindows1252(char32_t{c});
        if (byte == kDefaultChar && c != kDefaultChar) {
            return std::nullopt;
        }
        out.push_back(byte);
    }
    return out;
}

bool IsUnassignedWindows1252(unsigned char byte) {
    return byte >= 0x80 && byte <= 0x9F && kHighBlock[byte - 0x80] == 0;
}

std::size_t EncodeWindows1252Field(std::u16string_view text, char* field, std::size_t size) {
    std::size_t stored = 0;
#if defined(__SSE2__)
    // Runs of characters that are their own code (00-7F, A0-FF) and not NUL,
    // the usual text, eight units at a time.
    while (stored + 8 <= text.size() && stored + 8 <= size - 1) {
        const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&text[stored]));
        const __m128i zero = _mm_setzero_si128();
        const __m128i bad = _mm_or_si128(
            _mm_or_si128(
                _mm_cmpeq_epi16(units, zero),
                _mm_cmpeq_epi16(_mm_and_si128(units, _mm_set1_epi16(0xE0)), _mm_set1_epi16(0x80))),
            _mm_xor_si128(_mm_cmpeq_epi16(_mm_and_si128(units, _mm_set1_epi16(-0x100)), zero),
                          _mm_set1_epi16(-1)));
        if (_mm_movemask_epi8(bad) != 0) {
            break;
        }
        _mm_storel_epi64(reinterpret_cast<__m128i*>(field + stored), _mm_packus_epi16(units, zero));
        stored += 8;
    }
#endif
    ForEachByte(text.substr(stored), [&](char byte) {
        if (byte == '\0' || stored == size - 1) {
            return false;
        }
        field[stored++] = byte;
        return true;
    });
    std::memset(field + stored, 0, size - stored);
    return stored;
}

std::u16string DecodeWindows1252(std::string_view bytes) {
    std::u16string out;
    out.resize(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        const char16_t high = (b >= 0x80 && b <= 0x9F) ? kHighBlock[b - 0x80] : 0;
        out[i] = high != 0 ? high : static_cast<char16_t>(b);
    }
    return out;
}

std::u16string DecodeWindows1252Field(const char* field, std::size_t size) {
    const void* nul = std::memchr(field, 0, size);
    const std::size_t length = nul ? static_cast<const char*>(nul) - field : size;
    return DecodeWindows1252(std::string_view(field, length));
}

}  // namespace tavlek::text
