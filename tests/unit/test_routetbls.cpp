/*
 * Exercises a per-VPC collection of route tables with its subnet associations, and the
 * insertion-ordered map template from the same library. The collection tests put ids and shared
 * table objects in through setters and read them back through getters, so what they fix is lookup,
 * fallback and replacement behaviour in memory, with no EC2 client involved. The map test repeats
 * one sequence of inserts, overwrites, lookups and a clear at several sizes, and compares the
 * result with a plain vector filled alongside.
 */
#include <gtest/gtest.h>

#include "lib/rtbl_az_affinity/ordered_map.hpp"
#include "lib/rtbl_az_affinity/routetbls.hpp"

using gatewarden::Json;
using gatewarden::lib::rtbl_az_affinity::RouteTbl;
using gatewarden::lib::rtbl_az_affinity::RouteTbls;

namespace {

// Two calls with one id give two distinct objects, so a test can tell by pointer which of them the
// collection holds.
std::shared_ptr<RouteTbl> table(const std::string& id) {
    return std::make_shared<RouteTbl>(id, Json::array(), false);
}

TEST(RouteTbls, NewCollectionIsEmpty) {
    const RouteTbls tables("vpc-1");
    EXPECT_EQ(tables.vpcId, "vpc-1");
    EXPECT_TRUE(tables.rTables.empty());
    EXPECT_TRUE(tables.association.empty());
    EXPECT_FALSE(tables.getMainRouteTbl().has_value());
    EXPECT_TRUE(tables.getTgwId().is_null());
    EXPECT_EQ(tables.getTgwList(), Json::array());
    EXPECT_EQ(tables.getFilterCidrs(), Json::array());
    EXPECT_EQ(tables.getExpectedCidrs(), Json::array());
    EXPECT_FALSE(tables.getRtbIdFromAssociation("subnet-1").has_value());
}

TEST(RouteTbls, ExplicitAssociationWinsOverTheMainTable) {
    RouteTbls tables("vpc-1");
    tables.setMainRouteTbl("rtb-main");
    tables.addSubnetRtbAssociation("subnet-1", "rtb-1");
    tables.addSubnetRtbAssociation("subnet-m", "rtb-main");
    EXPECT_EQ(tables.getRtbIdFromAssociation("subnet-1"), "rtb-1");
    // subnet-2 has no association and falls back to the main table. The fallback is worked out at
    // lookup: after the main table changes, subnet-2 follows it, while subnet-m stays on the id it
    // was given explicitly.
    EXPECT_EQ(tables.getRtbIdFromAssociation("subnet-2"), "rtb-main");

    tables.setMainRouteTbl("rtb-main2");
    EXPECT_EQ(tables.getRtbIdFromAssociation("subnet-1"), "rtb-1");
    EXPECT_EQ(tables.getRtbIdFromAssociation("subnet-m"), "rtb-main");
    EXPECT_EQ(tables.getRtbIdFromAssociation("subnet-2"), "rtb-main2");

    tables.addSubnetRtbAssociation("subnet-1", "rtb-2");
    EXPECT_EQ(tables.getRtbIdFromAssociation("subnet-1"), "rtb-2");
}

TEST(RouteTbls, TablesKeepFirstAdditionOrderAndIdentity) {
    RouteTbls tables("vpc-1");
    auto a = table("rtb-a");
    auto b = table("rtb-b");
    auto a2 = table("rtb-a");
    tables.add(a);
    tables.add(b);
    tables.add(a2);
    EXPECT_EQ(tables.rTables.keys(), (std::vector<std::string>{"rtb-a", "rtb-b"}));
    // Shared pointers compare by address: the second rtb-a object has replaced the first, though
    // the key kept its place before rtb-b.
    EXPECT_EQ(tables.get("rtb-a"), a2);
    EXPECT_EQ(tables.get("rtb-b"), b);

    b->ctrl_managed = false;
    EXPECT_FALSE(tables.get("rtb-b")->ctrl_managed);

    tables.addSubnetRtbAssociation("subnet-1", "rtb-z");
    // Associating a subnet with an id does not create a table of that id.
    EXPECT_EQ(tables.get("rtb-z"), nullptr);
    EXPECT_EQ(tables.get(std::nullopt), nullptr);
}

TEST(RouteTbls, TgwListNoneBecomesAnEmptyList) {
    RouteTbls tables("vpc-1");
    tables.setTgwList(Json::array({"tgw-1"}));
    EXPECT_EQ(tables.getTgwList(), Json::array({"tgw-1"}));
    tables.setTgwList(nullptr);
    EXPECT_EQ(tables.getTgwList(), Json::array());
}

}  // namespace

// Small maps are scanned and larger ones indexed: either way a key keeps the
// position of its first insertion, a second set replaces its value, and an
// absent key is not found, also across the size where the index is built.
TEST(OrderedMap, KeysKeepTheirPlaceBelowAndAboveTheIndexedSize) {
    using gatewarden::lib::rtbl_az_affinity::OrderedMap;
    for (const int size : {0, 1, 31, 32, 33, 100}) {
        SCOPED_TRACE(size);
        OrderedMap<int> map;
        std::vector<std::string> expected;
        // Keys out of sorted order, so that a sorted container would show.
        for (int i = size - 1; i >= 0; --i) {
            map.set("k" + std::to_string(i), i);
            expected.push_back("k" + std::to_string(i));
        }
        // Overwrites every third key with its negated number, so k3 then holds -3. Key k0 gets -0,
        // which is 0 again, and so cannot show the replacement.
        for (int i = 0; i < size; i += 3) {
            map.set("k" + std::to_string(i), -i);
        }
        EXPECT_EQ(map.keys(), expected);
        EXPECT_EQ(map.size(), static_cast<std::size_t>(size));
        for (int i = 0; i < size; ++i) {
            const int* value = map.find("k" + std::to_string(i));
            ASSERT_NE(value, nullptr) << i;
            EXPECT_EQ(*value, i % 3 == 0 ? -i : i);
        }
        EXPECT_FALSE(map.contains("k" + std::to_string(size)));
        EXPECT_EQ(map.find("absent"), nullptr);

        map.clear();
        EXPECT_TRUE(map.empty());
        EXPECT_FALSE(map.contains("k0"));
        // A cleared map must take new keys with no trace of the former ones, also after it held
        // 100.
        map.set("k0", 7);
        EXPECT_EQ(map.keys(), std::vector<std::string>{"k0"});
        EXPECT_EQ(*map.find("k0"), 7);
    }
}
