/*
 * Checks the process-wide settings held as static members of Globals: the fixed id lists, the
 * default size table and the run state. The last test changes several members and expects reset()
 * to bring the starting values back. Because this state is shared by the whole process, its
 * opening checks also depend on earlier tests having left it unchanged.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "base/errors.hpp"
#include "core/Globals.hpp"

using gatewarden::core::Globals;

TEST(Globals, FixedValues) {
    EXPECT_EQ(Globals::VIRTUAL_NGW, "nat-virtual-");
    EXPECT_EQ(Globals::ModeIds.size(), 8u);
    for (const char* id : {"delete_ngws_release_eips", "replace_ngw_with_new_eip",
                           "replace_ngw_retain_eip_no_tmp_ngw", "replace_ngw_with_new_eip_and_test",
                           "keep_one_ngw_per_az", "prepare_ngw_az_affinity",
                           "replace_ngw_with_az_affinity", "gw_sizing_table"}) {
        EXPECT_TRUE(Globals::isModeId(id)) << id;
    }
    EXPECT_FALSE(Globals::isModeId("delete_ngws_release_eips_multiple_account"));
    EXPECT_TRUE(Globals::isVpcMigrationModeId("delete_ngws_release_eips_multiple_account"));
    EXPECT_FALSE(Globals::isVpcMigrationModeId("delete_ngws_release_eips"));
    EXPECT_EQ(Globals::idsText(Globals::VPC_MIGRATION_ModeIds),
              "['delete_ngws_release_eips_multiple_account']");
    // hs_mode 1 handles two NAT gateways, so the cap must allow at least two.
    EXPECT_GE(Globals::HS_LIMIT, 2);
}

TEST(Globals, DefaultSizeTableIsUsableForSizing) {
    const auto& table = Globals::DEFAULT_GW_SIZING_TABLE;
    ASSERT_FALSE(table.empty());
    // The comparator is a strict less-than on throughput, so two sizes with equal throughput still
    // pass while a descending pair fails.
    EXPECT_TRUE(std::is_sorted(table.begin(), table.end(),
                               [](const auto& a, const auto& b) { return a.second < b.second; }));
    for (const auto& entry : table) {
        EXPECT_FALSE(entry.first.empty());
        EXPECT_GT(entry.second, 0.0) << entry.first;
    }
    // Holds while nothing has replaced the working table since start-up or the last reset().
    EXPECT_EQ(Globals::GW_SIZING_TABLE, table);
}

TEST(Globals, RunStateAndReset) {
    EXPECT_FALSE(Globals::dry_run);
    // -1 marks the starting state, which keeps it apart from a count of 0.
    EXPECT_EQ(Globals::cmdcnt, -1);
    // In the starting state, asking for the manager throws instead of handing back something
    // unusable.
    EXPECT_THROW(Globals::awsClientManager(), gatewarden::Error);
    Globals::dry_run = true;
    Globals::cmdcnt = 2;
    Globals::CID = "session";
    Globals::GW_SIZING_TABLE = {{"small", 1.0}};
    Globals::setEndPointTypeMap({{"vpce-1", "Gateway"}});
    EXPECT_EQ(Globals::endPointTypeMap().at("vpce-1"), "Gateway");
    Globals::reset();
    EXPECT_FALSE(Globals::dry_run);
    EXPECT_EQ(Globals::cmdcnt, -1);
    EXPECT_TRUE(Globals::CID.empty());
    EXPECT_EQ(Globals::GW_SIZING_TABLE, Globals::DEFAULT_GW_SIZING_TABLE);
    EXPECT_TRUE(Globals::endPointTypeMap().empty());
}
