// The run configurations in examples/ are what operators copy: each must load
// through the program's own loader and checks, name a workflow the program
// has, and use only keys the program reads (a misspelt key would be ignored
// without a word).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "base/errors.hpp"
#include "base/logging.hpp"
#include "commands/base_flow_handler.hpp"
#include "commands/prepare_ngw_az_affinity.hpp"
#include "core/ConfigShaper.hpp"
#include "core/ConfigShaperVpcMigration.hpp"
#include "core/Globals.hpp"
#include "core/config.hpp"
#include "core/config_gw_sizing_table.hpp"
#include "gatewarden/main.hpp"
#include "lib/corvane_backend.hpp"
#include "lib/test.hpp"
#include "lib/utillib.hpp"
#include "support/log_capture.hpp"
#include "support/source_tree.hpp"
#include "support/temp_folder.hpp"

using gatewarden::Json;
namespace core = gatewarden::core;
namespace support = gatewarden::testing_support;

namespace {

// Paths start from the source tree, so the result does not depend on the folder the test binary is
// started in.
std::string examplePath(const std::string& name) {
    return (support::sourceDir() / "examples" / name).string();
}

Json loadExample(const std::string& name) {
    return core::config::load_from_yaml(examplePath(name));
}

// The id must be present and a string. A configuration without one throws from at() and fails the
// test by exception instead of returning false.
bool isRegisteredWorkflow(const Json& config) {
    const auto& registry = gatewarden::commands::BaseFlowHandler::map();
    return registry.contains(config.at("id").get<std::string>());
}

// The keys of every mapping in `value`, at any depth.
void collectKeys(const Json& value, std::set<std::string>& keys) {
    // Lists are walked as well, because accounts, regions and VPCs sit in them; a scalar ends the
    // recursion. The set merges equal names from different depths, so {"a": [{"b": 1}, {"b": 2}]}
    // gives just a and b, with no trace of where each one stood.
    if (value.is_object()) {
        for (const auto& [key, item] : value.items()) {
            keys.insert(key);
            collectKeys(item, keys);
        }
    } else if (value.is_array()) {
        for (const Json& item : value) {
            collectKeys(item, keys);
        }
    }
}

// The key paths of every mapping in `value` ("vpc.vpc_id").
void collectPaths(const Json& value, const std::string& prefix, std::set<std::string>& paths) {
    // Unlike collectKeys, this keeps the position of a key but does not enter lists: {"a": {"b":
    // [{"c": 1}]}} gives "a" and "a.b", and nothing for c. The prefix carries its own trailing
    // dot, so the top-level call passes an empty one.
    if (!value.is_object()) {
        return;
    }
    for (const auto& [key, item] : value.items()) {
        paths.insert(prefix + key);
        collectPaths(item, prefix + key + ".", paths);
    }
}

// The YAML block of README.md that holds `marker`.
std::string readmeYamlBlock(const std::string& marker) {
    const std::string readme = support::readText(support::sourceDir() / "README.md");
    const std::string open = "```yaml\n";
    // Starting again at start + 1 finds the next opening fence, so the blocks are tried in file
    // order and the first one with the marker wins.
    for (auto start = readme.find(open); start != std::string::npos;
         start = readme.find(open, start + 1)) {
        const auto body = start + open.size();
        const auto end = readme.find("```", body);
        // For a block that is never closed, end is npos. The count is then still larger than what
        // remains, and substr stops at the end of the text.
        const std::string block = readme.substr(body, end - body);
        if (block.find(marker) != std::string::npos) {
            return block;
        }
    }
    // Empty stands for "no such block"; the caller asserts on it before using the text.
    return {};
}

// Restores what the checks below set process-wide.
class Examples : public ::testing::Test {
  protected:
    // This runs after a failed assertion too, so a dry_run flag or controller settings left by one
    // test do not reach the next. Configuring with an empty object brings back the default
    // controller settings.
    void TearDown() override {
        core::Globals::reset();
        gatewarden::lib::corvane_backend::configure(Json::object());
        gatewarden::lib::test::Test::resetForTests();
    }
};

struct PerVpcExample {
    std::string file;
    std::string id;
};

// The multi-account example is not listed here: its VPCs are nested under accounts and regions and
// must be translated first, which its own test does.
const std::vector<PerVpcExample> kPerVpcExamples = {
    {"replace_ngw_retain_eip_no_tmp_ngw.yaml", "replace_ngw_retain_eip_no_tmp_ngw"},
    {"keep_one_ngw_per_az.yaml", "keep_one_ngw_per_az"},
    {"prepare_ngw_az_affinity.yaml", "prepare_ngw_az_affinity"},
};

}  // namespace

