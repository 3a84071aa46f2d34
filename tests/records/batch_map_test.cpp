// The batch map: insertion order, unique keys, lookup, missing lists and lines.
#include <gtest/gtest.h>

#include <vector>

#include "tavlek/error.h"
#include "tavlek/records.h"

namespace {

using namespace TavlekDBLink;

// Checks an ordered map from order objects to their line lists, keyed by the order's contents and
// not by its address. Order() and Lines() build fresh objects, so two calls of Order(1) give
// distinct pointers that still name one entry, and OrderNumbers() reads the entries back in
// sequence. Add refuses a key the map already holds, Find looks up without inserting, and Items
// makes an entry or its list where there is none, so that lines can be appended through the
// reference it returns.
std::shared_ptr<PelkoOrdre> Order(std::int32_t ordreNr, std::u16string ref = u"R") {
    auto ordre = std::make_shared<PelkoOrdre>();
    ordre->OrdreNr = ordreNr;
    ordre->KundeOrdreRef = std::move(ref);
    return ordre;
}

std::shared_ptr<PelkoItemList> Lines(std::size_t count) {
    auto lines = std::make_shared<PelkoItemList>();
    for (std::size_t i = 0; i < count; ++i) {
        lines->push_back(std::make_shared<PelkoItem>(PelkoItem::PT_VARE));
    }
    return lines;
}

// Reads through the order pointer unchecked, which holds because Add and Items throw on a null
// order.
std::vector<std::int32_t> OrderNumbers(const PelkoOrdreMap& map) {
    std::vector<std::int32_t> numbers;
    for (const PelkoOrdreMap::Entry& entry : map) {
        numbers.push_back(entry.Ordre->OrdreNr);
    }
    return numbers;
}

TEST(PelkoOrdreMap, EnumeratesInInsertionOrder) {
    PelkoOrdreMap map;
    EXPECT_TRUE(map.empty());
    // Neither ascending nor descending, with a negative number and zero, so a map that sorted its
    // keys would fail.
    for (const std::int32_t n : {30, 10, 20, -5, 1000000, 0}) {
        EXPECT_TRUE(map.Add(Order(n), Lines(1)));
    }
    EXPECT_EQ(OrderNumbers(map), (std::vector<std::int32_t>{30, 10, 20, -5, 1000000, 0}));
    EXPECT_EQ(map.size(), 6u);
}

TEST(PelkoOrdreMap, RefusesAnEqualOrderAndKeepsTheFirstEntry) {
    PelkoOrdreMap map;
    const auto first = Order(1);
    const auto lines = Lines(2);
    ASSERT_TRUE(map.Add(first, lines));
    ASSERT_TRUE(map.Add(Order(2), Lines(0)));

    const auto equal = Order(1);
    // The start date is no part of the key: with another date the order still counts as equal and
    // is refused.
    equal->StartDate = MakeDateTime(2001, 1, 1);
    EXPECT_FALSE(map.Add(equal, Lines(5)));
    EXPECT_FALSE(map.Add(first, Lines(5)));
    EXPECT_EQ(OrderNumbers(map), (std::vector<std::int32_t>{1, 2}));

    const PelkoOrdreMap::Entry* found = map.Find(*equal);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->Ordre, first);
    // Compares pointers: Add keeps the caller's list itself, and the refused lists of five lines
    // leave no trace.
    EXPECT_EQ(found->Items, lines);

    // Orders equal but for a text are different keys.
    EXPECT_TRUE(map.Add(Order(1, u"r"), Lines(0)));
    EXPECT_EQ(map.Find(*Order(3)), nullptr);
    EXPECT_EQ(map.size(), 3u);
}

TEST(PelkoOrdreMap, HoldsMissingListsAndMissingLines) {
    PelkoOrdreMap map;
    auto withHole = Lines(2);
    (*withHole)[1].reset();
    ASSERT_TRUE(map.Add(Order(1), nullptr));
    ASSERT_TRUE(map.Add(Order(2), withHole));
    // A null list stays null in the entry and is not turned into an empty one; only Items does
    // that.
    EXPECT_EQ(map.Find(*Order(1))->Items, nullptr);
    EXPECT_EQ(map.Find(*Order(2))->Items->at(1), nullptr);
}

