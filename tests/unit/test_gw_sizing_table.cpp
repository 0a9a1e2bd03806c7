/*
 * Runs YAML text through the size table validator and checks both ways it can end: a plain
 * mapping, or a JSON list of failures on standard output together with a SystemExit. load()
 * gathers either ending into an Outcome, and pathsAndKinds() strips the messages so that tests can
 * compare paths and kinds. Other exceptions are not caught by load(), so the tests that expect
 * them call the table functions directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/errors.hpp"
#include "base/pytext.hpp"
#include "base/yaml.hpp"
#include "core/config_gw_sizing_table.hpp"
#include "support/temp_folder.hpp"

using gatewarden::Json;
namespace table = gatewarden::core::config_gw_sizing_table;

namespace {

// Either result is filled, with status 0, or printed is filled, with the exit status. The member
// not reached stays null.
struct Outcome {
    int status = 0;  // 0 when the table passed
    Json printed;    // the failures printed on standard output
    Json result;     // the table when it passed
};

Outcome load(const std::string& yaml_text) {
    Outcome outcome;
    // Parsed before the capture starts, so a YAML syntax error cannot leave standard output
    // captured.
    const Json parsed = gatewarden::yaml::load_string(yaml_text);
    testing::internal::CaptureStdout();
    try {
        outcome.result = table::load_from_dict(parsed);
    } catch (const gatewarden::SystemExit& exit) {
        outcome.status = exit.status;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    if (!out.empty()) {
        EXPECT_EQ(out.back(), '\n');
        // The first newline must also be the last character, which proves that all failures were
        // printed as a single line.
        EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line: " << out;
        outcome.printed = Json::parse(out);
    }
    return outcome;
}

// The path mixes keys and zero-based row numbers: gw_sizing_table, 1, throughput means the
// throughput of the second row.
Json failure(Json loc, const char* type) {
    return {{"loc", std::move(loc)}, {"type", type}};
}

// The printed failures without their messages, for comparing paths and kinds.
Json pathsAndKinds(const Json& printed) {
    // Keeps the printed order, so the comparisons also fix the order in which failures are
    // reported.
    Json out = Json::array();
    for (const auto& f : printed) {
        out.push_back({{"loc", f.at("loc")}, {"type", f.at("type")}});
    }
    return out;
}

}  // namespace

TEST(GwSizingTable, ValidTablesComeBackAsPlainMappings) {
    // Surrounding white space is stripped from ids and instance names, including the no-break
    // space and the ideographic space of the second case.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"id: '  gw_sizing_table  '\ngw_sizing_table:\n  - {instance: ' c5.large ', throughput: "
         "500}\n"
         "  - {instance: t3.small, throughput: 1.5e+3}\n",
         // each throughput as the file writes it
         R"({"id": "gw_sizing_table", "gw_sizing_table": [{"instance": "c5.large", "throughput": 500}, )"
         R"({"instance": "t3.small", "throughput": 1500.0}]})"},
        {"id: \"\\u00a0gw_sizing_table\\u3000\"\ngw_sizing_table: [{instance: a, throughput: 1}]\n",
         R"({"id": "gw_sizing_table", "gw_sizing_table": [{"instance": "a", "throughput": 1}]})"},
    };
    for (const auto& [text, expected] : cases) {
        const Outcome outcome = load(text);
        EXPECT_EQ(outcome.status, 0) << text;
        // Compared as text because 500 and 500.0 are equal as JSON numbers; the dump shows whether
        // an integer stayed an integer.
        EXPECT_EQ(gatewarden::dumps(outcome.result), expected) << text;
    }
}

TEST(GwSizingTable, FailuresPrintedAsJsonWithTheirPathsAndStatusOne) {
    // A bad id ends the check at once, so the empty row beside not_a_command is not reported. With
    // a good id the failures of all rows are collected. At the top level an unknown key comes
    // before the missing table, while within a row an unknown key comes after the failures of the
    // known fields.
    const std::vector<std::pair<std::string, Json>> cases = {
        // a missing id is reported alone, whatever else is wrong
        {"gw_sizing_table: [{instance: 1}]\nextra: 1\n", Json::array({failure({"id"}, "missing")})},
        {"id: not_a_command\ngw_sizing_table: [{}]\n",
         Json::array({failure({"id"}, "value_error")})},
        {"id: 5\n", Json::array({failure({"id"}, "string_type")})},
        {"id: gw_sizing_table\nextra: 1\n", Json::array({failure({"extra"}, "extra_forbidden"),
                                                         failure({"gw_sizing_table"}, "missing")})},
        // a table without sizes: nothing could ever be sized from it
        {"id: gw_sizing_table\n", Json::array({failure({"gw_sizing_table"}, "missing")})},
        {"id: gw_sizing_table\ngw_sizing_table:\n",
         Json::array({failure({"gw_sizing_table"}, "list_type")})},
        {"id: gw_sizing_table\ngw_sizing_table: []\n",
         Json::array({failure({"gw_sizing_table"}, "too_short")})},
        {"id: gw_sizing_table\ngw_sizing_table:\n  - {instance: a, throughput: 1}\n"
         "  - {instance: b}\n  - {instance: c, throughput: fast, size: 2}\n",
         Json::array({failure({"gw_sizing_table", 1, "throughput"}, "missing"),
                      failure({"gw_sizing_table", 2, "throughput"}, "float_type"),
                      failure({"gw_sizing_table", 2, "size"}, "extra_forbidden")})},
        // NaN or infinity would break the ascending sort of the table
        {"id: gw_sizing_table\ngw_sizing_table:\n  - {instance: a, throughput: .nan}\n"
         "  - {instance: b, throughput: -.inf}\n",
         Json::array({failure({"gw_sizing_table", 0, "throughput"}, "finite_number"),
                      failure({"gw_sizing_table", 1, "throughput"}, "finite_number")})},
        {"id: gw_sizing_table\ngw_sizing_table:\n  - {instance: a, throughput: true}\n  - plain\n",
         Json::array({failure({"gw_sizing_table", 0, "throughput"}, "float_type"),
                      failure({"gw_sizing_table", 1}, "dict_type")})},
        {"id: gw_sizing_table\ngw_sizing_table: {instance: a}\n",
         Json::array({failure({"gw_sizing_table"}, "list_type")})},
    };
    for (const auto& [text, expected] : cases) {
        const Outcome outcome = load(text);
        EXPECT_EQ(outcome.status, 1) << text;
        EXPECT_EQ(pathsAndKinds(outcome.printed), expected) << text;
        // Messages were left out of the comparison above, so here they just have to be present and
        // not empty.
        for (const auto& f : outcome.printed) {
            EXPECT_FALSE(f.at("msg").get<std::string>().empty());
        }
    }
}

TEST(GwSizingTable, UnknownIdMessageNamesTheKnownIds) {
    const Outcome outcome = load("id: bogus\n");
    // Stops the test unless there is exactly one failure, since the next check reads the first
    // entry.
    ASSERT_EQ(outcome.printed.size(), 1u);
    // The full list of ids in order is part of the message, so adding or reordering a mode id
    // changes this text.
    EXPECT_EQ(outcome.printed[0]["msg"],
              "id must be one of ['delete_ngws_release_eips', 'replace_ngw_with_new_eip', "
              "'replace_ngw_retain_eip_no_tmp_ngw', 'replace_ngw_with_new_eip_and_test', "
              "'keep_one_ngw_per_az', 'prepare_ngw_az_affinity', 'replace_ngw_with_az_affinity', "
              "'gw_sizing_table']");
}

TEST(GwSizingTable, UncaughtErrorsForAnotherCommandIdOrNoMapping) {
    try {
        // The id is known and passes once its spaces are stripped, but it belongs to another
        // command. That raises an ordinary Error and not a printed failure with an exit status.
        table::load_from_dict(Json{{"id", " replace_ngw_with_az_affinity "}});
        // Without this line the test would pass silently if nothing were thrown.
        FAIL() << "no error";
    } catch (const gatewarden::Error& error) {
        EXPECT_STREQ(error.what(), "YAML id attribute is NOT set to \"gw_sizing_table\"");
    }
    EXPECT_THROW(table::load_from_dict(Json::array()), gatewarden::TypeError);
    EXPECT_THROW(table::load_from_dict(nullptr), gatewarden::TypeError);  // an empty file
}

TEST(GwSizingTable, LoadFromYamlFileWithOrWithoutDiscoveryOnly) {
    const gatewarden::testing_support::TempFolder folder("sizes");
    const auto path = folder / "sizes.yaml";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is read back.
    std::ofstream(path) << "id: gw_sizing_table\ngw_sizing_table:\n  - instance: c5.xlarge\n"
                           "    throughput: 1000000000\n";
    const Json result = table::load_from_yaml(path);
    // Passing true as the second argument must give the same table as leaving it out.
    EXPECT_EQ(result, table::load_from_yaml(path, true));
    EXPECT_TRUE(result["gw_sizing_table"][0]["throughput"].is_number_integer());
    // A file that does not exist raises OSError and is not reported as a validation failure.
    EXPECT_THROW(table::load_from_yaml(path + ".missing"), gatewarden::OSError);
}
