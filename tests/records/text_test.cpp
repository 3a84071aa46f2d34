// The Windows-1252 codec and the UTF-8 conversions.
#include <gtest/gtest.h>

#include <array>

#include "tavlek/text.h"

namespace {

using namespace tavlek::text;

// Runs the codec over tables of texts and over whole ranges of code points, in both directions
// where a way back exists. Bytes 80-9F are the special block: 27 stand for characters elsewhere in
// Unicode and 5 are unassigned, while all other bytes equal their code points. The field tests add
// a fixed size, a terminating zero and zero fill to the same encoding. The UTF-8 tests check that
// malformed input turns into U+FFFD instead of failing.
struct Assigned {
    unsigned char byte;
    char16_t character;
};

// The 27 assigned characters of bytes 80-9F.
constexpr std::array<Assigned, 27> kAssigned = {{
    {0x80, u'€'}, {0x82, u'‚'}, {0x83, u'ƒ'}, {0x84, u'„'}, {0x85, u'…'}, {0x86, u'†'},
    {0x87, u'‡'}, {0x88, u'ˆ'}, {0x89, u'‰'}, {0x8A, u'Š'}, {0x8B, u'‹'}, {0x8C, u'Œ'},
    {0x8E, u'Ž'}, {0x91, u'‘'}, {0x92, u'’'}, {0x93, u'“'}, {0x94, u'”'}, {0x95, u'•'},
    {0x96, u'–'}, {0x97, u'—'}, {0x98, u'˜'}, {0x99, u'™'}, {0x9A, u'š'}, {0x9B, u'›'},
    {0x9C, u'œ'}, {0x9E, u'ž'}, {0x9F, u'Ÿ'},
}};
// Together with the 27 above these make up the 32 bytes of the block.
constexpr std::array<unsigned char, 5> kUnassigned = {0x81, 0x8D, 0x8F, 0x90, 0x9D};

// Builds a string from byte values. In a literal, \x80 followed by the digit 5 would be read as
// one longer escape.
std::string Bytes(std::initializer_list<unsigned char> bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TEST(Windows1252, AssignedHighBlockBothWays) {
    for (const Assigned& a : kAssigned) {
        SCOPED_TRACE(static_cast<int>(a.byte));
        // Where char is signed, byte 0x80 is negative, so it has to become unsigned before it is
        // compared.
        EXPECT_EQ(static_cast<unsigned char>(EncodeWindows1252(char32_t{a.character})), a.byte);
        EXPECT_EQ(DecodeWindows1252(std::string(1, static_cast<char>(a.byte))),
                  std::u16string(1, a.character));
    }
}

TEST(Windows1252, LatinRangesAreTheirOwnCodePoints) {
    // The range starts at 0: here NUL is an ordinary character that encodes and decodes to itself,
    // whereas the field functions stop at it.
    for (char32_t cp = 0; cp <= 0xFF; ++cp) {
        if (cp >= 0x80 && cp <= 0x9F) {
            continue;
        }
        EXPECT_EQ(static_cast<unsigned char>(EncodeWindows1252(cp)), cp);
        EXPECT_EQ(DecodeWindows1252(std::string(1, static_cast<char>(cp))),
                  std::u16string(1, static_cast<char16_t>(cp)));
    }
}

TEST(Windows1252, UnassignedBytesAreNeverProducedAndDecodeToC1Controls) {
    for (const unsigned char byte : kUnassigned) {
        EXPECT_EQ(DecodeWindows1252(std::string(1, static_cast<char>(byte))),
                  std::u16string(1, char16_t{byte}));
    }
    int unassigned = 0;
    for (int byte = 0; byte <= 0xFF; ++byte) {
        unassigned += IsUnassignedWindows1252(static_cast<unsigned char>(byte));
    }
    EXPECT_EQ(unassigned, 5);
    for (const unsigned char byte : kUnassigned) {
        EXPECT_TRUE(IsUnassignedWindows1252(byte)) << int{byte};
    }
    int assignedFound = 0;
    // Walks all of Unicode, surrogate values included, so the claim about unassigned bytes rests
    // on every possible input.
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        const char byte = EncodeWindows1252(cp);
        const auto b = static_cast<unsigned char>(byte);
        for (const unsigned char unassigned : kUnassigned) {
            ASSERT_NE(b, unassigned) << "code point " << static_cast<long>(cp);
        }
        if (byte != '?') {
            // Every byte the encoder produces decodes back to its character.
            ASSERT_EQ(DecodeWindows1252(std::string(1, byte)),
                      std::u16string(1, static_cast<char16_t>(cp)));
            assignedFound += b >= 0x80 && b <= 0x9F;
        } else {
            // A question mark may come out only for itself, for a code point above 0xFF or for one
            // in 80-9F. U+0081 gives one, while a Latin letter such as U+00E9 that did so would
            // fail here.
            ASSERT_TRUE(cp == U'?' || cp > 0xFF || (cp >= 0x80 && cp <= 0x9F));
        }
    }
    // Each byte counted here decoded back to the code point that produced it, so 27 hits are 27
    // different bytes.
    EXPECT_EQ(assignedFound, 27);
}

// The encoder makes '?' of what the code page lacks; the exact encoder
// refuses such a text instead, and gives the same bytes for every other.
TEST(Windows1252, CharactersOutsideTheCodePageBecomeOneQuestionMarkOrAreRefused) {
    struct Case {
        std::u16string text;
        std::string bytes;
        bool survives;
    };
    // A question mark already in the text survives, so the exact encoder cannot judge by looking
    // for '?' in the output. Surrogates are paired from left to right: in D83D D83D DE00 the first
    // unit stands alone and the other two form one character, which gives two question marks, not
    // three.
    const Case cases[] = {
        {u"", "", true},
        {u"Ål", Bytes({0xC5, 0x6C}), true},
        {u"?", "?", true},
        {u"ł", "?", false},
        {u"\u0081", "?", false},               // the C1 control of an unassigned byte
        {u"a\U0001F600b", "a?b", false},       // a surrogate pair is one character
        {u"a\xD800", "a?", false},             // unpaired high surrogate at the end
        {u"\xD800x", "?x", false},             // high surrogate not followed by a low one
        {u"\xDC00\xD800", "??", false},        // low before high: two unpaired
        {u"\xD83D\xD83D\xDE00", "??", false},  // unpaired high, then a pair
        {u"Œuvre €5", Bytes({0x8C, 'u', 'v', 'r', 'e', ' ', 0x80, '5'}), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EncodeWindows1252(c.text), c.bytes) << Utf16ToUtf8(c.text);
        const auto exact = EncodeWindows1252Exactly(c.text);
        EXPECT_EQ(exact.has_value(), c.survives) << Utf16ToUtf8(c.text);
        // An empty text yields an empty string, not an empty optional, so this branch runs for it
        // too.
        if (exact) {
            EXPECT_EQ(*exact, c.bytes) << Utf16ToUtf8(c.text);
        }
    }
}

TEST(Windows1252, FieldCutsAtSizeMinusOneAndAtNulAndZeroFills) {
    struct Case {
        std::u16string text;
        std::size_t size;
        std::string stored;
    };
    const Case cases[] = {
        {u"abcdef", 4, "abc"},
        {u"abc", 4, "abc"},
        {u"ab", 4, "ab"},
        {u"", 4, ""},
        {u"abc", 1, ""},
        {std::u16string(u"ab\0cd", 5), 8, "ab"},
        {u"\U0001F600\U0001F600xyz", 4, "??x"},
        {u"Ål", 3, Bytes({0xC5, 0x6C})},
        {u"ab€d😀e", 8, Bytes({0x61, 0x62, 0x80, 0x64, 0x3F, 0x65})},
        {std::u16string(u"a€\0b", 4), 6, Bytes({0x61, 0x80})},
        {u"abc€", 4, "abc"},
        // Longer than a run of eight units, which the encoder may take at once.
        {u"Rørklammer 12 mm", 20, "R\xF8rklammer 12 mm"},
        {u"abcdefgh€ijklmnop", 32, "abcdefgh\x80ijklmnop"},
        {u"abcd\u0085efghijkl", 32, "abcd?efghijkl"},
        {u"abcdefgĀhijklmno", 32, "abcdefg?hijklmno"},
        {std::u16string(u"abcdefg\0hijklmnop", 17), 32, "abcdefg"},
        {u"abcdefghijklmnop", 9, "abcdefgh"},
        {u"abcdefghijklmnop", 10, "abcdefghi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8(c.text));
        // The nonzero filler exposes any byte after the text that the encoder fails to overwrite.
        // The returned count covers the text only, not the zeros.
        std::string field(c.size, '\x55');
        EXPECT_EQ(EncodeWindows1252Field(c.text, field.data(), field.size()), c.stored.size());
        std::string expected = c.stored;
        expected.resize(c.size, '\0');
        EXPECT_EQ(field, expected);
    }
}

TEST(Windows1252, DecodeFieldReadsUpToNulOrTheWholeField) {
    const char withNul[6] = {'\xC5', 'l', '\0', 'x', 'y', '\0'};
    EXPECT_EQ(DecodeWindows1252Field(withNul, sizeof withNul), u"Ål");
    // No zero ends this field, so the size alone has to stop the reading.
    const char full[3] = {'a', '\x80', 'c'};
    EXPECT_EQ(DecodeWindows1252Field(full, sizeof full), u"a€c");
}

TEST(Utf, Utf16ToUtf8) {
    struct Case {
        std::u16string text;
        std::string utf8;
    };
    // An unpaired surrogate has no UTF-8 form and becomes EF BF BD, the encoding of U+FFFD; the
    // characters beside it are kept.
    const Case cases[] = {
        {u"", ""},
        {u"Ål", "\xC3\x85l"},
        {u"€", "\xE2\x82\xAC"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},
        {u"a\xD800", "a\xEF\xBF\xBD"},
        {u"\xDC00z", "\xEF\xBF\xBDz"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Utf16ToUtf8(c.text), c.utf8);
    }
    // AppendUtf8 adds to what the string already holds.
    std::string out = "x";
    AppendUtf8(u"€", out);
    EXPECT_EQ(out, "x\xE2\x82\xAC");
}

TEST(Utf, Utf8ToUtf16AndValidity) {
    struct Case {
        std::string utf8;
        std::u16string text;
        bool valid;
    };
    // Each byte of a malformed sequence gives its own U+FFFD: the cut-short E2 82 turns into two,
    // not one. The long rows put a non-ASCII or bad byte right after a run of sixteen, or a few
    // bytes past one, where the decoder has to leave its fast path at the correct position.
    const Case cases[] = {
        {"", u"", true},
        {"\xC3\x85l", u"Ål", true},
        {"\xF0\x9F\x98\x80", u"\U0001F600", true},
        {"\xC0\x80", u"\uFFFD\uFFFD", false},            // overlong NUL
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", false},  // an encoded surrogate
        {"\xE2\x82", u"\uFFFD\uFFFD", false},            // cut short
        {"a\xFFz", u"a\uFFFDz", false},
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", false},  // above U+10FFFF
        // Past runs of sixteen ASCII bytes and more, which are widened at once.
        {std::string(20, 'a') + "\xC3\x85" + std::string(17, 'b'),
         std::u16string(20, u'a') + u"Å" + std::u16string(17, u'b'), true},
        {std::string(16, 'x') + "\xFF", std::u16string(16, u'x') + u"\uFFFD", false},
        {std::string(32, 'y'), std::u16string(32, u'y'), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(Utf8ToUtf16(c.utf8), c.text);
        EXPECT_EQ(IsValidUtf8(c.utf8), c.valid);
    }
}

}  // namespace