TEST(PelkoOrdreMap, RefusesANullOrderOrReferenceWithoutChange) {
    PelkoOrdreMap map;
    ASSERT_TRUE(map.Add(Order(1), Lines(1)));
    EXPECT_THROW((void)map.Add(nullptr, Lines(1)), tavlek::NullReferenceError);
    auto noRef = Order(2);
    noRef->KundeOrdreRef.reset();
    EXPECT_THROW((void)map.Add(noRef, Lines(1)), tavlek::NullReferenceError);
    EXPECT_EQ(OrderNumbers(map), (std::vector<std::int32_t>{1}));
}

// A host that receives an order again adds its lines to the first one's entry.
TEST(PelkoOrdreMap, ItemsGivesTheEntrysListToAddTo) {
    PelkoOrdreMap map;
    const auto first = Order(1);
    PelkoItemList& made = map.Items(first);
    EXPECT_TRUE(made.empty());
    made.push_back(std::make_shared<PelkoItem>(PelkoItem::PT_TIME));
    // Growing the map between the two Items calls shows that the reference from the first stays
    // valid; the address check below depends on it.
    ASSERT_TRUE(map.Add(Order(2), Lines(0)));

    // An equal order finds the same entry, whose key stays the first order.
    PelkoItemList& again = map.Items(Order(1));
    EXPECT_EQ(&again, &made);
    again.push_back(std::make_shared<PelkoItem>(PelkoItem::PT_VARE));
    EXPECT_EQ(OrderNumbers(map), (std::vector<std::int32_t>{1, 2}));
    EXPECT_EQ(map.Find(*first)->Ordre, first);
    ASSERT_EQ(map.Find(*first)->Items->size(), 2u);
    EXPECT_EQ(map.Find(*first)->Items->at(1)->PostType, PelkoItem::PT_VARE);
}

TEST(PelkoOrdreMap, ItemsNeverChangesTheCallersOwnList) {
    PelkoOrdreMap map;
    const std::shared_ptr<const PelkoItemList> given = Lines(2);
    ASSERT_TRUE(map.Add(Order(1), given));
    ASSERT_TRUE(map.Add(Order(2), nullptr));

    // The entry still holds the caller's list, so Items first gives it a copy. The copy is
    // shallow: the third line goes into the copy alone, while the first two are the same PelkoItem
    // objects in both.
    map.Items(Order(1)).push_back(std::make_shared<PelkoItem>(PelkoItem::PT_TIME));
    EXPECT_EQ(given->size(), 2u);
    ASSERT_EQ(map.Find(*Order(1))->Items->size(), 3u);
    EXPECT_EQ(map.Find(*Order(1))->Items->at(0), given->at(0));
    // Items replaces the null list by an empty one and stores it in the entry, as the next check
    // sees.
    EXPECT_TRUE(map.Items(Order(2)).empty());
    EXPECT_NE(map.Find(*Order(2))->Items, nullptr);

    auto noRef = Order(3);
    noRef->KundeOrdreRef.reset();
    EXPECT_THROW(map.Items(noRef), tavlek::NullReferenceError);
    EXPECT_THROW(map.Items(nullptr), tavlek::NullReferenceError);
    EXPECT_EQ(map.size(), 2u);
}

TEST(PelkoOrdreMap, CopiesFillTheirOwnLists) {
    PelkoOrdreMap map;
    map.Items(Order(1)).push_back(std::make_shared<PelkoItem>(PelkoItem::PT_VARE));
    PelkoOrdreMap copy = map;
    copy.Items(Order(1)).push_back(std::make_shared<PelkoItem>(PelkoItem::PT_VARE));
    // Covers copy assignment after copy construction. The copy has two lines here; the next append
    // must make three in map and leave two in copy, which a list shared by both would not.
    map = copy;
    map.Items(Order(1)).push_back(std::make_shared<PelkoItem>(PelkoItem::PT_VARE));
    EXPECT_EQ(copy.Find(*Order(1))->Items->size(), 2u);
    EXPECT_EQ(map.Find(*Order(1))->Items->size(), 3u);
}

TEST(PelkoOrdreMap, ACopyKeepsItsIndex) {
    PelkoOrdreMap map;
    for (std::int32_t n = 0; n < 100; ++n) {
        ASSERT_TRUE(map.Add(Order(n), Lines(0)));
    }
    const PelkoOrdreMap copy = map;
    // Drops the original's entries, so a copied index that still referred to them would fail the
    // lookups below.
    map = PelkoOrdreMap{};
    EXPECT_EQ(copy.size(), 100u);
    ASSERT_NE(copy.Find(*Order(57)), nullptr);
    EXPECT_EQ(copy.Find(*Order(57))->Ordre->OrdreNr, 57);
    EXPECT_EQ(OrderNumbers(copy).front(), 0);
}

}  // namespace
