/*
 * Checks the translation of a file listing several accounts, regions and VPCs into the
 * configuration of a run on one VPC. The tests start from the same good source, change a copy
 * where needed, build a shaper and look at its configuration or at the error its constructor
 * throws. One class is given the positions of account, region and VPC; the other takes the first
 * VPC entry that exists. The first test also hands the result to the run's own configuration
 * object, so the two formats are held together. Several tests compare the source with a freshly
 * built one to show that translation leaves it alone.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/errors.hpp"
#include "base/pytext.hpp"
#include "core/ConfigShaper.hpp"
#include "core/ConfigShaperVpcMigration.hpp"
#include "test_config_shaper_cases.hpp"

using gatewarden::Json;
using gatewarden::core::ConfigShaperMultipleVpcMigration;
using gatewarden::core::ConfigShaperVpcMigration;

namespace {

// Two accounts, each with two regions of two VPCs; every value names its place.
Json multiAccount() {
    Json accounts = Json::array();
    for (int a = 0; a < 2; ++a) {
        Json regions = Json::array();
        for (int r = 0; r < 2; ++r) {
            Json vpcs = Json::array();
            for (int v = 0; v < 2; ++v) {
                // The three digits are the account, region and VPC positions, so a=1, r=0, v=1
                // gives "vpc-101". An expected value in the tests can be traced back to its place
                // this way. Digits are also valid hexadecimal, which the check on VPC ids demands.
                const std::string tag = std::to_string(a) + std::to_string(r) + std::to_string(v);
                // Only the second VPC of a region has a size. The first one carries null, so
                // translating it shows that a null size is passed on and not dropped.
                vpcs.push_back({{"vpc_id", "vpc-" + tag},
                                {"spoke_gw_name", "spoke-" + tag},
                                {"spoke_gw_size", v ? Json("c5.large") : Json(nullptr)}});
            }
            regions.push_back(
                {{"region", "region-" + std::to_string(a) + std::to_string(r)}, {"vpcs", vpcs}});
        }
        // Eleven zeros and the position make the twelve digits that the account id check requires:
        // account 1 becomes "000000000001".
        accounts.push_back({{"account_id", "00000000000" + std::to_string(a)},
                            {"role_name", "role-" + std::to_string(a)},
                            {"account_name", "name-" + std::to_string(a)},
                            {"regions", regions}});
    }
    // The id must be exactly this one. The refusal cases below show that the id of a single-VPC
    // run is turned down with an exception.
    return {{"id", "delete_ngws_release_eips_multiple_account"},
            {"account_info", accounts},
            {"terraform", {{"terraform_output", "/srv/tf"}}},
            {"corvane",
             {{"controller_ip", "10.1.1.1"},
              {"tf_controller_access", {{"username", "admin"}}},
              {"ctrl_role_app", "ca"},
              {"ctrl_role_ec2", "ce"},
              {"gateway_role_app", "ga"},
              {"gateway_role_ec2", "ge"}}},
            {"aws",
             {{"s3",
               {{"name", "bkt"},
                {"role_name", "s3role"},
                {"account", "999"},
                {"region", "us-west-2"}}}}},
            {"config", {{"ngw_backup_dir", "ngw"}}}};
}

}  // namespace

TEST(VpcMigration, FirstVpcTranslatedIntoARunConfiguration) {
    const Json source = multiAccount();
    const Json config = ConfigShaperVpcMigration(source).getConfig();
    // Comparing the dumped text pins the order of the keys as well as their values, so moving a
    // key in the shaper breaks this test. The one terraform_output value appears twice, as
    // log_output_path and as backup_folder. Entries such as hs_mode, tag_rtbl,
    // controller_password_env and the test block have no counterpart in the source and come from
    // the shaper itself.
    EXPECT_EQ(
        gatewarden::dumps(config),
        R"({"id": "delete_ngws_release_eips", "hs_mode": 2, "log_output_path": "/srv/tf", )"
        R"("vpc": {"vpc_id": "vpc-000", "aws_account_id": "000000000000", "role_name": "role-0", )"
        R"("spoke_gw_size": null, "spoke_gw_name": "spoke-000", "region": "region-00", )"
        R"("tag_rtbl": {"key": "Corvane-Created-Resource", "value": "Do-Not-Delete-Corvane-Created-Resource"}}, )"
        R"("controller": {"controller_ip": "10.1.1.1", "controller_user": "admin", )"
        R"("controller_password_env": "CONTROLLER_PASSWORD", "aws_account_name": "name-0", )"
        R"("ctrl_role_app": "ca", "ctrl_role_ec2": "ce", "gateway_role_app": "ga", "gateway_role_ec2": "ge"}, )"
        R"("backup": {"backup_folder": "/srv/tf", "s3_bucket": "bkt", "ngw_backup_dir": "ngw"}, )"
        R"("test": {"input_test_config": "test.config", "output_test_config": "config.json", "enable_test": false}, )"
        R"("workflow_account": {"role_name": "s3role", "aws_account_id": "999", "region": "us-west-2"}})");
    EXPECT_EQ(source, multiAccount());
    // The run configuration object accepts it.
    const gatewarden::core::ConfigShaper shaper(config);
    // The path is made of backup_folder, ngw_backup_dir, the account id and the VPC id, in that
    // order. This is why the refusal cases below are strict about those four values.
    EXPECT_EQ(shaper.backup_layout().getAbsolutePath(), "/srv/tf/ngw/000000000000/vpc-000");
}

TEST(VpcMigration, PositionsSelectAccountRegionAndVpc) {
    struct Case {
        std::int64_t a, r, v;
        const char *vpc, *account, *role, *name, *region;
    };
    // Negative positions count from the end: -1, -1, -1 picks account 1, region 1 and VPC 1, hence
    // "vpc-111". The two middle rows use mixed positions so that swapping two of the arguments
    // would select another VPC and fail.
    const std::vector<Case> cases = {
        {0, 0, 0, "vpc-000", "000000000000", "role-0", "name-0", "region-00"},
        {1, 0, 1, "vpc-101", "000000000001", "role-1", "name-1", "region-10"},
        {1, 1, 0, "vpc-110", "000000000001", "role-1", "name-1", "region-11"},
        {-1, -1, -1, "vpc-111", "000000000001", "role-1", "name-1", "region-11"},
    };
    for (const auto& c : cases) {
        const Json config =
            ConfigShaperMultipleVpcMigration(multiAccount(), c.a, c.r, c.v).getConfig();
        EXPECT_EQ(config["vpc"]["vpc_id"], c.vpc);
        EXPECT_EQ(config["vpc"]["aws_account_id"], c.account);
        EXPECT_EQ(config["vpc"]["role_name"], c.role);
        // The account's name goes to the controller block while its id and role go to the vpc
        // block, so both blocks must be filled from the same account entry.
        EXPECT_EQ(config["controller"]["aws_account_name"], c.name);
        EXPECT_EQ(config["vpc"]["region"], c.region);
    }
}

TEST(VpcMigration, ValuesTakenOverOrConverted) {
    Json source = multiAccount();
    // A number as output folder is turned into text, and both keys made from it must show the text
    // "2024". A null folder is refused instead, as the failure cases show.
    source["terraform"]["terraform_output"] = 2024;
    source["aws"]["s3"]["account"] = nullptr;
    // The digits of this number would pass as an account id, but it is not a string. It must come
    // through with its type kept, unlike the output folder.
    source["account_info"][0]["account_id"] = 123456789012;
    const Json config = ConfigShaperVpcMigration(source).getConfig();
    EXPECT_EQ(config["log_output_path"], "2024");
    EXPECT_EQ(config["backup"]["backup_folder"], "2024");
    EXPECT_TRUE(config["workflow_account"]["aws_account_id"].is_null());
    EXPECT_EQ(config["vpc"]["aws_account_id"], 123456789012);  // unchanged: a number stays a number
}

TEST(VpcMigration, GetConfigIsTheObjectsOwnMappingAndSharesNothingWithTheSource) {
    Json source = multiAccount();
    ConfigShaperVpcMigration shaper(source);
    // A reference is taken on purpose: the write below must reach the shaper's own mapping. With a
    // copy, the next getConfig() would still give the old region.
    Json& first = shaper.getConfig();
    first["vpc"]["region"] = "changed";
    EXPECT_EQ(shaper.getConfig()["vpc"]["region"], "changed");
    EXPECT_EQ(&shaper.getConfig(), &first);
    EXPECT_EQ(source, multiAccount());
    // The source is changed only after construction. The shaper must go on giving "admin", so it
    // may not read the source again or keep a reference into it.
    source["corvane"]["tf_controller_access"]["username"] = "other";
    EXPECT_EQ(shaper.getConfig()["controller"]["controller_user"], "admin");
}

TEST(VpcMigration, FailuresReportTheFirstMissingKeyInBuildOrder) {
    // Where a case breaks two things at once, the message tells which one is looked at first. That
    // makes the order of the reads in the shaper part of what is tested, and reordering them
    // changes the reported key.
    const std::vector<gatewarden::testing_support::RefusedConfig> cases = {
        {"no id", [](Json& c) { c.erase("id"); }, "KeyError", "'id'"},
        {"per-VPC id", [](Json& c) { c["id"] = "delete_ngws_release_eips"; }, "Exception",
         "Invalid config delete_ngws_release_eips, expecting "
         "['delete_ngws_release_eips_multiple_account']!"},
        // terraform comes before the account entries in the build order
        {"terraform and accounts missing",
         [](Json& c) {
             c.erase("terraform");
             c.erase("account_info");
         },
         "KeyError", "'terraform'"},
        {"no vpc_id",
         [](Json& c) { c["account_info"][0]["regions"][0]["vpcs"][0].erase("vpc_id"); }, "KeyError",
         "'vpc_id'"},
        {"no gateway_role_ec2", [](Json& c) { c["corvane"].erase("gateway_role_ec2"); }, "KeyError",
         "'gateway_role_ec2'"},
        {"account entries a mapping", [](Json& c) { c["account_info"] = Json::object(); },
         "TypeError", "'dict' object is not subscriptable"},
        {"no s3 name, no ngw_backup_dir",
         [](Json& c) {
             // Both keys feed the backup block. The error must name the bucket, so the S3 name is
             // read before ngw_backup_dir.
             c["aws"]["s3"].erase("name");
             c["config"].erase("ngw_backup_dir");
         },
         "KeyError", "'name'"},
        {"null output folder", [](Json& c) { c["terraform"]["terraform_output"] = nullptr; },
         "TypeError", "terraform_output must be a folder path, not NoneType"},
        {"vpcs of the first region a mapping",
         [](Json& c) { c["account_info"][0]["regions"][0]["vpcs"] = Json::object(); }, "TypeError",
         "'dict' object is not subscriptable"},
        // The values the VPC's backup folder is made of, by the names the file gives them.
        {"empty vpc id",
         [](Json& c) { c["account_info"][0]["regions"][0]["vpcs"][0]["vpc_id"] = ""; },
         "ValueError", "refusing vpc_id '': a VPC id is \"vpc-\" and hexadecimal digits"},
        {"account id ..", [](Json& c) { c["account_info"][0]["account_id"] = ".."; }, "ValueError",
         "refusing account_id '..': an AWS account id is twelve digits"},
        {"empty account id", [](Json& c) { c["account_info"][0]["account_id"] = ""; }, "ValueError",
         "refusing account_id '': an AWS account id is twelve digits"},
        {"backup dir ..", [](Json& c) { c["config"]["ngw_backup_dir"] = ".."; }, "ValueError",
         "refusing ngw_backup_dir '..': it holds the part '..'"},
        {"empty output folder", [](Json& c) { c["terraform"]["terraform_output"] = ""; },
         "ValueError", "refusing terraform_output '': no folder is named"},
        // Any entry of the file, before the run works on the first.
        {"a later VPC's id ..",
         [](Json& c) { c["account_info"][1]["regions"][1]["vpcs"][1]["vpc_id"] = ".."; },
         "ValueError", "refusing vpc_id '..': a VPC id is \"vpc-\" and hexadecimal digits"},
        {"a later account's id empty", [](Json& c) { c["account_info"][1]["account_id"] = ""; },
         "ValueError", "refusing account_id '': an AWS account id is twelve digits"},
        {"output folder with ..",
         [](Json& c) { c["terraform"]["terraform_output"] = "/srv/../etc"; }, "ValueError",
         "refusing terraform_output '/srv/../etc': it holds the part '..'"},
    };
    // The lambda only constructs the shaper and never calls getConfig(), so each refusal has to
    // come from the constructor.
    gatewarden::testing_support::expectRefused(
        multiAccount(), cases, [](const Json& config) { ConfigShaperVpcMigration shaper(config); });
    // The source has two accounts, at positions 0 and 1, so 2 is the first position past the end.
    EXPECT_THROW(ConfigShaperMultipleVpcMigration(multiAccount(), 2, 0, 0), gatewarden::IndexError);
}

// The entry point takes the log folder from the first VPC entry there is: an
// account or a region without VPCs is no error, and neither is a file
// without any.
TEST(VpcMigration, TheFirstVpcEntryThereIsGivesTheLogFolder) {
    struct Case {
        const char* what;
        std::function<void(Json&)> change;
        const char* vpc_id;  // nullptr: no VPC translated
    };
    // The expected ids follow the order of the file. Emptying region 0 of account 0 leaves
    // "vpc-010" as the first entry; emptying the whole account moves on to "vpc-100".
    const std::vector<Case> cases = {
        {"first region without VPCs",
         [](Json& c) { c["account_info"][0]["regions"][0]["vpcs"] = Json::array(); }, "vpc-010"},
        {"first account without regions",
         [](Json& c) { c["account_info"][0]["regions"] = Json::array(); }, "vpc-100"},
        {"first account's regions without VPCs",
         [](Json& c) {
             // The loop variable must be a reference, or only copies of the regions would be
             // emptied and "vpc-000" would still be found.
             for (auto& region : c["account_info"][0]["regions"]) {
                 region["vpcs"] = Json::array();
             }
         },
         "vpc-100"},
        {"no VPC at all", [](Json& c) { c["account_info"] = Json::array(); }, nullptr},
    };
    for (const auto& c : cases) {
        Json source = multiAccount();
        c.change(source);
        const Json config = ConfigShaperVpcMigration(source).getConfig();
        EXPECT_EQ(config["log_output_path"], "/srv/tf") << c.what;
        // The null pointer has to be tested before it is compared, since it cannot be read as a
        // string.
        if (c.vpc_id != nullptr) {
            EXPECT_EQ(config["vpc"]["vpc_id"], c.vpc_id) << c.what;
        } else {
            // The whole configuration is compared here: without a VPC it holds the log folder and
            // nothing else, not even empty blocks.
            EXPECT_EQ(config, Json({{"log_output_path", "/srv/tf"}})) << c.what;
        }
    }
    // Without any VPC the output folder is still checked.
    Json bare = multiAccount();
    bare["account_info"] = Json::array();
    bare["terraform"]["terraform_output"] = "..";
    // The braces matter. With parentheses the statement would declare a new variable named bare
    // instead of constructing a shaper from the source.
    EXPECT_THROW(ConfigShaperVpcMigration{bare}, gatewarden::ValueError);
}
