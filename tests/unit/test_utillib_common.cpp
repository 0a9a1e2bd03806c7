/*
 * Exercises the Common helpers: log banners, the VPC filter, spoke tag conversion, the option
 * readers and the validators. The fixture attaches a recording handler to the module's logger, so
 * a test can call a helper and compare the records it left along with its result. One recorder
 * serves a whole test, hence the clearing between steps. Helpers that end the process do so by
 * throwing SystemExit, which the fixture turns into a plain number. The readers build on each
 * other: global options are filled first, an account adds to a copy of them, and a VPC entry then
 * overrides the account's values.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/errors.hpp"
#include "base/pytext.hpp"
#include "lib/utillib.hpp"
#include "test_logging_fixture.hpp"

using gatewarden::Json;
using gatewarden::lib::utillib::Common;
using gatewarden::testing_support::RecordingHandler;
namespace logging = gatewarden::logging;

namespace {

// Records of the module's logger, as "<LEVEL> <message>".
class CommonTest : public gatewarden::testing_support::RunLoggingTest {
  protected:
    // The level is set to DEBUG so that INFO banners are not dropped, and propagation is turned
    // off so that the records stop at this logger and do not reach the handlers of its parents.
    void SetUp() override {
        RunLoggingTest::SetUp();
        auto& module = logging::getLogger("gatewarden.lib.utillib");
        module.setLevel(logging::DEBUG);
        module.setPropagate(false);
        module.addHandler(recorder_);
    }
    // A mutable reference, because tests clear the list through it between steps.
    std::vector<std::string>& records() { return recorder_->records; }

    // The status the call ended the process with; 0 when it returned.
    template <class F>
    static int exitStatus(F&& call) {
        // Only SystemExit is caught; another exception leaves this helper and fails the test. A
        // call that exits with status 0 gives the same result as one that returns.
        try {
            call();
        } catch (const gatewarden::SystemExit& exit) {
            return exit.status;
        }
        return 0;
    }

    // The logger is handed this same handler, while the fixture keeps its pointer to read what was
    // recorded. A fixture object is made per test, so a test does not see the records of another.
    std::shared_ptr<RecordingHandler> recorder_ = std::make_shared<RecordingHandler>();
};

// Builds the records expected for a banner: blank, rule, blank, the given lines, blank, rule,
// blank. One line thus makes seven records. A blank message still leaves the level name and a
// space, as in "INFO ".
std::vector<std::string> banner(const std::string& level, char rule,
                                const std::vector<std::string>& lines) {
    // The parentheses matter: with braces the initializer-list constructor would be chosen and
    // give a string of two characters instead of 45.
    const std::string r(45, rule);
    std::vector<std::string> out = {level + " ", level + " " + r, level + " "};
    for (const auto& line : lines) {
        out.push_back(level + " " + line);
    }
    out.insert(out.end(), {level + " ", level + " " + r, level + " "});
    return out;
}

}  // namespace

// ---- banners ------------------------------------------------------------------

TEST_F(CommonTest, BannersWriteTheirExactRecords) {
    Common::logCommandOptions("gatewarden --yaml_file run.yaml --dry_run");
    EXPECT_EQ(records(), banner("INFO", '#', {"gatewarden --yaml_file run.yaml --dry_run"}));
    records().clear();
    Common::logOperation("100% of %(name)s %s");  // written unchanged
    EXPECT_EQ(records(), banner("WARNING", '-', {"100% of %(name)s %s"}));
    records().clear();
    // The account id is a JSON number too large for 32 bits and must be logged as its plain
    // digits.
    Common::logAccountHeader(Json{{"account_id", 123456789012}, {"role_name", "ops"}});
    EXPECT_EQ(records(),
              banner("WARNING", '+', {"    Account ID :  123456789012", "    Role       :  ops"}));
    records().clear();
    Common::logRegionHeader(Json{{"region", "eu-west-1"}});
    EXPECT_EQ(records(), banner("INFO", '=', {"    Region     :  eu-west-1"}));
}

TEST_F(CommonTest, VpcHeaderNameAndAssociatedCidrs) {
    const auto cidr = [](const char* block, const char* state) {
        return Json{{"CidrBlock", block}, {"CidrBlockState", {{"State", state}}}};
    };
    const Json blocks =
        Json::array({cidr("10.0.0.0/16", "associated"), cidr("10.9.0.0/16", "disassociated"),
                     cidr("10.1.0.0/16", "associated")});
    struct Case {
        const char* what;
        Json tags;  // null: no Tags key
        Json cidrs;
        // Without a name tag the name line ends at the colon; a name tag with an empty value keeps
        // the blank after it. The result is the empty string in both cases, so only the log tells
        // them apart.
        std::string name_line, cidr_line, result;
    };
    const std::vector<Case> cases = {
        {"named",
         Json::array({{{"Key", "env"}, {"Value", "x"}},
                      {{"Key", "Name"}, {"Value", "prod"}},
                      {{"Key", "Name"}, {"Value", "second"}}}),
         blocks, "    Vpc Name : prod", "    CIDRs    : ['10.0.0.0/16', '10.1.0.0/16']", "prod"},
        {"no Tags", nullptr, Json::array({cidr("10.0.0.0/16", "associated")}),
         "    Vpc Name :", "    CIDRs    : ['10.0.0.0/16']", ""},
        {"empty Tags", Json::array(), Json::array(), "    Vpc Name :", "    CIDRs    : []", ""},
        {"lower-case key is no name", Json::array({{{"Key", "name"}, {"Value", "x"}}}),
         Json::array({cidr("10.2.0.0/16", "associating")}), "    Vpc Name :", "    CIDRs    : []",
         ""},
        {"empty name", Json::array({{{"Key", "Name"}, {"Value", ""}}}), Json::array(),
         "    Vpc Name : ", "    CIDRs    : []", ""},
    };
    for (const auto& c : cases) {
        records().clear();
        Json vpc = {{"VpcId", "vpc-1"}, {"CidrBlockAssociationSet", c.cidrs}};
        // The key is left out rather than set to null, so that "no Tags" tests a missing key,
        // apart from the empty list in the next row.
        if (!c.tags.is_null()) {
            vpc["Tags"] = c.tags;
        }
        EXPECT_EQ(Common::logVpcHeader(vpc), c.result) << c.what;
        EXPECT_EQ(records(),
                  banner("INFO", '-', {c.name_line, "    Vpc ID   : vpc-1", c.cidr_line}))
            << c.what;
    }
}

// ---- VPC filter -----------------------------------------------------------------

namespace {

// Two accounts with three regions in all; vpc-a is listed under both accounts so that a bare id
// can match twice. One account id is text and the other a number, and "extra" shows whether a kept
// entry is still whole. The value is parsed anew on each call because the filter changes its
// argument.
Json accounts() {
    return Json::parse(R"({"account_info": [
        {"account_id": "111", "regions": [
            {"region": "r1", "vpcs": [{"vpc_id": "vpc-a"}, {"vpc_id": "vpc-b"}]},
            {"region": "r2", "vpcs": [{"vpc_id": "vpc-c"}]}]},
        {"account_id": 222, "regions": [
            {"region": "r1", "vpcs": [{"vpc_id": "vpc-a", "extra": 1}, {"vpc_id": "vpc-d"}]}]}]})");
}

// The kept VPC ids per account and region: "111/r1: vpc-a vpc-b; ...".
std::string kept(const Json& config) {
    // A region with no VPC left still yields its prefix, as in "111/r2:; ", so the text shows that
    // the filter empties such a region but does not remove it.
    std::string out;
    for (const auto& account : config["account_info"]) {
        for (const auto& region : account["regions"]) {
            // py_str turns both the text "111" and the number 222 into bare digits;
            // get<std::string> would throw on the number.
            out += gatewarden::py_str(account["account_id"]) + "/" +
                   region["region"].get<std::string>() + ":";
            for (const auto& vpc : region["vpcs"]) {
                out.append(" ").append(vpc["vpc_id"].get<std::string>());
            }
            out += "; ";
        }
    }
    return out;
}

}  // namespace

// A selector string is split at commas, and each item is a bare VPC id or one qualified by its
// account. The qualifier covers its own item only: in "111:vpc-a,vpc-d" it ties vpc-a to account
// 111, while vpc-d is still found under account 222. Everything not selected goes, including the
// vpc-a of account 222.
TEST_F(CommonTest, VpcFilterNarrowsInPlace) {
    struct Case {
        std::vector<std::string> vpcs;
        std::string kept;
    };
    const std::vector<Case> cases = {
        // a qualified selector for the first VPC, a bare one for the second
        {{"111:vpc-a,vpc-d"}, "111/r1: vpc-a; 111/r2:; 222/r1: vpc-d; "},
        // a bare id listed by two accounts keeps both
        {{"vpc-a"}, "111/r1: vpc-a; 111/r2:; 222/r1: vpc-a; "},
        // named bare and qualified, and twice: kept once, in configuration order
        {{"vpc-c,vpc-b", "111:vpc-c", "vpc-b"}, "111/r1: vpc-b; 111/r2: vpc-c; 222/r1:; "},
        // a numeric account id matches its digits
        {{"222:vpc-d"}, "111/r1:; 111/r2:; 222/r1: vpc-d; "},
    };
    for (const auto& c : cases) {
        Json config = accounts();
        EXPECT_EQ(exitStatus([&] { Common::filterVpcInConfig(config, c.vpcs); }), 0);
        EXPECT_EQ(kept(config), c.kept);
        EXPECT_TRUE(records().empty());
    }
    // Kept entries are the same entries, with all their keys.
    Json config = accounts();
    Common::filterVpcInConfig(config, {"222:vpc-a"});
    EXPECT_EQ(config["account_info"][1]["regions"][0]["vpcs"][0]["extra"], 1);
}

// Selectors that match nothing are logged in one error, in the order given and with duplicates,
// and the run ends with status 1. One bad item is enough: vpc-a matches in the third row, yet the
// run still ends. A trailing comma makes an empty selector, shown as ''. The account has to match
// too, so 222:vpc-b fails although account 111 has a vpc-b.
TEST_F(CommonTest, VpcFilterEndsTheRunOnUnmatchedSelectors) {
    struct Case {
        std::vector<std::string> vpcs;
        std::string line;
    };
    const std::vector<Case> cases = {
        {{"vpc-a, vpc-b"}, "[' vpc-b']"},  // the blank belongs to the selector
        {{"vpc-a,"}, "['']"},
        {{"vpc-x", "vpc-a", "vpc-x"}, "['vpc-x', 'vpc-x']"},
        {{"222:vpc-b"}, "['222:vpc-b']"},
    };
    for (const auto& c : cases) {
        records().clear();
        Json config = accounts();
        EXPECT_EQ(exitStatus([&] { Common::filterVpcInConfig(config, c.vpcs); }), 1);
        // ASSERT leaves the test here if nothing was logged, before the index below would read
        // past the end of the list.
        ASSERT_EQ(records().size(), 1u);
        EXPECT_EQ(records()[0],
                  "ERROR **Error** Cannot find the following VPC(s) in YAML: " + c.line);
    }
}

// Each row swaps one of the three nested lists for a value of another kind, and the error names
// the key and the Python type found. A match elsewhere does not hide the damage: vpc-a is present
// under account 111, but null regions in account 222 still raise the error.
TEST_F(CommonTest, VpcFilterRefusesListsOfTheWrongKind) {
    const std::vector<std::pair<std::function<void(Json&)>, std::string>> cases = {
        {[](Json& c) {
             c["account_info"] = Json::object({{"a", c["account_info"][0]}});
         },
         "'account_info' must be a list, not dict"},
        {[](Json& c) { c["account_info"][1]["regions"] = nullptr; },
         "'regions' must be a list, not NoneType"},
        {[](Json& c) { c["account_info"][0]["regions"][1]["vpcs"] = nullptr; },
         "'vpcs' must be a list, not NoneType"},
        {[](Json& c) { c["account_info"][0]["regions"][0]["vpcs"] = "vpc-a"; },
         "'vpcs' must be a list, not str"},
    };
    for (const auto& [change, message] : cases) {
        Json config = accounts();
        change(config);
        try {
            Common::filterVpcInConfig(config, {"vpc-a"});
            // Reached only when nothing was thrown; ADD_FAILURE records that and lets the
            // remaining rows run.
            ADD_FAILURE() << message;
        } catch (const gatewarden::TypeError& error) {
            EXPECT_EQ(error.what(), message);
        }
    }
}

// ---- spoke gateway tags -----------------------------------------------------------

TEST_F(CommonTest, SpokeTagsInPairForm) {
    // A list without a colon is paired up, key then value: env,prod,team,blue becomes
    // env:prod,team:blue. Leading commas are dropped before the pairing, while an empty item
    // further in is kept as an empty value, so env,,team,blue gives "env:,team:blue". Blanks are
    // not trimmed. Null and empty text both give no result.
    const std::vector<std::pair<Json, Json>> cases = {
        {nullptr, nullptr},
        {"", nullptr},
        {"env:prod,team:blue", "env:prod,team:blue"},
        {"env,prod:1", "env,prod:1"},  // a colon anywhere: unchanged
        {"env,prod,team,blue", "env:prod,team:blue"},
        {",env,prod,team,blue", "env:prod,team:blue"},
        {",,,env,prod,team,blue", "env:prod,team:blue"},
        {"env,prod", "env:prod"},
        {"env,,team,blue", "env:,team:blue"},
        {"env, prod", "env: prod"},
    };
    for (const auto& [tag, expected] : cases) {
        // The result is optional, and an absent one is mapped to JSON null so that it can be
        // compared with the null in the table.
        const auto result = Common::extractSpokeGwTag(tag);
        EXPECT_EQ(result ? Json(*result) : Json(nullptr), expected) << tag.dump();
    }
    EXPECT_TRUE(records().empty());
    EXPECT_THROW(Common::extractSpokeGwTag(5), gatewarden::TypeError);
}

// Pairing needs an even number of items once leading commas are gone. "env,prod," has three, the
// last one empty; ",a,b,c" leaves three; the three blanks are a single item; ",,," leaves nothing
// to pair. The error quotes the tag as it was passed in, leading commas included.
TEST_F(CommonTest, OddSpokeTagListEndsTheRun) {
    for (const std::string tag : {"env,prod,", ",,,", "   ", ",a,b,c"}) {
        records().clear();
        EXPECT_EQ(exitStatus([&] { Common::extractSpokeGwTag(tag); }), 1) << tag;
        EXPECT_EQ(records(),
                  std::vector<std::string>{"ERROR spoke_gw_tag: " + tag + " mismatched"});
    }
}

// The prefix is cut only when the text begins with it; otherwise, and for an empty prefix, the
// text comes back unchanged.
TEST_F(CommonTest, RemovePrefix) {
    EXPECT_EQ(Common::remove_prefix("gatewarden.lib.ngw", "gatewarden."), "lib.ngw");
    EXPECT_EQ(Common::remove_prefix("lib.ngw", "gatewarden."), "lib.ngw");
    EXPECT_EQ(Common::remove_prefix("abc", ""), "abc");
}

// ---- option readers ------------------------------------------------------------------

namespace {

// Sets none of the twelve switches that the reader knows from its table, so these have to come
// from the defaults. The three versions are a float, a text and an integer, which covers the forms
// that quoting has to handle.
Json migrationConfig() {
    return Json::parse(R"({
        "config": {"import_resources": true, "ngw_backup_dir": "ngw"},
        "corvane": {"tf_controller_access": {"username": "admin"}},
        "terraform": {"tf_cloud": null, "module_name": "m", "terraform_version": 1.5,
                      "corvane_provider": "1.5.2", "aws_provider": 5}
    })");
}

}  // namespace

TEST_F(CommonTest, GlobalOptionsDefaultToFalseAndTerraformVersionsAreQuoted) {
    Json options = Json::object();
    Common::readGlobalConfigOption(migrationConfig(), options);
    EXPECT_TRUE(records().empty());
    std::vector<std::string> keys;
    for (auto it = options.begin(); it != options.end(); ++it) {
        keys.push_back(it.key());
    }
    // Twelve switches from the table and eight further options. The loop below reads keys by
    // index, so it needs this count, and it relies on the mapping being walked in the order of
    // insertion.
    ASSERT_EQ(keys.size(), 20u);
    std::size_t i = 0;
    for (auto it = Common::GLOBAL_ATTRIBUTE_LIST.begin(); it != Common::GLOBAL_ATTRIBUTE_LIST.end();
         ++it, ++i) {
        EXPECT_EQ(keys[i], it.key());  // the switches first, in table order
        EXPECT_EQ(it.value(), "boolean");
        EXPECT_EQ(options[keys[i]], false) << keys[i];
    }
    EXPECT_EQ(i, 12u);
    EXPECT_EQ(keys[0], "configure_gw_name");
    EXPECT_EQ(keys[11], "migrate_ngw_one_spoke_per_az");
    EXPECT_EQ(options["import_resources"], true);
    // Read from "ngw_backup_dir" but stored as "ngw_backups_dir"; the configuration's own spelling
    // must not be carried over.
    EXPECT_EQ(options["ngw_backups_dir"], "ngw");
    EXPECT_FALSE(options.contains("ngw_backup_dir"));
    EXPECT_EQ(options["tf_controller_access"], Json({{"username", "admin"}}));
    EXPECT_TRUE(options["tf_cloud"].is_null());
    // The double quotes are part of the stored text. A number gets them as well: 1.5 is stored as
    // five characters, quotes included.
    EXPECT_EQ(options["terraform_version"], "\"1.5\"");
    EXPECT_EQ(options["corvane_provider"], "\"1.5.2\"");
    EXPECT_EQ(options["aws_provider"], "\"5\"");
}

// A switch that is not a boolean is logged as an error but still copied unchanged, and the reader
// goes on. The number 1 does not pass for true, and an explicit null is an error where an absent
// key would have become false. The real boolean in migrate_ngw_eip leaves no record.
TEST_F(CommonTest, WrongKindsOfSwitchesAreLoggedAndCopied) {
    Json config = migrationConfig();
    config["config"]["configure_gw_name"] = "yes";
    config["config"]["add_vpc_cidr"] = 1;
    config["config"]["filter_vgw_routes"] = nullptr;
    config["config"]["migrate_ngw_eip"] = true;
    Json options = Json::object();
    Common::readGlobalConfigOption(config, options);
    const std::string tail = ". Valid input is True or False.";
    EXPECT_EQ(records(),
              (std::vector<std::string>{"ERROR Invalid Global option configure_gw_name" + tail,
                                        "ERROR Invalid Global option add_vpc_cidr" + tail,
                                        "ERROR Invalid Global option filter_vgw_routes" + tail}));
    EXPECT_EQ(options["configure_gw_name"], "yes");
    EXPECT_EQ(options["add_vpc_cidr"], 1);
    EXPECT_TRUE(options["filter_vgw_routes"].is_null());
    EXPECT_EQ(options["migrate_ngw_eip"], true);

    records().clear();
    // Nothing is rolled back when a required key is missing: the caller is left with a half-filled
    // mapping. Here module_name is gone, and terraform_version, which is read after it, was not
    // reached.
    Json missing = migrationConfig();
    missing["terraform"].erase("module_name");
    Json partial = Json::object();
    EXPECT_THROW(Common::readGlobalConfigOption(missing, partial), gatewarden::KeyError);
    EXPECT_EQ(partial["tf_cloud"], nullptr);  // written before the missing key
    EXPECT_FALSE(partial.contains("terraform_version"));
}

// The validators report and return; they do not throw. An empty string counts as a string, whereas
// the text "false" is no boolean.
TEST_F(CommonTest, Validators) {
    Common::validateBoolean("Global", "x", false);
    Common::validateString("account", "y", "");
    EXPECT_TRUE(records().empty());
    Common::validateString("account", "y", 5);
    Common::validateBoolean("account", "z", "false");
    EXPECT_EQ(records(), (std::vector<std::string>{
                             "ERROR Invalid account option y. Valid input is a string",
                             "ERROR Invalid account option z. Valid input is True or False."}));
}

// Booleans in boost, max_boost_performance and spoke_ha are stored as the texts "true" and
// "false". Null depends on the key: boost becomes "none", while max_boost_performance stays null.
// Comparing dumps also fixes the order of the keys. The onboard_account option defaults to false
// and is copied without a check of its kind, as "anything" shows.
TEST_F(CommonTest, AccountOptions) {
    struct Case {
        const char* what;
        Json account;
        std::string options;  // dumps of the filled mapping
        std::vector<std::string> records;
    };
    const Json base = {{"account_id", 123},
                       {"boost", true},
                       {"max_boost_performance", nullptr},
                       {"spoke_ha", false},
                       {"spoke_gw_size", "c5.large"}};
    // Merges into a copy, so a row can replace a base value, as the numeric row does with boost,
    // without changing the other rows.
    const auto with = [&](Json extra) {
        Json a = base;
        a.update(extra);
        return a;
    };
    // A name made of blanks only is replaced by "aws-" and the account id, here aws-123, without
    // an error. A numeric name is logged but kept, and a missing name is logged and adds no key.
    const std::vector<Case> cases = {
        {"trimmed name",
         with({{"account_name", "  prod  "}}),
         R"({"onboard_account": false, "account_name": "prod", "boost": "true", )"
         R"("max_boost_performance": null, "spoke_ha": "false", "spoke_gw_size": "c5.large"})",
         {}},
        {"name between Unicode blanks",
         with({{"account_name", "\xc2\xa0prod\xe3\x80\x80"}}),
         R"({"onboard_account": false, "account_name": "prod", "boost": "true", )"
         R"("max_boost_performance": null, "spoke_ha": "false", "spoke_gw_size": "c5.large"})",
         {}},
        {"blank name",
         with({{"account_name", "   "}, {"onboard_account", "anything"}}),
         R"({"onboard_account": "anything", "account_name": "aws-123", "boost": "true", )"
         R"("max_boost_performance": null, "spoke_ha": "false", "spoke_gw_size": "c5.large"})",
         {}},
        {"numeric name",
         with({{"account_name", 42}, {"boost", nullptr}, {"max_boost_performance", true}}),
         R"({"onboard_account": false, "account_name": 42, "boost": "none", )"
         R"("max_boost_performance": "true", "spoke_ha": "false", "spoke_gw_size": "c5.large"})",
         {"ERROR **Error** account_name must be a string"}},
        {"missing name, egress as text",
         with({{"enable_spoke_egress", "false"}}),
         R"({"onboard_account": false, "enable_spoke_egress": "false", "boost": "true", )"
         R"("max_boost_performance": null, "spoke_ha": "false", "spoke_gw_size": "c5.large"})",
         {"ERROR **Error** missing account_name attribute",
          "ERROR Invalid account option enable_spoke_egress. Valid input is True or False."}},
    };
    for (const auto& c : cases) {
        records().clear();
        Json options = Json::object();
        Common::readAccountOption(c.account, options);
        EXPECT_EQ(gatewarden::dumps(options), c.options) << c.what;
        EXPECT_EQ(records(), c.records) << c.what;
    }
}

// An account that leaves out account_name or enable_spoke_egress gets no such key written. If both
// accounts were read into one mapping, the first one's values could therefore pass for the
// second's, which is why each reader call gets a copy of the global options.
TEST_F(CommonTest, EachAccountStartsFromItsOwnCopyOfTheGlobalOptions) {
    Json global = Json::object();
    Common::readGlobalConfigOption(migrationConfig(), global);
    Json first = global;
    Common::readAccountOption(Json::parse(R"({"account_id": 1, "account_name": "a",
        "enable_spoke_egress": true, "boost": false, "max_boost_performance": null,
        "spoke_ha": true, "spoke_gw_size": null})"),
                              first);
    Json second = global;
    Common::readAccountOption(Json::parse(R"({"account_id": 2, "boost": false,
        "max_boost_performance": null, "spoke_ha": true, "spoke_gw_size": null})"),
                              second);
    EXPECT_TRUE(first.contains("enable_spoke_egress"));
    EXPECT_FALSE(second.contains("enable_spoke_egress"));
    EXPECT_FALSE(second.contains("account_name"));
    EXPECT_FALSE(global.contains("boost"));
}

TEST_F(CommonTest, VpcOptionsOverAccountOptions) {
    const Json entry =
        Json::parse(R"({"spoke_gw_name": "spoke-with-a-rather-long-name-that-goes-past-fifty-chars",
        "transit_gw_egress_name": "egress", "encrypt_key": null, "enable_spoke_egress": null,
        "spoke_gw_size": 0, "boost": null, "cvnx_cidr": "10.0.0.0/8", "cvnx_cidrs": [],
        "eips": ["1.1.1.1"], "max_boost_performance": true, "spoke_ha": null,
        "retain_peerings": false, "retain_peering_cidrs": [], "customized_single_ip_snat": null,
        "az_affinity": true})");
    Json options = {{"boost", "false"},
                    {"max_boost_performance", nullptr},
                    {"spoke_gw_size", "c5.large"},
                    {"spoke_ha", "true"}};
    // The options already hold the account's values, and the entry is looked up by its VPC id. The
    // name is cut to its first 50 characters, which drops "-chars" from the 56 given. The boolean
    // max_boost_performance replaces the account's null as the text "true".
    Common::readVpcOption(Json{{"vpc-1", entry}}, "vpc-1", options);
    EXPECT_EQ(options["spoke_gw_name"], "spoke-with-a-rather-long-name-that-goes-past-fifty");
    EXPECT_EQ(options["spoke_gw_size"], "c5.large");  // 0 is no size
    EXPECT_EQ(options["spoke_ha"], "true");           // null keeps the account's
    EXPECT_EQ(options["boost"], "false");
    EXPECT_EQ(options["max_boost_performance"], "true");
    EXPECT_EQ(options["cvnx_cidr"], "10.0.0.0/8");
    EXPECT_EQ(options["az_affinity"], true);
    // The conflict is only reported: boost is "false" here, yet max_boost_performance has been
    // stored all the same.
    EXPECT_EQ(records(), std::vector<std::string>{
                             "ERROR   **Error** max_boost_performance can only be set when boost "
                             "is set to True"});
    // Missing and null differ: the null boost above was accepted, but an entry without the
    // az_affinity key raises KeyError.
    Json incomplete = entry;
    incomplete.erase("az_affinity");
    EXPECT_THROW(Common::readVpcOption(Json{{"vpc-1", incomplete}}, "vpc-1", options),
                 gatewarden::KeyError);
}
