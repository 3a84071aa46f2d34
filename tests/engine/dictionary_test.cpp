// The engine's dictionary of ss against the schema it is built from, and
// against the definition that every database file made so far records: a
// change to either would make the engine refuse existing files.
#include <gtest/gtest.h>

#include "dictionary.h"
#include "tavlek/schema.h"

namespace {

using namespace TavlekDBLink;
using tavlek::engine::SsDictionary;

TEST(SsDictionary, HoldsTheSchemaAndTheDefinitionExistingFilesRecord) {
    const auto& ss = SsDictionary();
    EXPECT_EQ(ss.Problem(), "");
    EXPECT_EQ(ss.Definition(),
              "dictionary ss\n"
              "record 10000 size 2712\n"
              "record 10151 size 42\n"
              "record 10152 size 344\n"
              "record 10155 size 344\n"
              "record 10156 size 208\n"
              "set 20072 owner 10151 member 10155\n"
              "set 20073 owner 10155 member 10152\n"
              "set 20074 owner 10155 member 10156\n"
              "key 151006 record 10151 unique int16 at 0 2 4\n");

    ASSERT_EQ(ss.records.size(), kRecordTypes.size());
    for (const RecordDescription& record : kRecordTypes) {
        const int index = ss.RecordIndex(record.recordType);
        ASSERT_GE(index, 0) << record.name;
        EXPECT_EQ(ss.records[index].size, record.size) << record.name;
    }
    ASSERT_EQ(ss.sets.size(), kSets.size());
    for (const SetDescription& set : kSets) {
        const int index = ss.SetIndex(set.set);
        ASSERT_GE(index, 0) << set.name;
        EXPECT_EQ(ss.sets[index].owner, set.ownerType) << set.name;
        EXPECT_EQ(ss.sets[index].member, set.memberType) << set.name;
    }
    ASSERT_EQ(ss.keys.size(), kKeys.size());
    const auto& key = ss.keys[ss.KeyIndex(PELKOIMPORT_PELKOID)];
    EXPECT_EQ(key.record, PELKOIMPORT);
    EXPECT_TRUE(key.unique);
    ASSERT_EQ(key.offsets.size(), kKeys[0].fields.size());
    for (std::size_t i = 0; i < key.offsets.size(); ++i) {
        EXPECT_EQ(key.offsets[i], FindField(PELKOIMPORT, kKeys[0].fields[i])->offset);
    }
}

}  // namespace