TEST_F(Examples, PerVpcConfigurationsPassTheRunsOwnChecks) {
    for (const auto& example : kPerVpcExamples) {
        SCOPED_TRACE(example.file);
        const Json config = loadExample(example.file);
        // Being registered is not enough: an example copied from another one with the old id left
        // in would still name a workflow. The id is therefore compared with the one expected for
        // this file.
        EXPECT_EQ(config.at("id"), example.id);
        EXPECT_TRUE(isRegisteredWorkflow(config));

        // What every workflow builds first; it checks the id, the sections
        // and the backup layout.
        const core::ConfigShaper shaper(config);
        // The controller's CA and time-outs, checked before the run starts.
        EXPECT_NO_THROW(gatewarden::lib::corvane_backend::configure(config));
        // The spoke gateway tags, where given, convert without ending the run.
        if (shaper.has("spoke_gw_tag")) {
            EXPECT_NO_THROW(
                gatewarden::lib::utillib::Common::extractSpokeGwTag(shaper.attr("spoke_gw_tag")));
        }
    }
}

TEST_F(Examples, ControllerSettingsOfTheSpokeExampleAreTheDefaults) {
    // The example states the defaults; a changed default must change it too.
    Json config = loadExample("replace_ngw_retain_eip_no_tmp_ngw.yaml");
    gatewarden::lib::corvane_backend::configure(config);
    // The settings are taken as a copy before the next configure call replaces them. Holding a
    // reference instead could compare the defaults with themselves.
    const auto documented = gatewarden::lib::corvane_backend::settings();
    gatewarden::lib::corvane_backend::configure(Json::object());
    const auto defaults = gatewarden::lib::corvane_backend::settings();
    EXPECT_EQ(documented.connect_timeout, defaults.connect_timeout);
    EXPECT_EQ(documented.total_timeout, defaults.total_timeout);
    EXPECT_EQ(documented.ca_bundle, defaults.ca_bundle);
}

TEST_F(Examples, ZoneAffinityExampleListsItsSpareElasticIps) {
    const core::ConfigShaper shaper(loadExample("prepare_ngw_az_affinity.yaml"));
    EXPECT_NO_THROW(gatewarden::commands::prepare_ngw_az_affinity::configured_eips(shaper));
}

TEST_F(Examples, MultiAccountConfigurationGivesARunConfigurationPerVpc) {
    const Json config = loadExample("delete_ngws_release_eips_multiple_account.yaml");
    EXPECT_TRUE(isRegisteredWorkflow(config));
    // The capture must be in place before the walk, since it gathers the errors logged by the
    // option readers and shapers; the test compares them with an empty list at the end.
    gatewarden::testing::LogCapture errors("gatewarden", gatewarden::logging::ERROR);

    // The checks of the walk: global options, then each account's.
    Json options = Json::object();
    // One options object goes through the global reader first and then through the account reader
    // for each account, so the order of these calls matters.
    gatewarden::lib::utillib::Common::readGlobalConfigOption(config, options);
    std::vector<std::string> vpcs;
    const Json& accounts = config.at("account_info");
    for (std::size_t a = 0; a < accounts.size(); ++a) {
        gatewarden::lib::utillib::Common::readAccountOption(accounts[a], options);
        const Json& regions = accounts[a].at("regions");
        for (std::size_t r = 0; r < regions.size(); ++r) {
            for (std::size_t v = 0; v < regions[r].at("vpcs").size(); ++v) {
                // The three indexes pick one VPC out of the whole configuration: account a, region
                // r within it, VPC v within that. The result must then satisfy the same
                // ConfigShaper as a configuration written for a single VPC.
                const Json one =
                    core::ConfigShaperMultipleVpcMigration(config, a, r, v).getConfig();
                const core::ConfigShaper shaper(one);
                vpcs.push_back(shaper.attr("vpc_id").get<std::string>());
            }
        }
    }
    // Comparing the messages themselves, not their number, makes a failure print what was logged.
    EXPECT_EQ(errors.messages(), std::vector<std::string>{});
    // Without this, an example with no accounts or no VPCs would run the loops zero times and
    // pass.
    EXPECT_FALSE(vpcs.empty());
    // The log folder of the run comes from the translation of the first VPC.
    const Json first = core::ConfigShaperVpcMigration(config).getConfig();
    EXPECT_EQ(first.at("log_output_path"), config.at("terraform").at("terraform_output"));
}

