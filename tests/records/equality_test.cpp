// The equality rule and hash of orders.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <unordered_set>

#include "tavlek/error.h"
#include "tavlek/records.h"

namespace {

using namespace TavlekDBLink;

// Starts from one sample order, changes a copy and checks what EqualPelkoOrdre makes of the pair.
// Equality looks at three numbers and three texts, while the hash uses only the numbers and
// KundeOrdreRef, so orders that differ in the other two texts are unequal yet share a hash. Dates
// and the customer count in neither. The last test uses the one class both as hasher and as key
// comparison of an unordered_set.
PelkoOrdre Sample() {
    PelkoOrdre ordre;
    ordre.OrdreNr = 1001;
    ordre.MedarbNr = 7;
    ordre.Type = PelkoOrdre::TypeHenteordre;
    ordre.KundeOrdreRef = u"REF-1";
    ordre.KundeBestillingsNr = u"B1";
    ordre.KundeProsjektNr = u"P1";
    return ordre;
}

TEST(EqualPelkoOrdre, EachComparedFieldDecides) {
    struct Case {
        const char* what;
        std::function<void(PelkoOrdre&)> change;
        bool equal;
    };
    // Each row is applied to a fresh Sample, so a wrong result points at a single field. Texts are
    // compared exactly: another letter case or one trailing space is enough to make the orders
    // differ.
    const Case cases[] = {
        {"nothing", [](PelkoOrdre&) {}, true},
        {"OrdreNr", [](PelkoOrdre& o) { o.OrdreNr = 1002; }, false},
        {"MedarbNr", [](PelkoOrdre& o) { o.MedarbNr = 8; }, false},
        {"Type", [](PelkoOrdre& o) { o.Type = PelkoOrdre::TypeStandard; }, false},
        {"KundeOrdreRef case", [](PelkoOrdre& o) { o.KundeOrdreRef = u"ref-1"; }, false},
        {"KundeBestillingsNr", [](PelkoOrdre& o) { o.KundeBestillingsNr = u"B2"; }, false},
        {"KundeBestillingsNr null", [](PelkoOrdre& o) { o.KundeBestillingsNr.reset(); }, false},
        {"KundeProsjektNr", [](PelkoOrdre& o) { o.KundeProsjektNr = u"P1 "; }, false},
        {"KundeProsjektNr null", [](PelkoOrdre& o) { o.KundeProsjektNr.reset(); }, false},
        {"dates and customer",
         [](PelkoOrdre& o) {
             o.AutofaktDate = o.StartDate = o.EndDate = MakeDateTime(1999, 9, 9, 9, 9);
             o.Kunde = std::make_shared<PelkoKunde>();
         },
         true},
    };
    const EqualPelkoOrdre comparer;
    const PelkoOrdre a = Sample();
    for (const Case& c : cases) {
        PelkoOrdre b = Sample();
        c.change(b);
        EXPECT_EQ(comparer.Equals(a, b), c.equal) << c.what;
        // Equality has to hold in both directions, and the two-argument call operator has to agree
        // with Equals because containers use that form.
        EXPECT_EQ(comparer.Equals(b, a), c.equal) << c.what;
        EXPECT_EQ(comparer(a, b), c.equal) << c.what;
        // Only equal orders are required to share a hash; unequal ones may collide.
        if (c.equal) {
            EXPECT_EQ(comparer.GetHashCode(a), comparer.GetHashCode(b)) << c.what;
        }
    }
}

TEST(EqualPelkoOrdre, NullTextsEqualEachOtherAndNoString) {
    const EqualPelkoOrdre comparer;
    PelkoOrdre a = Sample();
    PelkoOrdre b = Sample();
    a.KundeOrdreRef.reset();
    b.KundeOrdreRef.reset();
    a.KundeBestillingsNr.reset();
    b.KundeBestillingsNr.reset();
    EXPECT_TRUE(comparer.Equals(a, b));
    b.KundeBestillingsNr = u"";
    EXPECT_FALSE(comparer.Equals(a, b));
    // The first text goes back to null before the other becomes empty, so each check sees exactly
    // one null against one empty string.
    b.KundeBestillingsNr.reset();
    b.KundeOrdreRef = u"";
    EXPECT_FALSE(comparer.Equals(a, b));
}

TEST(EqualPelkoOrdre, HashIsAWrappingSumOfTheNumbersAndTheReference) {
    const EqualPelkoOrdre comparer;
    PelkoOrdre zero = Sample();
    // With the three numbers at zero, the hash that remains is the part that does not depend on
    // them, so the test needs no knowledge of how the text is hashed.
    zero.OrdreNr = zero.MedarbNr = zero.Type = 0;
    const auto base = static_cast<std::uint32_t>(comparer.GetHashCode(zero));

    struct Case {
        std::int32_t ordreNr, medarbNr, type;
    };
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
    // The extremes force a wrap. Twice kMax plus 2 is 2 to the power of 32, so the sum returns to
    // base, and kMin twice with -1 gives base - 1. The expected value is added in unsigned
    // arithmetic because signed overflow is undefined.
    for (const Case c : {Case{1, 2, 3}, Case{kMax, kMax, 2}, Case{kMin, kMin, -1}, Case{kMax, 1, 0},
                         Case{-5, 0, 0}}) {
        PelkoOrdre ordre = zero;
        ordre.OrdreNr = c.ordreNr;
        ordre.MedarbNr = c.medarbNr;
        ordre.Type = c.type;
        const std::uint32_t expected = base + static_cast<std::uint32_t>(c.ordreNr) +
                                       static_cast<std::uint32_t>(c.medarbNr) +
                                       static_cast<std::uint32_t>(c.type);
        EXPECT_EQ(static_cast<std::uint32_t>(comparer.GetHashCode(ordre)), expected);
        // The hash must reach std::size_t as its unsigned 32-bit value: a hash of -1 becomes
        // 0xFFFFFFFF, not a number with all its upper bits set.
        EXPECT_EQ(comparer(ordre), std::size_t{expected});
    }

    // KundeBestillingsNr and KundeProsjektNr do not enter.
    PelkoOrdre other = zero;
    other.KundeBestillingsNr = u"anything";
    other.KundeProsjektNr.reset();
    EXPECT_EQ(comparer.GetHashCode(other), comparer.GetHashCode(zero));
}

TEST(EqualPelkoOrdre, HashOfANullReferenceFails) {
    PelkoOrdre ordre = Sample();
    ordre.KundeOrdreRef.reset();
    // Equals accepts a null reference but GetHashCode throws on it, so such an order can be
    // compared but not hashed.
    EXPECT_THROW(EqualPelkoOrdre{}.GetHashCode(ordre), tavlek::NullReferenceError);
    ordre.KundeOrdreRef = u"";
    EXPECT_NO_THROW(EqualPelkoOrdre{}.GetHashCode(ordre));
}

TEST(EqualPelkoOrdre, ServesAStandardUnorderedContainer) {
    std::unordered_set<PelkoOrdre, EqualPelkoOrdre, EqualPelkoOrdre> orders;
    EXPECT_TRUE(orders.insert(Sample()).second);
    PelkoOrdre later = Sample();
    later.StartDate = MakeDateTime(2030, 1, 1);
    // StartDate is not part of the key, so this order counts as a duplicate and the set keeps the
    // first one.
    EXPECT_FALSE(orders.insert(later).second);
    later.OrdreNr = 1;
    EXPECT_TRUE(orders.insert(later).second);
    EXPECT_EQ(orders.size(), 2u);
}

}  // namespace
