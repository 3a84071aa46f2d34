// The batch map: insertion order, unique keys, lookup, missing lists and lines.
#include <gtest/gtest.h>

#include <vector>

#include "tavlek/error.h"
#include "tavlek/records.h"

namespace {

using namespace TavlekDBLink;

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
    equal->StartDate = MakeDateTime(2001, 1, 1);
    EXPECT_FALSE(map.Add(equal, Lines(5)));
    EXPECT_FALSE(map.Add(first, Lines(5)));
    EXPECT_EQ(OrderNumbers(map), (std::vector<std::int32_t>{1, 2}));

    const PelkoOrdreMap::Entry* found = map.Find(*equal);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->Ordre, first);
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
    EXPECT_EQ(map.Find(*Order(1))->Items, nullptr);
    EXPECT_EQ(map.Find(*Order(2))->Items->at(1), nullptr);
}

TEST(PelkoOrdreMap, RefusesANullOrderOrReferenceWithoutChange) {
    PelkoOrdreMap map;
    ASSERT_TRUE(map.Add(Order(1), Lines(1)));
    EXPECT_THROW(map.Add(nullptr, Lines(1)), tavlek::NullReferenceError);
    auto noRef = Order(2);
    noRef->KundeOrdreRef.reset();
    EXPECT_THROW(map.Add(noRef, Lines(1)), tavlek::NullReferenceError);
    EXPECT_EQ(OrderNumbers(map), (std::vector<std::int32_t>{1}));
}

TEST(PelkoOrdreMap, ACopyKeepsItsIndex) {
    PelkoOrdreMap map;
    for (std::int32_t n = 0; n < 100; ++n) {
        ASSERT_TRUE(map.Add(Order(n), Lines(0)));
    }
    const PelkoOrdreMap copy = map;
    map = PelkoOrdreMap{};
    EXPECT_EQ(copy.size(), 100u);
    ASSERT_NE(copy.Find(*Order(57)), nullptr);
    EXPECT_EQ(copy.Find(*Order(57))->Ordre->OrdreNr, 57);
    EXPECT_EQ(OrderNumbers(copy).front(), 0);
}

}  // namespace