TEST_F(Examples, SizeTablePassesItsValidationInAscendingOrder) {
    // A capture that has begun must be ended before another can start. The refusal is caught below
    // for that reason, so that the capture is still closed and the test reports the status itself.
    testing::internal::CaptureStdout();
    Json data;
    try {
        data = core::config_gw_sizing_table::load_from_yaml(examplePath("gw_sizing_table.yaml"));
    } catch (const gatewarden::SystemExit& exit) {
        ADD_FAILURE() << "the table was refused, status " << exit.status;
    }
    // Anything printed counts as a complaint about the table, even when loading succeeds.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const auto table = gatewarden::gatewarden::size_list(data);
    ASSERT_FALSE(table.empty());
    // As written, so that the file reads as the run uses it.
    std::vector<std::string> written;
    for (const Json& entry : data.at("gw_sizing_table")) {
        written.push_back(entry.at("instance").get<std::string>());
    }
    std::vector<std::string> used;
    for (const auto& entry : table) {
        used.push_back(entry.first);
    }
    // Equality covers both order and completeness: an entry that size_list moved, dropped or added
    // would make the two lists differ.
    EXPECT_EQ(written, used);
}

TEST_F(Examples, EgressTestInputNamesAProbe) {
    support::TempFolder folder("gw-examples");
    // The flag is process-wide and has to be set before the call; the fixture's TearDown clears
    // it.
    core::Globals::dry_run = true;  // prepares the test without writing or running it
    const Json prepared = gatewarden::lib::test::Test::generate_test_config(
        examplePath("egress-test.yaml"), folder / "egress-test.json",
        Json{{"gw_name", "prod-vpc-spoke"}});
    EXPECT_EQ(prepared.at("phase"), "migration");
    EXPECT_TRUE(prepared.at("command").is_array());
}

TEST_F(Examples, EveryKeyIsOneTheProgramReads) {
    const std::string code = support::programSources();
    const std::vector<std::string> files = {
        "replace_ngw_retain_eip_no_tmp_ngw.yaml",
        "keep_one_ngw_per_az.yaml",
        "prepare_ngw_az_affinity.yaml",
        "delete_ngws_release_eips_multiple_account.yaml",
        "gw_sizing_table.yaml",
    };
    for (const auto& file : files) {
        std::set<std::string> keys;
        collectKeys(loadExample(file), keys);
        for (const auto& key : keys) {
            // The key is searched for with its quotes, so "vpc_id" in the sources does not count
            // as a use of vpc. A match shows that the name occurs as a whole string somewhere, not
            // that it is read in the section where the example puts it.
            EXPECT_NE(code.find('"' + key + '"'), std::string::npos)
                << file << ": no source file names the key " << key;
        }
    }
}

TEST_F(Examples, ReadmeRunConfigurationPassesTheChecksAndUsesTheExamplesKeys) {
    const std::string block = readmeYamlBlock("id: replace_ngw_retain_eip_no_tmp_ngw");
    ASSERT_FALSE(block.empty()) << "README.md shows no run configuration";
    support::TempFolder folder("gw-readme");
    {
        // The inner scope closes the stream, which writes out its buffer before the loader opens
        // the file.
        std::ofstream out(folder / "run.yaml");
        out << block;
    }
    const Json config = core::config::load_from_yaml(folder / "run.yaml");
    EXPECT_TRUE(isRegisteredWorkflow(config));
    // Construction is itself the check: a configuration the shaper refuses ends the test with an
    // exception.
    const core::ConfigShaper shaper(config);
    EXPECT_NO_THROW(gatewarden::lib::corvane_backend::configure(config));

    std::set<std::string> shown;
    std::set<std::string> explained;
    collectPaths(config, "", shown);
    collectPaths(loadExample("replace_ngw_retain_eip_no_tmp_ngw.yaml"), "", explained);
    for (const auto& path : shown) {
        // The comparison goes one way. The README may show fewer settings than the example file,
        // but each path it shows must be there too, in the same section: a vpc_id at the top level
        // does not match "vpc.vpc_id".
        EXPECT_TRUE(explained.contains(path)) << path << " is not in the example file";
    }
}
