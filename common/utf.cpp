// UTF-8 <-> UTF-16. Malformed input never fails: an unpaired surrogate or an
// invalid UTF-8 byte becomes U+FFFD.
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tavlek/text.h"

namespace tavlek::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Writes cp at out and returns the end of what it wrote (1 to 4 bytes).
char* PutUtf8(char32_t cp, char* out) {
    if (cp < 0x80) {
        *out++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out++ = static_cast<char>(0xC0 | (cp >> 6));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (cp >> 12));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (cp >> 18));
        *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// Writes cp (at most U+10FFFF, no surrogate) at out and returns the end of
// what it wrote (1 or 2 code units).
char16_t* PutUtf16(char32_t cp, char16_t* out) {
    if (cp < 0x10000) {
        *out++ = static_cast<char16_t>(cp);
    } else {
        cp -= 0x10000;
        *out++ = static_cast<char16_t>(0xD800 + (cp >> 10));
        *out++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    }
    return out;
}

// Decodes one UTF-8 sequence at text[i]; returns its length, or 0 when the
// bytes there do not start a well-formed sequence.
std::size_t DecodeUtf8(std::string_view text, std::size_t i, char32_t& cp) {
    const auto b0 = static_cast<std::uint8_t>(text[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t length;
    char32_t min;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2, min = 0x80, cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3, min = 0x800, cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4, min = 0x10000, cp = b0 & 0x07;
    } else {
        return 0;
    }
    if (i + length > text.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const auto b = static_cast<std::uint8_t>(text[i + k]);
        if ((b & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return length;
}

}  // namespace

void AppendUtf16(char32_t cp, std::u16string& out) {
    char16_t units[2];
    out.append(units, static_cast<std::size_t>(PutUtf16(cp, units) - units));
}

void AppendUtf8(std::u16string_view text, std::string& out) {
    // A code unit takes at most 3 bytes (a surrogate pair 4 for its 2 units),
    // so the bytes go straight into room made once, cut to size at the end.
    const std::size_t start = out.size();
    out.resize(start + 3 * text.size());
    char* const begin = out.data() + start;
    char* end = begin;
    for (std::size_t i = 0; i < text.size(); ++i) {
#if defined(__SSE2__)
        // Runs of ASCII, the usual text, sixteen units at a time: packed to
        // bytes when no unit has a bit above the lowest seven.
        while (i + 16 <= text.size()) {
            const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&text[i]));
            const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&text[i + 8]));
            const __m128i above = _mm_and_si128(_mm_or_si128(low, high), _mm_set1_epi16(-0x80));
            if (_mm_movemask_epi8(_mm_cmpeq_epi16(above, _mm_setzero_si128())) != 0xFFFF) {
                break;
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(end), _mm_packus_epi16(low, high));
            end += 16;
            i += 16;
        }
#endif
        // Runs of ASCII, four units at a time.
        while (i + 4 <= text.size() && (text[i] | text[i + 1] | text[i + 2] | text[i + 3]) < 0x80) {
            end[0] = static_cast<char>(text[i]);
            end[1] = static_cast<char>(text[i + 1]);
            end[2] = static_cast<char>(text[i + 2]);
            end[3] = static_cast<char>(text[i + 3]);
            end += 4;
            i += 4;
        }
        if (i == text.size()) {
            break;
        }
        const char16_t c = text[i];
        if (c < 0x80) {
            *end++ = static_cast<char>(c);
        } else if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            end = PutUtf8(0x10000 + ((char32_t(c) - 0xD800) << 10) + (text[i + 1] - 0xDC00), end);
            ++i;
        } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
            end = PutUtf8(kReplacement, end);
        } else {
            end = PutUtf8(c, end);
        }
    }
    out.resize(start + static_cast<std::size_t>(end - begin));
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    AppendUtf8(text, out);
    return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
    // A byte gives at most one code unit (a four-byte sequence two for its
    // four bytes), so the units go straight into room made once, cut to size
    // at the end.
    std::u16string out(text.size(), u'\0');
    char16_t* const begin = out.data();
    char16_t* end = begin;
    for (std::size_t i = 0; i < text.size();) {
#if defined(__SSE2__)
        // Runs of ASCII, the usual text, sixteen bytes at a time: widened to
        // units when no byte has its top bit set.
        while (i + 16 <= text.size()) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&text[i]));
            if (_mm_movemask_epi8(bytes) != 0) {
                break;
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(end),
                             _mm_unpacklo_epi8(bytes, _mm_setzero_si128()));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(end + 8),
                             _mm_unpackhi_epi8(bytes, _mm_setzero_si128()));
            end += 16;
            i += 16;
        }
#endif
        if (i == text.size()) {
            break;
        }
        char32_t cp;
        const std::size_t length = DecodeUtf8(text, i, cp);
        if (length == 0) {
            *end++ = static_cast<char16_t>(kReplacement);
            ++i;
        } else {
            end = PutUtf16(cp, end);
            i += length;
        }
    }
    out.resize(static_cast<std::size_t>(end - begin));
    return out;
}

bool IsValidUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        const std::size_t length = DecodeUtf8(text, i, cp);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

}  // namespace tavlek::text
