/*
 * Checks how ConfigShaper flattens a sectioned configuration into one set of attributes, derives
 * the backup layout and the default account name from it, and refuses input it cannot use. The
 * tests that build a shaper start from a fresh baseConfig() and mostly change one or two keys, so
 * the change explains the result. Sections are merged over the top level in the order vpc,
 * controller, backup, test, and a later value wins unless it is null. Refusals are tables of a
 * change, an error type and its message, run through expectRefused. The last test calls the merge
 * and default steps directly.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/errors.hpp"
#include "base/pytext.hpp"
#include "core/ConfigShaper.hpp"
#include "test_config_shaper_cases.hpp"

using gatewarden::Json;
using gatewarden::core::ConfigShaper;

namespace {

// Builds a new mapping on each call, so a test may edit its copy freely. It is accepted as it
// stands, and the tables depend on its values: the null aws_account_name triggers the default
// name, and the account id is text because a number would lose its leading zero.
Json baseConfig() {
    return Json::parse(R"({
        "id": "replace_ngw_retain_eip_no_tmp_ngw",
        "hs_mode": 1,
        "log_output_path": "/srv/out",
        "workflow_account": {},
        "vpc": {"vpc_id": "vpc-1", "aws_account_id": "012345678901", "role_name": "ops",
                "region": "us-east-1", "spoke_gw_name": "spoke", "spoke_gw_size": null,
                "eips": ["1.2.3.4"], "tag_rtbl": {"key": "k"}},
        "controller": {"controller_ip": "10.0.0.1", "controller_user": "admin",
                       "controller_password_env": "PW", "aws_account_name": null},
        "backup": {"backup_folder": "/srv/backups", "s3_bucket": "bkt", "ngw_backup_dir": "ngw"},
        "test": {"input_test_config": "in", "output_test_config": "out", "enable_test": false}
    })");
}

}  // namespace

TEST(ConfigShaper, MergePrecedenceAndAttributes) {
    struct Case {
        const char* what;
        // Edits a private copy of baseConfig() before the shaper is built.
        std::function<void(Json&)> change;
        const char* attribute;
        Json expected;
    };
    // Each neighbouring pair of sections gets its own row, so together the rows fix the whole
    // order. The default name is "aws-" plus the merged account id: a controller id of "999" gives
    // "aws-999", and an integer id is written out as text. Only a null name is filled in; an empty
    // one is a value and stays.
    const std::vector<Case> cases = {
        {"section beats top level", [](Json& c) { c["region"] = "top"; }, "region", "us-east-1"},
        {"null never overrides",
         [](Json& c) {
             // The null in the vpc section is skipped during the merge, so "top" survives. Without
             // that rule an unset key in a section would wipe out a configured value.
             c["region"] = "top";
             c["vpc"]["region"] = nullptr;
         },
         "region", "top"},
        {"key only in a section, null, is added", [](Json& c) { c["test"]["extra"] = nullptr; },
         "extra", nullptr},
        {"controller beats vpc",
         [](Json& c) {
             c["vpc"]["same"] = "vpc";
             c["controller"]["same"] = "controller";
         },
         "same", "controller"},
        {"backup beats controller",
         [](Json& c) {
             c["controller"]["same"] = "controller";
             c["backup"]["same"] = "backup";
         },
         "same", "backup"},
        {"test beats backup",
         [](Json& c) {
             c["backup"]["same"] = "backup";
             c["test"]["same"] = "test";
         },
         "same", "test"},
        {"nested mapping replaced whole",
         [](Json& c) {
             // The merge is shallow: the section's {"key": "k"} takes the place of this mapping,
             // and "value" does not carry over.
             c["tag_rtbl"] = {{"key", "a"}, {"value", "b"}};
         },
         "tag_rtbl", Json{{"key", "k"}}},
        {"section attribute as configured", [](Json& c) { c["vpc_id"] = "vpc-top"; }, "vpc",
         baseConfig()["vpc"]},
        {"merged vpc_id is the section's", [](Json& c) { c["vpc_id"] = "vpc-top"; }, "vpc_id",
         "vpc-1"},
        {"default account name", [](Json&) {}, "aws_account_name", "aws-012345678901"},
        {"default name from an integer id",
         [](Json& c) { c["vpc"]["aws_account_id"] = 123456789012; }, "aws_account_name",
         "aws-123456789012"},
        {"empty name stays empty", [](Json& c) { c["controller"]["aws_account_name"] = ""; },
         "aws_account_name", ""},
        {"default name uses the merged account id",
         [](Json& c) { c["controller"]["aws_account_id"] = "999"; }, "aws_account_name", "aws-999"},
        {"unknown keys become attributes", [](Json& c) { c["anything"] = Json::array({1}); },
         "anything", Json::array({1})},
        {"top-level backup_layout is replaced", [](Json& c) { c["backup_layout"] = "mine"; },
         "backup_layout",
         Json{{"base_path", "/srv/backups"},
              {"relative_path", "ngw/012345678901/vpc-1"},
              {"bucket_name", "bkt"}}},
    };
    for (const auto& c : cases) {
        Json config = baseConfig();
        c.change(config);
        // Kept for the comparison after construction, which would reveal a merge or a default
        // written back into the caller's mapping.
        const Json before = config;
        const ConfigShaper shaper(config);
        EXPECT_EQ(shaper.attr(c.attribute), c.expected) << c.what;
        EXPECT_EQ(config, before) << c.what << ": the caller's mapping changed";
    }
}

// Two account ids are in play on purpose. The layout reads the vpc section itself and keeps
// 012345678901, while the account name uses the merged id, where the controller's 999 wins. Taking
// the merged id for the layout would move the backups to another folder.
TEST(ConfigShaper, BackupLayoutUsesTheVpcSectionAccountId) {
    Json config = baseConfig();
    config["controller"]["aws_account_id"] = "999";
    config["vpc"]["vpc_id"] = "vpc-7";
    const ConfigShaper shaper(config);
    EXPECT_EQ(shaper.backup_layout().getRelativePath(), "ngw/012345678901/vpc-7");
    EXPECT_EQ(shaper.backup_layout().getAbsolutePath(), "/srv/backups/ngw/012345678901/vpc-7");
    EXPECT_EQ(shaper.backup_layout().getBucketName(), "bkt");
    // Also shows that the twelve-digit rule applies to the id used in the layout, since 999 passes
    // here.
    EXPECT_EQ(shaper.attr("aws_account_name"), "aws-999");
}

// The shaper must hold deep copies: the edits below go into a nested array and a nested section,
// which a shallow copy would still share.
TEST(ConfigShaper, ObjectSharesNothingWithTheCallersMapping) {
    Json config = baseConfig();
    const ConfigShaper shaper(config);
    config["vpc"]["eips"].push_back("5.6.7.8");
    config["vpc"]["region"] = "eu-west-1";
    EXPECT_EQ(shaper.attr("eips"), Json::array({"1.2.3.4"}));
    // The section attribute is checked as well as the merged one, because the two are separate
    // copies of the same values.
    EXPECT_EQ(shaper.attr("vpc")["region"], "us-east-1");
    EXPECT_EQ(shaper, ConfigShaper(baseConfig()));  // built again: an equal object
}

// Pins the error type and the exact text for each kind of bad input. A missing key is a KeyError
// whose text is the key in quotes, and a section or layout value of the wrong type is a TypeError
// that names the type found.
TEST(ConfigShaper, FailuresNameWhatIsWrong) {
    const std::vector<gatewarden::testing_support::RefusedConfig> cases = {
        {"no id", [](Json& c) { c.erase("id"); }, "KeyError", "'id'"},
        {"id of no per-VPC command",
         [](Json& c) { c["id"] = "delete_ngws_release_eips_multiple_account"; }, "Exception",
         "Invalid config delete_ngws_release_eips_multiple_account, expecting "
         "['delete_ngws_release_eips', 'replace_ngw_with_new_eip', "
         "'replace_ngw_retain_eip_no_tmp_ngw', 'replace_ngw_with_new_eip_and_test', "
         "'keep_one_ngw_per_az', 'prepare_ngw_az_affinity', 'replace_ngw_with_az_affinity', "
         "'gw_sizing_table']!"},
        {"section missing", [](Json& c) { c.erase("controller"); }, "KeyError", "'controller'"},
        {"section left empty", [](Json& c) { c["test"] = nullptr; }, "TypeError",
         "c2 must be a dict, not NoneType"},
        {"section a list", [](Json& c) { c["vpc"] = Json::array(); }, "TypeError",
         "c2 must be a dict, not list"},
        {"no backup folder", [](Json& c) { c["backup"].erase("backup_folder"); }, "KeyError",
         "'backup_folder'"},
        {"no backup dir", [](Json& c) { c["backup"].erase("ngw_backup_dir"); }, "KeyError",
         "'ngw_backup_dir'"},
        {"account id only outside the vpc section",
         [](Json& c) {
             // Moving the id to the top level leaves it in the merged attributes, yet construction
             // still fails, because the layout looks only in the vpc section.
             c["vpc"].erase("aws_account_id");
             c["aws_account_id"] = "1";
         },
         "KeyError", "'aws_account_id'"},
        {"no vpc id", [](Json& c) { c["vpc"].erase("vpc_id"); }, "KeyError", "'vpc_id'"},
        {"no bucket", [](Json& c) { c["backup"].erase("s3_bucket"); }, "KeyError", "'s3_bucket'"},
        {"no account name key", [](Json& c) { c["controller"].erase("aws_account_name"); },
         "KeyError", "'aws_account_name'"},
        // A null folder would become a folder called "None".
        {"null backup folder", [](Json& c) { c["backup"]["backup_folder"] = nullptr; }, "TypeError",
         "backup layout value 'backup_folder' must be a text or an integer, not NoneType"},
        {"null vpc id", [](Json& c) { c["vpc"]["vpc_id"] = nullptr; }, "TypeError",
         "backup layout value 'vpc_id' must be a text or an integer, not NoneType"},
    };
    // Building the object is enough to trigger the refusal; no attribute has to be read first.
    gatewarden::testing_support::expectRefused(
        baseConfig(), cases, [](const Json& config) { ConfigShaper shaper(config); });
}

// Each value is joined into the VPC's folder and its S3 prefix as it stands:
// one that would name another folder is refused before any folder is used.
TEST(ConfigShaper, LayoutValuesThatNameAnotherFolderAreRefused) {
    // Makes a change that sets one key of one section. It captures by value because the returned
    // function outlives this call, and a reference to value would dangle.
    const auto set = [](const char* section, const char* key, Json value) {
        return [=](Json& c) { c[section][key] = value; };
    };
    // Here the types are acceptable but the content is not, hence ValueError where a null gives
    // TypeError. An integer is turned into text before the check: 7 is refused as '7', and
    // 12345678901 has only eleven digits, which is what 012345678901 becomes when written as a
    // number. "vpc-12g" fails on the g, which is no hexadecimal digit.
    const std::vector<gatewarden::testing_support::RefusedConfig> cases = {
        {"empty vpc id: the account's folder", set("vpc", "vpc_id", ""), "ValueError",
         "refusing vpc_id '': a VPC id is \"vpc-\" and hexadecimal digits"},
        {"vpc id ..", set("vpc", "vpc_id", ".."), "ValueError",
         "refusing vpc_id '..': a VPC id is \"vpc-\" and hexadecimal digits"},
        {"vpc id without digits", set("vpc", "vpc_id", "vpc-"), "ValueError",
         "refusing vpc_id 'vpc-': a VPC id is \"vpc-\" and hexadecimal digits"},
        {"vpc id with a path", set("vpc", "vpc_id", "vpc-1/../vpc-2"), "ValueError",
         "refusing vpc_id 'vpc-1/../vpc-2': a VPC id is \"vpc-\" and hexadecimal digits"},
        {"vpc id of no hex digits", set("vpc", "vpc_id", "vpc-12g"), "ValueError",
         "refusing vpc_id 'vpc-12g': a VPC id is \"vpc-\" and hexadecimal digits"},
        {"vpc id a number", set("vpc", "vpc_id", 7), "ValueError",
         "refusing vpc_id '7': a VPC id is \"vpc-\" and hexadecimal digits"},
        {"empty account id", set("vpc", "aws_account_id", ""), "ValueError",
         "refusing aws_account_id '': an AWS account id is twelve digits"},
        {"account id of eleven digits", set("vpc", "aws_account_id", "01234567890"), "ValueError",
         "refusing aws_account_id '01234567890': an AWS account id is twelve digits"},
        {"account id ..", set("vpc", "aws_account_id", ".."), "ValueError",
         "refusing aws_account_id '..': an AWS account id is twelve digits"},
        {"account id a short number", set("vpc", "aws_account_id", 12345678901), "ValueError",
         "refusing aws_account_id '12345678901': an AWS account id is twelve digits"},
        {"empty backup dir", set("backup", "ngw_backup_dir", ""), "ValueError",
         "refusing ngw_backup_dir '': no folder is named"},
        {"backup dir ..", set("backup", "ngw_backup_dir", ".."), "ValueError",
         "refusing ngw_backup_dir '..': it holds the part '..'"},
        {"backup dir absolute", set("backup", "ngw_backup_dir", "/ngw"), "ValueError",
         "refusing ngw_backup_dir '/ngw': it must be a relative path without empty parts"},
        {"backup dir ending in /", set("backup", "ngw_backup_dir", "ngw/"), "ValueError",
         "refusing ngw_backup_dir 'ngw/': it must be a relative path without empty parts"},
        {"backup dir .", set("backup", "ngw_backup_dir", "a/./b"), "ValueError",
         "refusing ngw_backup_dir 'a/./b': it holds the part '.'"},
        {"empty backup folder: the root", set("backup", "backup_folder", ""), "ValueError",
         "refusing backup_folder '': no folder is named"},
        {"backup folder /", set("backup", "backup_folder", "/"), "ValueError",
         "refusing backup_folder '/': it holds an empty part"},
        {"backup folder with ..", set("backup", "backup_folder", "/srv/../etc"), "ValueError",
         "refusing backup_folder '/srv/../etc': it holds the part '..'"},
        {"backup folder with //", set("backup", "backup_folder", "/srv//b"), "ValueError",
         "refusing backup_folder '/srv//b': it holds an empty part"},
    };
    gatewarden::testing_support::expectRefused(
        baseConfig(), cases, [](const Json& config) { ConfigShaper shaper(config); });

    // What a VPC id, an account id and folders look like in practice.
    const std::vector<std::function<void(Json&)>> accepted = {
        set("vpc", "vpc_id", "vpc-0123456789ABCDEF0"),   set("vpc", "aws_account_id", 123456789012),
        set("backup", "backup_folder", "/srv/backups/"), set("backup", "backup_folder", "backups"),
        set("backup", "ngw_backup_dir", "team/ngw"),
    };
    // The other side of the rules: upper-case hexadecimal digits, a twelve-digit integer, a
    // relative backup folder and a backup dir of several parts all pass. A closing slash is
    // allowed on backup_folder, though "ngw/" is refused as ngw_backup_dir.
    for (const auto& change : accepted) {
        Json config = baseConfig();
        change(config);
        // The braces matter: ConfigShaper(config) as a statement would declare a new variable
        // named config instead of building a shaper from the existing one.
        EXPECT_NO_THROW(ConfigShaper{config}) << config.dump();
    }
}

// Reading an unknown name throws, while has() answers the same question without an exception.
TEST(ConfigShaper, MissingAttributeIsAnAttributeError) {
    const ConfigShaper shaper(baseConfig());
    try {
        shaper.attr("nope");
        // Reached only if attr() returned; FAIL also leaves the test, so the checks after the
        // catch are skipped.
        FAIL() << "no error";
    } catch (const gatewarden::AttributeError& error) {
        EXPECT_STREQ(error.what(), "'ConfigShaper' object has no attribute 'nope'");
    }
    EXPECT_FALSE(shaper.has("nope"));
    // The base configuration has no such key: the shaper adds it.
    EXPECT_TRUE(shaper.has("backup_layout"));
    // Its value is an empty mapping, so has() reports presence and not whether there is content.
    EXPECT_TRUE(shaper.has("workflow_account"));
}

TEST(ConfigShaper, MergeContextAndSetDefaultDirectly) {
    const Json c1 = {{"a", 1}, {"b", {{"x", 1}}}, {"c", 3}};
    const Json c2 = {{"b", {{"y", 2}}}, {"c", nullptr}, {"d", nullptr}};
    // Traced key by key: a is only in c1 and stays 1, b is replaced whole so x is gone, c keeps 3
    // because a null does not override, and d is added as null because c1 lacks it.
    const Json merged = ConfigShaper::_mergeContext(c1, c2);
    EXPECT_EQ(gatewarden::dumps(merged), R"({"a": 1, "b": {"y": 2}, "c": 3, "d": null})");
    // The merge returns a new mapping and leaves its first argument alone.
    EXPECT_EQ(c1["b"], Json({{"x", 1}}));
    // A null on either side is refused rather than treated as an empty mapping.
    EXPECT_THROW(ConfigShaper::_mergeContext(nullptr, c2), gatewarden::TypeError);
    EXPECT_THROW(ConfigShaper::_mergeContext(c1, "text"), gatewarden::TypeError);

    Json context = {{"aws_account_name", nullptr}};
    // A null name needs an account id to build the default from; without one the call fails
    // instead of inventing a name.
    EXPECT_THROW(ConfigShaper::_setDefault(context), gatewarden::KeyError);
    context["aws_account_id"] = 42;
    // Works in place on its argument. The id 42 becomes "aws-42", so this step does not check the
    // number of digits.
    ConfigShaper::_setDefault(context);
    EXPECT_EQ(context["aws_account_name"], "aws-42");
}
