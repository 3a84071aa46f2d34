// Current record, set owners and members, and key positions, as the save
// relies on them and as the tools read a database back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <numeric>
#include <tuple>

#include "engine_fixture.h"
#include "pg/connection.h"

namespace tavlek::engine::testing {
namespace {

using Key = std::tuple<int16_t, int16_t, int16_t>;

class CurrencyTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        m_Task = OpenTask();
    }

    Key CurrentImportKey() {
        ImportRecord record{};
        EXPECT_EQ(d_recreadA(record.data(), m_Task, 0), S_OKAY);
        return {Int16At(record.data(), 0), Int16At(record.data(), 2), Int16At(record.data(), 4)};
    }

    // The members of the set under the current record made its owner, by first field.
    std::vector<int32_t> Members(int32_t set) {
        std::vector<int32_t> numbers;
        for (int32_t status = d_findfmA(set, m_Task, 0); status == S_OKAY;
             status = d_findnmA(set, m_Task, 0)) {
            // Room for the largest member type.
            Bytes<TavlekDBLink::pelkoordre> record{};
            EXPECT_EQ(d_recreadA(record.data(), m_Task, 0), S_OKAY);
            numbers.push_back(
                Int32At(record.data(),
                        set == PELKOORDRE_ITEMS ? offsetof(TavlekDBLink::pelkoitem, medarbnr) : 0));
        }
        return numbers;
    }

    // As the save stores each order: made, connected to the current import,
    // and made the owner of its lines and its customer.
    void StoreOrder(const OrdreRecord& order) {
        ASSERT_EQ(d_fillnewA(PELKOORDRE, order.data(), m_Task, 0), S_OKAY);
        ASSERT_EQ(d_connectA(PELKOIMPORT_ORDRER, m_Task, 0), S_OKAY);
        EXPECT_EQ(d_setorA(PELKOORDRE_ITEMS, m_Task, 0), S_OKAY);
        EXPECT_EQ(d_setorA(PELKOORDRE_KUNDE, m_Task, 0), S_OKAY);
    }

    // A record of type made and connected to set under the set's owner.
    void StoreMember(int32_t type, const unsigned char* record, int32_t set) {
        ASSERT_EQ(d_fillnewA(type, record, m_Task, 0), S_OKAY);
        ASSERT_EQ(d_connectA(set, m_Task, 0), S_OKAY);
    }

    TASK* m_Task = nullptr;
};

// The save's own sequence of calls, on the worked batch: imports (1,5,0),
// (1,5,1) and (1,6,0) exist; a new import (1,5) gets running number 2; order
// A with a customer and lines A1, A2; order B with line B1.
TEST_F(CurrencyTest, SaveSequenceBuildsTheBatchUnderTheNewImport) {
    CommitImport(m_Task, 1, 5, 0);
    CommitImport(m_Task, 1, 5, 1);
    CommitImport(m_Task, 1, 6, 0);

    ASSERT_EQ(d_trbeginA("PelkoOppdater", m_Task), S_OKAY);
    LOCK_REQUEST locks[] = {{PELKOIMPORT, 'w'}, {PELKOORDRE, 'w'}, {PELKOITEM, 'w'}};
    ASSERT_EQ(d_lockA(3, locks, m_Task, 0), S_OKAY);
    auto key = MakeKey(1, 6, 0);
    EXPECT_EQ(d_keyfindA(PELKOIMPORT_PELKOID, key.data(), m_Task, 0), S_OKAY);
    ASSERT_EQ(d_keyprevA(PELKOIMPORT_PELKOID, m_Task, 0), S_OKAY);
    EXPECT_EQ(CurrentImportKey(), Key(1, 5, 1));
    ImportRecord import = MakeImport(1, 5, 2);
    ASSERT_EQ(d_fillnewA(PELKOIMPORT, import.data(), m_Task, 0), S_OKAY);

    OrdreRecord a = MakeOrdre(100), b = MakeOrdre(200);
    Bytes<TavlekDBLink::pelkokunde> kunde{};
    kunde[0] = 42;
    ItemRecord a1 = MakeItem(1), a2 = MakeItem(2), b1 = MakeItem(3);

    EXPECT_EQ(d_setorA(PELKOIMPORT_ORDRER, m_Task, 0), S_OKAY);
    StoreOrder(a);
    StoreMember(PELKOKUNDE, kunde.data(), PELKOORDRE_KUNDE);
    for (const ItemRecord& line : {a1, a2}) {
        StoreMember(PELKOITEM, line.data(), PELKOORDRE_ITEMS);
    }
    // The current record is line A2: the set keeps the new import as owner.
    EXPECT_EQ(d_setorA(PELKOIMPORT_ORDRER, m_Task, 0), S_BADTYPE);
    StoreOrder(b);
    StoreMember(PELKOITEM, b1.data(), PELKOORDRE_ITEMS);
    ASSERT_EQ(d_trendA(m_Task), S_OKAY);

    // Read it back on another task.
    TASK* reader = OpenTask("r");
    std::swap(m_Task, reader);
    auto newKey = MakeKey(1, 5, 2);
    ASSERT_EQ(d_keyfindA(PELKOIMPORT_PELKOID, newKey.data(), m_Task, 0), S_OKAY);
    ASSERT_EQ(d_setorA(PELKOIMPORT_ORDRER, m_Task, 0), S_OKAY);
    EXPECT_EQ(Members(PELKOIMPORT_ORDRER), (std::vector<int32_t>{100, 200}));
    ASSERT_EQ(d_findfmA(PELKOIMPORT_ORDRER, m_Task, 0), S_OKAY);  // order A
    ASSERT_EQ(d_setorA(PELKOORDRE_ITEMS, m_Task, 0), S_OKAY);
    ASSERT_EQ(d_setorA(PELKOORDRE_KUNDE, m_Task, 0), S_OKAY);
    EXPECT_EQ(Members(PELKOORDRE_ITEMS), (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(Members(PELKOORDRE_KUNDE), (std::vector<int32_t>{42}));
    ASSERT_EQ(d_findnmA(PELKOIMPORT_ORDRER, m_Task, 0), S_OKAY);  // order B
    ASSERT_EQ(d_setorA(PELKOORDRE_ITEMS, m_Task, 0), S_OKAY);
    ASSERT_EQ(d_setorA(PELKOORDRE_KUNDE, m_Task, 0), S_OKAY);
    EXPECT_EQ(Members(PELKOORDRE_ITEMS), (std::vector<int32_t>{3}));
    EXPECT_EQ(Members(PELKOORDRE_KUNDE), (std::vector<int32_t>{}));
    // From line B1 up to its order and its import.
    ASSERT_EQ(d_findfmA(PELKOORDRE_ITEMS, m_Task, 0), S_OKAY);
    ASSERT_EQ(d_findownerA(PELKOORDRE_ITEMS, m_Task, 0), S_OKAY);
    OrdreRecord order{};
    ASSERT_EQ(d_recreadA(order.data(), m_Task, 0), S_OKAY);
    EXPECT_EQ(Int32At(order.data(), 0), 200);
    ASSERT_EQ(d_findownerA(PELKOIMPORT_ORDRER, m_Task, 0), S_OKAY);
    EXPECT_EQ(CurrentImportKey(), Key(1, 5, 2));
    EXPECT_EQ(Problems(m_Task), "");
}

// The running number's search under the write lock shows that no import
// lies between the entry below the value looked for and that value: a new
// import whose key lies there goes with the batch, and on a server the save
// waits twice (the lock with the search announced before it, the commit).
// Every other key is still checked at once.
TEST_F(CurrencyTest, ImportKeyInTheGapTheSearchShowedIsFreeAndOthersAreChecked) {
    CommitImport(m_Task, 1, 5, 0);
    CommitImport(m_Task, 1, 5, 1);
    CommitImport(m_Task, 1, 6, 0);
    const auto lockAndSearch = [this] {
        ASSERT_EQ(d_trbeginA("PelkoOppdater", m_Task), S_OKAY);
        auto next = MakeKey(1, 6, -32768);
        ASSERT_EQ(d_trkeyfindA(PELKOIMPORT_PELKOID, next.data(), m_Task, 0), S_OKAY);
        LOCK_REQUEST locks[] = {{PELKOIMPORT, 'w'}, {PELKOORDRE, 'w'}, {PELKOITEM, 'w'}};
        ASSERT_EQ(d_lockA(3, locks, m_Task, 0), S_OKAY);
        EXPECT_EQ(d_keyfindA(PELKOIMPORT_PELKOID, next.data(), m_Task, 0), S_NOTFOUND);
        ASSERT_EQ(d_keyprevA(PELKOIMPORT_PELKOID, m_Task, 0), S_OKAY);
    };

    const uint64_t before = pg::RoundTripsOfProcess();
    lockAndSearch();
    const ImportRecord fresh = MakeImport(1, 5, 2);
    ASSERT_EQ(d_fillnewA(PELKOIMPORT, fresh.data(), m_Task, 0), S_OKAY);
    const OrdreRecord order = MakeOrdre(100);
    EXPECT_EQ(d_setorA(PELKOIMPORT_ORDRER, m_Task, 0), S_OKAY);
    ASSERT_EQ(d_fillnewA(PELKOORDRE, order.data(), m_Task, 0), S_OKAY);
    ASSERT_EQ(d_connectA(PELKOIMPORT_ORDRER, m_Task, 0), S_OKAY);
    ASSERT_EQ(d_trendA(m_Task), S_OKAY);
    if (!m_Schema.empty()) {
        EXPECT_EQ(pg::RoundTripsOfProcess() - before, 2u);
    }

    // Once a record is made the gap is no longer known; a key at the entry
    // below the gap, or above the value looked for, is taken.
    lockAndSearch();
    const ImportRecord again = MakeImport(1, 5, 3);
    ASSERT_EQ(d_fillnewA(PELKOIMPORT, again.data(), m_Task, 0), S_OKAY);
    EXPECT_EQ(d_fillnewA(PELKOIMPORT, again.data(), m_Task, 0), S_DUPLICATE);
    ASSERT_EQ(d_trabortA(m_Task), S_OKAY);
    for (const ImportRecord& taken : {fresh, MakeImport(1, 6, 0)}) {
        lockAndSearch();
        EXPECT_EQ(d_fillnewA(PELKOIMPORT, taken.data(), m_Task, 0), S_DUPLICATE);
        ASSERT_EQ(d_trabortA(m_Task), S_OKAY);
    }

    auto key = MakeKey(1, 5, 2);
    ASSERT_EQ(d_keyfindA(PELKOIMPORT_PELKOID, key.data(), m_Task, 0), S_OKAY);
    ASSERT_EQ(d_setorA(PELKOIMPORT_ORDRER, m_Task, 0), S_OKAY);
    EXPECT_EQ(Members(PELKOIMPORT_ORDRER), (std::vector<int32_t>{100}));
    ASSERT_EQ(d_keynextA(PELKOIMPORT_PELKOID, m_Task, 0), S_OKAY);
    EXPECT_EQ(CurrentImportKey(), Key(1, 6, 0));
    EXPECT_EQ(Problems(m_Task), "");
}

// A search announced before the lock answers as a search of its own would:
// the same statuses, entries and current record, whether the search made
// is the one announced, another, or one after a write that the lock's
// answer cannot have seen. Only the one announced, with nothing written
// since the lock, costs no round trip of its own.
TEST_F(CurrencyTest, AnnouncedSearchAnswersAsASearchOfItsOwn) {
    CommitImport(m_Task, 1, 5, 0);
    CommitImport(m_Task, 1, 5, 1);
    CommitImport(m_Task, 1, 6, 0);
    struct Case {
        const char* name;
        KeyValue announced, searched;
        bool writeFirst;  // an import (1, 5, 2) made between the lock and the search
        int32_t found;
        Key current;  // after the search, the found import; else none
        Key below;
        uint64_t roundTrips;  // on a server, from the lock to the read below
    };
    const Case cases[] = {
        {"the one announced",
         MakeKey(1, 6, -32768),
         MakeKey(1, 6, -32768),
         false,
         S_NOTFOUND,
         {},
         {1, 5, 1},
         1},
        {"another",
         MakeKey(1, 9, -32768),
         MakeKey(1, 6, -32768),
         false,
         S_NOTFOUND,
         {},
         {1, 5, 1},
         2},
        {"a value stored",
         MakeKey(1, 5, 1),
         MakeKey(1, 5, 1),
         false,
         S_OKAY,
         {1, 5, 1},
         {1, 5, 0},
         1},
        {"after a write",
         MakeKey(1, 6, -32768),
         MakeKey(1, 6, -32768),
         true,
         S_NOTFOUND,
         {},
         {1, 5, 2},
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(d_trbeginA("PelkoOppdater", m_Task), S_OKAY);
        ASSERT_EQ(d_trkeyfindA(PELKOIMPORT_PELKOID, c.announced.data(), m_Task, 0), S_OKAY);
        const uint64_t before = pg::RoundTripsOfProcess();
        LOCK_REQUEST lock{PELKOIMPORT, 'w'};
        ASSERT_EQ(d_lockA(1, &lock, m_Task, 0), S_OKAY);
        if (c.writeFirst) {
            const ImportRecord made = MakeImport(1, 5, 2);
            ASSERT_EQ(d_fillnewA(PELKOIMPORT, made.data(), m_Task, 0), S_OKAY);
        }
        ASSERT_EQ(d_keyfindA(PELKOIMPORT_PELKOID, c.searched.data(), m_Task, 0), c.found);
        if (c.found == S_OKAY) {
            EXPECT_EQ(CurrentImportKey(), c.current);
        }
        ASSERT_EQ(d_keyprevA(PELKOIMPORT_PELKOID, m_Task, 0), S_OKAY);
        EXPECT_EQ(CurrentImportKey(), c.below);
        if (!m_Schema.empty()) {
            EXPECT_EQ(pg::RoundTripsOfProcess() - before, c.roundTrips);
        }
        ASSERT_EQ(d_trabortA(m_Task), S_OKAY);
    }
    EXPECT_EQ(Problems(m_Task), "");
}

TEST_F(CurrencyTest, AnnouncementIsRefusedWhereNoLockCanFollowIt) {
    auto key = MakeKey(1, 6, -32768);
    EXPECT_EQ(d_trkeyfindA(PELKOIMPORT_PELKOID, key.data(), m_Task, 0), S_NOTRANS);
    ASSERT_EQ(d_trbeginA("t", m_Task), S_OKAY);
    EXPECT_EQ(d_trkeyfindA(PELKOIMPORT_PELKOID, nullptr, m_Task, 0), S_BADARG);
    EXPECT_EQ(d_trkeyfindA(PELKOIMPORT, key.data(), m_Task, 0), S_INVALID);
    EXPECT_EQ(d_trkeyfindA(PELKOIMPORT_PELKOID, key.data(), m_Task, 1), S_DBNOTOPEN);
    LOCK_REQUEST lock{PELKOIMPORT, 'w'};
    ASSERT_EQ(d_lockA(1, &lock, m_Task, 0), S_OKAY);
    EXPECT_EQ(d_trkeyfindA(PELKOIMPORT_PELKOID, key.data(), m_Task, 0), S_TRACTIVE);
    ASSERT_EQ(d_trabortA(m_Task), S_OKAY);

    TASK* reader = OpenTask("r");
    ASSERT_EQ(d_trbeginA("t", reader), S_OKAY);
    EXPECT_EQ(d_trkeyfindA(PELKOIMPORT_PELKOID, key.data(), reader, 0), S_READONLY);
    ASSERT_EQ(d_trabortA(reader), S_OKAY);
}

TEST_F(CurrencyTest, FillNewMakesTheRecordCurrentAndLeavesEveryOwner) {
    ASSERT_EQ(d_trbeginA("t", m_Task), S_OKAY);
    ImportRecord import = MakeImport(1, 1, 0);
    ASSERT_EQ(d_fillnewA(PELKOIMPORT, import.data(), m_Task, 0), S_OKAY);
    ASSERT_EQ(d_setorA(PELKOIMPORT_ORDRER, m_Task, 0), S_OKAY);
    OrdreRecord order = MakeOrdre(7);
    ASSERT_EQ(d_fillnewA(PELKOORDRE, order.data(), m_Task, 0), S_OKAY);
    int32_t type = 0;
    ASSERT_EQ(d_crtypeA(&type, m_Task, 0), S_OKAY);
    EXPECT_EQ(type, PELKOORDRE);
    ASSERT_EQ(d_connectA(PELKOIMPORT_ORDRER, m_Task, 0), S_OKAY);
    // Connect left the current record: the order can own its lines at once.
    EXPECT_EQ(d_setorA(PELKOORDRE_ITEMS, m_Task, 0), S_OKAY);
    ASSERT_EQ(d_trendA(m_Task), S_OKAY);
}

TEST_F(CurrencyTest, SetOwnerFailsOnAWrongCurrentRecordAndKeepsTheOwner) {
    EXPECT_EQ(d_setorA(PELKOIMPORT_ORDRER, m_Task, 0), S_NOCR);
    ASSERT_EQ(d_trbeginA("t", m_Task), S_OKAY);
    ImportRecord first = MakeImport(1, 1, 0), second = MakeImport(1, 1, 1);
    ASSERT_EQ(d_fillnewA(PELKOIMPORT, first.data(), m_Task, 0), S_OKAY);
    ASSERT_EQ(d_setorA(PELKOIMPORT_ORDRER, m_Task, 0), S_OKAY);
    OrdreRecord order = MakeOrdre(1);
    ASSERT_EQ(d_fillnewA(PELKOORDRE, order.data(), m_Task, 0), S_OKAY);
    EXPECT_EQ(d_setorA(PELKOIMPORT_ORDRER, m_Task, 0), S_BADTYPE);
    ASSERT_EQ(d_connectA(PELKOIMPORT_ORDRER, m_Task, 0), S_OKAY);
    ASSERT_EQ(d_fillnewA(PELKOIMPORT, second.data(), m_Task, 0), S_OKAY);
    EXPECT_EQ(d_setorA(PELKOORDRE_ITEMS, m_Task, 0), S_BADTYPE);
    EXPECT_EQ(d_setorA(99999, m_Task, 0), S_INVALID);
    ASSERT_EQ(d_trendA(m_Task), S_OKAY);
    // The order hangs under the first import, the one that stayed owner.
    auto key = MakeKey(1, 1, 0);
    ASSERT_EQ(d_keyfindA(PELKOIMPORT_PELKOID, key.data(), m_Task, 0), S_OKAY);
    ASSERT_EQ(d_setorA(PELKOIMPORT_ORDRER, m_Task, 0), S_OKAY);
    EXPECT_EQ(Members(PELKOIMPORT_ORDRER), (std::vector<int32_t>{1}));
}

TEST_F(CurrencyTest, ConnectErrors) {
    OrdreRecord order = MakeOrdre(1);
    ImportRecord import = MakeImport(1, 1, 0);
    EXPECT_EQ(d_connectA(PELKOIMPORT_ORDRER, m_Task, 0), S_NOTRANS);
    ASSERT_EQ(d_trbeginA("t", m_Task), S_OKAY);
    EXPECT_EQ(d_connectA(PELKOIMPORT_ORDRER, m_Task, 0), S_NOCR);
    ASSERT_EQ(d_fillnewA(PELKOORDRE, order.data(), m_Task, 0), S_OKAY);
    EXPECT_EQ(d_connectA(PELKOIMPORT_ORDRER, m_Task, 0), S_NOCO);
    EXPECT_EQ(d_connectA(12345, m_Task, 0), S_INVALID);
    ASSERT_EQ(d_fillnewA(PELKOIMPORT, import.data(), m_Task, 0), S_OKAY);
    ASSERT_EQ(d_setorA(PELKOIMPORT_ORDRER, m_Task, 0), S_OKAY);
    EXPECT_EQ(d_connectA(PELKOIMPORT_ORDRER, m_Task, 0), S_BADTYPE);  // the owner itself
    ASSERT_EQ(d_fillnewA(PELKOORDRE, order.data(), m_Task, 0), S_OKAY);
    ASSERT_EQ(d_connectA(PELKOIMPORT_ORDRER, m_Task, 0), S_OKAY);
    EXPECT_EQ(d_connectA(PELKOIMPORT_ORDRER, m_Task, 0), S_ISCONNECTED);
    ASSERT_EQ(d_trendA(m_Task), S_OKAY);
    EXPECT_EQ(Problems(m_Task), "");
}

// Members keep their connect order under every owner, whichever owners the
// connects alternate between, whether owner and member are new in the
// transaction or stored before it.
TEST_F(CurrencyTest, MembersStayInConnectOrderAcrossOwnersAndTransactions) {
    std::map<int32_t, DB_ADDR> orders;
    auto createOrder = [&](int32_t number) {
        OrdreRecord order = MakeOrdre(number);
        ASSERT_EQ(d_fillnewA(PELKOORDRE, order.data(), m_Task, 0), S_OKAY);
        ASSERT_EQ(d_crgetA(&orders[number], m_Task, 0), S_OKAY);
    };
    // Creates line `line` and connects it under order `order` (0: none).
    auto addLine = [&](int32_t order, int32_t line) {
        if (order != 0) {
            ASSERT_EQ(d_crsetA(&orders[order], m_Task, 0), S_OKAY);
            ASSERT_EQ(d_setorA(PELKOORDRE_ITEMS, m_Task, 0), S_OKAY);
        }
        ItemRecord item = MakeItem(line);
        ASSERT_EQ(d_fillnewA(PELKOITEM, item.data(), m_Task, 0), S_OKAY);
        if (order != 0) {
            ASSERT_EQ(d_connectA(PELKOORDRE_ITEMS, m_Task, 0), S_OKAY);
        }
    };
    ASSERT_EQ(d_trbeginA("t", m_Task), S_OKAY);
    createOrder(1);
    createOrder(2);
    addLine(2, 21);
    addLine(1, 11);
    addLine(2, 22);
    addLine(1, 12);
    addLine(0, 99);  // stored without an owner
    DB_ADDR unconnected = 0;
    ASSERT_EQ(d_crgetA(&unconnected, m_Task, 0), S_OKAY);
    ASSERT_EQ(d_trendA(m_Task), S_OKAY);

    ASSERT_EQ(d_trbeginA("t", m_Task), S_OKAY);
    createOrder(3);
    addLine(3, 31);
    addLine(1, 13);
    addLine(3, 32);
    // A line stored before goes last under its new owner, once.
    ASSERT_EQ(d_crsetA(&orders[3], m_Task, 0), S_OKAY);
    ASSERT_EQ(d_setorA(PELKOORDRE_ITEMS, m_Task, 0), S_OKAY);
    ASSERT_EQ(d_crsetA(&unconnected, m_Task, 0), S_OKAY);
    ASSERT_EQ(d_connectA(PELKOORDRE_ITEMS, m_Task, 0), S_OKAY);
    EXPECT_EQ(d_connectA(PELKOORDRE_ITEMS, m_Task, 0), S_ISCONNECTED);
    ASSERT_EQ(d_findfmA(PELKOORDRE_ITEMS, m_Task, 0), S_OKAY);  // line 31, connected under 3
    EXPECT_EQ(d_connectA(PELKOORDRE_ITEMS, m_Task, 0), S_ISCONNECTED);
    addLine(1, 14);
    ASSERT_EQ(d_trendA(m_Task), S_OKAY);

    const std::map<int32_t, std::vector<int32_t>> expected = {
        {1, {11, 12, 13, 14}}, {2, {21, 22}}, {3, {31, 32, 99}}};
    for (const auto& [order, lines] : expected) {
        SCOPED_TRACE(order);
        ASSERT_EQ(d_crsetA(&orders[order], m_Task, 0), S_OKAY);
        ASSERT_EQ(d_setorA(PELKOORDRE_ITEMS, m_Task, 0), S_OKAY);
        EXPECT_EQ(Members(PELKOORDRE_ITEMS), lines);
    }
    EXPECT_EQ(Problems(m_Task), "");
}

TEST_F(CurrencyTest, KeysOrderAsSignedFieldsFirstFieldFirst) {
    const std::vector<Key> keys = {{0, 0, 0},     {-1, 5, 5},     {1, -32768, 0}, {-32768, 0, 0},
                                   {32767, 0, 0}, {1, 2, -3},     {1, 2, 3},      {1, -2, 3},
                                   {0, 0, -1},    {0, -1, 32767}, {-2, 300, 0},   {2, -300, 0}};
    for (const Key& k : keys) {
        CommitImport(m_Task, std::get<0>(k), std::get<1>(k), std::get<2>(k));
    }
    std::vector<Key> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    std::vector<Key> forward;
    for (int32_t s = d_keyfrstA(PELKOIMPORT_PELKOID, m_Task, 0); s == S_OKAY;
         s = d_keynextA(PELKOIMPORT_PELKOID, m_Task, 0)) {
        forward.push_back(CurrentImportKey());
    }
    EXPECT_EQ(forward, sorted);
    std::vector<Key> backward;
    for (int32_t s = d_keylastA(PELKOIMPORT_PELKOID, m_Task, 0); s == S_OKAY;
         s = d_keyprevA(PELKOIMPORT_PELKOID, m_Task, 0)) {
        backward.push_back(CurrentImportKey());
    }
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(backward, sorted);
}

TEST_F(CurrencyTest, KeyPrevAndNextAfterAMissingKeyFind) {
    for (const Key& k : std::vector<Key>{{1, 5, 0}, {1, 5, 1}, {1, 7, 0}, {3, -1, 0}}) {
        CommitImport(m_Task, std::get<0>(k), std::get<1>(k), std::get<2>(k));
    }
    const struct {
        Key searched;
        int32_t prevStatus;
        Key prev;
        int32_t nextStatus;
        Key next;
    } cases[] = {
        {{1, 6, 0}, S_OKAY, {1, 5, 1}, S_OKAY, {1, 7, 0}},            // in the middle
        {{1, 5, 2}, S_OKAY, {1, 5, 1}, S_OKAY, {1, 7, 0}},            // just above an entry
        {{-5, 0, 0}, S_NOTFOUND, {}, S_OKAY, {1, 5, 0}},              // below the lowest
        {{1, 5, -1}, S_NOTFOUND, {}, S_OKAY, {1, 5, 0}},              // just below the lowest
        {{3, 0, 0}, S_OKAY, {3, -1, 0}, S_NOTFOUND, {}},              // above the highest
        {{32767, 32767, 32767}, S_OKAY, {3, -1, 0}, S_NOTFOUND, {}},  // the largest value
    };
    for (const auto& c : cases) {
        auto key =
            MakeKey(std::get<0>(c.searched), std::get<1>(c.searched), std::get<2>(c.searched));
        SCOPED_TRACE(::testing::Message()
                     << std::get<0>(c.searched) << "," << std::get<1>(c.searched) << ","
                     << std::get<2>(c.searched));
        ASSERT_EQ(d_keyfindA(PELKOIMPORT_PELKOID, key.data(), m_Task, 0), S_NOTFOUND);
        ASSERT_EQ(d_keyprevA(PELKOIMPORT_PELKOID, m_Task, 0), c.prevStatus);
        if (c.prevStatus == S_OKAY) {
            EXPECT_EQ(CurrentImportKey(), c.prev);
        }
        ASSERT_EQ(d_keyfindA(PELKOIMPORT_PELKOID, key.data(), m_Task, 0), S_NOTFOUND);
        ASSERT_EQ(d_keynextA(PELKOIMPORT_PELKOID, m_Task, 0), c.nextStatus);
        if (c.nextStatus == S_OKAY) {
            EXPECT_EQ(CurrentImportKey(), c.next);
        }
    }
    // A found value: its own record is current, and prev steps past it.
    auto key = MakeKey(1, 5, 1);
    ASSERT_EQ(d_keyfindA(PELKOIMPORT_PELKOID, key.data(), m_Task, 0), S_OKAY);
    EXPECT_EQ(CurrentImportKey(), Key(1, 5, 1));
    ASSERT_EQ(d_keyprevA(PELKOIMPORT_PELKOID, m_Task, 0), S_OKAY);
    EXPECT_EQ(CurrentImportKey(), Key(1, 5, 0));
    EXPECT_EQ(d_keyfindA(151007, key.data(), m_Task, 0), S_INVALID);
}

TEST_F(CurrencyTest, KeyPrevOnAnEmptyKeyFindsNothing) {
    auto key = MakeKey(1, 6, 0);
    EXPECT_EQ(d_keyfindA(PELKOIMPORT_PELKOID, key.data(), m_Task, 0), S_NOTFOUND);
    EXPECT_EQ(d_keyprevA(PELKOIMPORT_PELKOID, m_Task, 0), S_NOTFOUND);
    EXPECT_EQ(d_recreadA(key.data(), m_Task, 0), S_NOCR);
}

TEST_F(CurrencyTest, RecordsWalkByTypeInStorageOrderAndComeBackByAddress) {
    ASSERT_EQ(d_trbeginA("t", m_Task), S_OKAY);
    for (int32_t n : {5, 3, 9}) {
        OrdreRecord order = MakeOrdre(n);
        ASSERT_EQ(d_fillnewA(PELKOORDRE, order.data(), m_Task, 0), S_OKAY);
        ImportRecord import = MakeImport(static_cast<int16_t>(n), 0, 0);
        ASSERT_EQ(d_fillnewA(PELKOIMPORT, import.data(), m_Task, 0), S_OKAY);
    }
    ASSERT_EQ(d_trendA(m_Task), S_OKAY);
    std::vector<int32_t> orders;
    DB_ADDR second = 0;
    for (int32_t s = d_recfrstA(PELKOORDRE, m_Task, 0); s == S_OKAY;
         s = d_recnextA(PELKOORDRE, m_Task, 0)) {
        OrdreRecord order{};
        ASSERT_EQ(d_recreadA(order.data(), m_Task, 0), S_OKAY);
        orders.push_back(Int32At(order.data(), 0));
        if (orders.size() == 2) {
            ASSERT_EQ(d_crgetA(&second, m_Task, 0), S_OKAY);
        }
    }
    EXPECT_EQ(orders, (std::vector<int32_t>{5, 3, 9}));
    ASSERT_EQ(d_crsetA(&second, m_Task, 0), S_OKAY);
    OrdreRecord order{};
    ASSERT_EQ(d_recreadA(order.data(), m_Task, 0), S_OKAY);
    EXPECT_EQ(Int32At(order.data(), 0), 3);
    DB_ADDR nowhere = second + 1000;
    EXPECT_EQ(d_crsetA(&nowhere, m_Task, 0), S_NOTFOUND);
    EXPECT_EQ(d_recfrstA(PELKOITEM, m_Task, 0), S_NOTFOUND);
    EXPECT_EQ(d_recfrstA(4711, m_Task, 0), S_INVALID);
}

// Walks longer than the rows a server brings in one round trip, inside one
// transaction, in which the walk itself adds a member and a record.
TEST_F(CurrencyTest, LongWalksSeeEveryRecordOnceInOrderAndTheTransactionsOwnWrites) {
    constexpr int kItems = 600;
    ASSERT_EQ(d_trbeginA("t", m_Task), S_OKAY);
    AddImportWithOrder(m_Task, MakeImport(1, 1, 0), 1);
    EXPECT_EQ(d_setorA(PELKOORDRE_ITEMS, m_Task, 0), S_OKAY);
    for (int i = 0; i < kItems; ++i) {
        const ItemRecord item = MakeItem(i);
        StoreMember(PELKOITEM, item.data(), PELKOORDRE_ITEMS);
    }
    ASSERT_EQ(d_trendA(m_Task), S_OKAY);

    std::vector<int32_t> expected(kItems);
    std::iota(expected.begin(), expected.end(), 0);
    const auto walkItems = [&] {
        std::vector<int32_t> seen;
        for (int32_t s = d_recfrstA(PELKOITEM, m_Task, 0); s == S_OKAY;
             s = d_recnextA(PELKOITEM, m_Task, 0)) {
            ItemRecord item{};
            EXPECT_EQ(d_recreadA(item.data(), m_Task, 0), S_OKAY);
            seen.push_back(Int32At(item.data(), offsetof(TavlekDBLink::pelkoitem, medarbnr)));
        }
        return seen;
    };
    const auto toOrder = [&] {
        ASSERT_EQ(d_recfrstA(PELKOORDRE, m_Task, 0), S_OKAY);
        ASSERT_EQ(d_setorA(PELKOORDRE_ITEMS, m_Task, 0), S_OKAY);
    };

    ASSERT_EQ(d_trbeginA("t", m_Task), S_OKAY);
    EXPECT_EQ(walkItems(), expected);
    toOrder();
    EXPECT_EQ(Members(PELKOORDRE_ITEMS), expected);
    // Near the end of each walk, where the rest may have come along already,
    // the transaction adds a line; each walk goes on from where it was and
    // meets the new line at its end.
    constexpr int kAt = kItems - 10;
    const auto addItemAt = [&](DB_ADDR at, int32_t medarbnr) {
        toOrder();
        const ItemRecord item = MakeItem(medarbnr);
        StoreMember(PELKOITEM, item.data(), PELKOORDRE_ITEMS);
        ASSERT_EQ(d_crsetA(&at, m_Task, 0), S_OKAY);
    };
    toOrder();
    ASSERT_EQ(d_findfmA(PELKOORDRE_ITEMS, m_Task, 0), S_OKAY);
    for (int i = 1; i < kAt; ++i) {
        ASSERT_EQ(d_findnmA(PELKOORDRE_ITEMS, m_Task, 0), S_OKAY);
    }
    DB_ADDR at = 0;
    ASSERT_EQ(d_crgetA(&at, m_Task, 0), S_OKAY);
    addItemAt(at, kItems);
    ASSERT_EQ(d_findownerA(PELKOORDRE_ITEMS, m_Task, 0), S_OKAY);  // the walk is at `at` again
    int rest = 0;
    for (int32_t s = d_findnmA(PELKOORDRE_ITEMS, m_Task, 0); s == S_OKAY;
         s = d_findnmA(PELKOORDRE_ITEMS, m_Task, 0)) {
        ++rest;
    }
    EXPECT_EQ(rest, kItems - kAt + 1);

    ASSERT_EQ(d_recfrstA(PELKOITEM, m_Task, 0), S_OKAY);
    for (int i = 1; i < kAt; ++i) {
        ASSERT_EQ(d_recnextA(PELKOITEM, m_Task, 0), S_OKAY);
    }
    ASSERT_EQ(d_crgetA(&at, m_Task, 0), S_OKAY);
    addItemAt(at, kItems + 1);
    rest = 0;
    for (int32_t s = d_recnextA(PELKOITEM, m_Task, 0); s == S_OKAY;
         s = d_recnextA(PELKOITEM, m_Task, 0)) {
        ++rest;
    }
    EXPECT_EQ(rest, kItems - kAt + 2);
    expected.push_back(kItems);
    expected.push_back(kItems + 1);
    EXPECT_EQ(walkItems(), expected);
    toOrder();
    EXPECT_EQ(Members(PELKOORDRE_ITEMS), expected);
    ASSERT_EQ(d_trabortA(m_Task), S_OKAY);
}

}  // namespace
}  // namespace tavlek::engine::testing
