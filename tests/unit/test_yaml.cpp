/*
 * Checks how yaml::load_string and yaml::load_file turn YAML text into Json: which type each
 * scalar gets, the order and precedence of mapping keys, and which inputs end in an error. Scalar
 * cases run through value_of, which parses a one-line mapping and returns its value. Error cases
 * compare the start of the exception text, so the source name and position are part of the tested
 * contract. Apart from the file test, which writes its input to a temporary folder, the tests work
 * on strings in memory and share no state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/errors.hpp"
#include "base/pytext.hpp"
#include "base/yaml.hpp"
#include "support/temp_folder.hpp"

using gatewarden::Json;
namespace yaml = gatewarden::yaml;

namespace {

// Places the scalar as a mapping value, since quoting, tags and anchors must be read in that
// position. An empty scalar leaves "v: ", which has to load as null.
Json value_of(const std::string& scalar) {
    return yaml::load_string("v: " + scalar).at("v");
}

}  // namespace

// Expected values are what a YAML 1.1 safe loader (PyYAML) gives, except
// where noted.
TEST(YamlTyping, ScalarsTypedAsYaml11SafeLoader) {
    // Base-60 forms are summed by place: 190:20:30.15 is 190*3600 + 20*60 + 30.15 = 685230.15. The
    // explicit tag changes the leading-zero rule: !!int 012 is read as octal, 8 + 2 = 10, while an
    // untagged 0755 stays text.
    const std::vector<std::pair<std::string, Json>> cases = {
        // null forms
        {"~", nullptr},
        {"null", nullptr},
        {"Null", nullptr},
        {"NULL", nullptr},
        {"", nullptr},
        // booleans in their three casings; other spellings are text
        {"yes", true},
        {"Yes", true},
        {"YES", true},
        {"no", false},
        {"NO", false},
        {"on", true},
        {"On", true},
        {"OFF", false},
        {"true", true},
        {"True", true},
        {"TRUE", true},
        {"false", false},
        {"y", "y"},
        {"n", "n"},
        {"yEs", "yEs"},
        // integers
        {"0", 0},
        {"12", 12},
        {"-12", -12},
        {"+7", 7},
        {"1_000", 1000},
        {"0x1F", 31},
        {"0b101", 5},
        {"1:30", 90},
        {"-1:30", -90},
        {"9223372036854775807", 9223372036854775807LL},
        {"-9223372036854775808", Json(std::numeric_limits<std::int64_t>::min())},
        {"18446744073709551615", Json(18446744073709551615ULL)},
        // digits with a leading zero stay text (an account id), never octal
        {"012345678901", "012345678901"},
        {"0755", "0755"},
        {"0o17", "0o17"},
        // floats need a point; an exponent needs its sign
        {"0.0", 0.0},
        {"1.5", 1.5},
        {"1.0e+5", 100000.0},
        {"1e5", "1e5"},
        {".5", 0.5},
        {"-.5", "-.5"},
        {"1.", 1.0},
        {"1_0.5", 10.5},
        {"190:20:30.15", 685230.15},
        {".inf", std::numeric_limits<double>::infinity()},
        {"-.inf", -std::numeric_limits<double>::infinity()},
        {"+.INF", std::numeric_limits<double>::infinity()},
        // quoted scalars and explicit tags
        {"'yes'", "yes"},
        {"\"12\"", "12"},
        {"'012'", "012"},
        {"'it''s'", "it's"},
        {"\"say \\\"hi\\\"\"", "say \"hi\""},
        {"&k 'q'", "q"},
        {"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80"},
        {"abc", "abc"},
        {"!!str 12", "12"},
        {"!!int '12'", 12},
        {"!!float 1", 1.0},
        {"!!bool yes", true},
        {"!!int 012", 10},
        {"!!null x", nullptr},
        // dates stay text (deliberately: values are JSON)
        {"2024-01-01", "2024-01-01"},
    };
    for (const auto& [scalar, expected] : cases) {
        const Json got = value_of(scalar);
        EXPECT_EQ(got, expected) << "scalar <" << scalar << "> gave " << got.dump();
        // Json equality compares numbers by value across types, so an integer 1 would pass for the
        // 1.0 expected from "1." without this check.
        EXPECT_EQ(got.type(), expected.type()) << "scalar <" << scalar << ">";
    }
    // NaN is unequal to itself, so these two cases cannot sit in the table above.
    EXPECT_TRUE(std::isnan(value_of(".nan").get<double>()));
    EXPECT_TRUE(std::isnan(value_of(".NaN").get<double>()));
}

TEST(YamlTyping, BlockScalarsAreTextAndStructuresKeepOrder) {
    const Json doc = yaml::load_string(
        "zeta: |\n  line 1\n  yes\nalpha: >\n  folded\n  text\nlist:\n  - 1\n  - '1'\n  - [a, no]\n"
        "empty_map: {}\nempty_list: []\n");
    // The literal block keeps its line breaks and leaves "yes" as text; the folded block below
    // joins its lines with a space. Both keep one final newline.
    EXPECT_EQ(doc.at("zeta"), "line 1\nyes\n");
    EXPECT_EQ(doc.at("alpha"), "folded text\n");
    EXPECT_EQ(doc.at("list"), Json::parse(R"([1, "1", ["a", false]])"));
    EXPECT_EQ(doc.at("empty_map"), Json::object());
    EXPECT_EQ(doc.at("empty_list"), Json::array());
    // Reads the keys back by iteration to prove document order; a sorted object would start with
    // alpha.
    std::vector<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        keys.push_back(it.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "alpha", "list", "empty_map", "empty_list"}));
}

TEST(YamlTyping, DuplicateKeyLaterWinsInFirstPlace) {
    const Json doc = yaml::load_string("a: 1\nb: 2\na: 3\n");
    // Comparing the dumped text makes key order count: a takes the value 3 but stays ahead of b.
    EXPECT_EQ(gatewarden::dumps(doc), R"({"a": 3, "b": 2})");
}

TEST(YamlTyping, MergeKeysGiveOwnKeysPrecedence) {
    const Json doc = yaml::load_string(
        "base: &b {x: 1, y: 2}\nother: &o {y: 20, w: 5}\n"
        "one: {<<: *b, z: 3, x: 9}\n"
        "many:\n  <<: [*b, *o]\n  z: 0\n");
    // The merged x and y come first, then the own keys are applied: z is appended and x becomes 9
    // without leaving its place.
    EXPECT_EQ(gatewarden::dumps(doc.at("one")), R"({"x": 9, "y": 2, "z": 3})");
    // Earlier merged mappings win over later ones.
    EXPECT_EQ(gatewarden::dumps(doc.at("many")), R"({"y": 2, "w": 5, "x": 1, "z": 0})");
}

TEST(YamlTyping, NonTextKeysBecomeTheirTextForm) {
    const Json doc = yaml::load_string("1: a\nyes: b\n'2': c\n");
    // Keys are typed before they become text, so a plain yes turns into "True", not "yes".
    EXPECT_EQ(gatewarden::dumps(doc), R"({"1": "a", "True": "b", "2": "c"})");
}

TEST(YamlTyping, ByteOrderMarkIsSkipped) {
    // The literal is split after the mark because a hex escape takes every hex digit that follows,
    // and the "a" would be read as part of \xBF.
    EXPECT_EQ(yaml::load_string("\xEF\xBB\xBF"
                                "a: 'x'\nb: \"y\"\n"),
              Json::parse(R"({"a": "x", "b": "y"})"));
}

TEST(YamlTyping, EmptyDocumentIsNone) {
    EXPECT_TRUE(yaml::load_string("").is_null());
    EXPECT_TRUE(yaml::load_string("# only a comment\n").is_null());
}

TEST(YamlErrors, NameFileLineAndColumn) {
    // Positions are one-based line and column. An unclosed quote is reported where it opens: in
    // the !!str &k case that is column 12, and the doubled quote at the end is an escaped quote,
    // not a close. A byte order mark does not shift the column.
    const std::vector<std::pair<std::string, std::string>> cases = {
        // bad indentation / structure
        {"a: 1\nb: [1, 2\nc: 3\n", "cfg.yaml:3:"},
        {"a:\n  - x\n - y\n", "cfg.yaml:3:"},
        // a tag that would build an application object
        {"a: 1\nb: !!python/object:os.system x\n",
         "cfg.yaml:2:4: could not determine a constructor"},
        {"a: !Custom 1\n", "cfg.yaml:1:4: could not determine a constructor for the tag '!Custom'"},
        {"a: !!int abc\n", "cfg.yaml:1:4: invalid literal for int(): 'abc'"},
        {"a: 1\n---\nb: 2\n", "cfg.yaml:3:1: expected a single document in the stream"},
        {"{[1]: 2}\n", "cfg.yaml:1:2: found unhashable key"},
        {"a: 99999999999999999999999\n", "cfg.yaml:1:4: integer out of range"},
        // a quote never closed would swallow every later line
        {"a: 1\nb: 'open\nc: 3\n",
         "cfg.yaml:2:4: found unexpected end of stream while scanning a quoted scalar"},
        {"a: \"open \\\" still\nc: 3\n", "cfg.yaml:1:4: found unexpected end of stream"},
        {"- x\n- !!str &k 'open''\n", "cfg.yaml:2:12: found unexpected end of stream"},
        {"a: 1\n'b: 2\n", "cfg.yaml:2:1: found unexpected end of stream"},
        {"\xEF\xBB\xBF"
         "a: 'open\nb: 1\n",
         "cfg.yaml:1:4: found unexpected end of stream"},
        // text that is not UTF-8 (a Latin-1 file, a cut or overlong sequence)
        {"a: 1\nb: \"caf\xe9\"\n", "cfg.yaml:2:8: 'utf-8' codec can't decode byte 0xe9"},
        {"a: \xc3\n", "cfg.yaml:1:4: 'utf-8' codec can't decode byte 0xc3"},
        {"a: \xc0\xaf\n", "cfg.yaml:1:4: 'utf-8' codec can't decode byte 0xc0"},
        {"a: \xed\xa0\x80\n", "cfg.yaml:1:4: 'utf-8' codec can't decode byte 0xed"},
    };
    for (const auto& [text, expected] : cases) {
        try {
            yaml::load_string(text, "cfg.yaml");
            // Records the failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << "no error for:\n" << text;
        } catch (const yaml::YamlError& error) {
            // rfind from position 0 matches at the start only, so the wording after the expected
            // prefix is left open.
            EXPECT_EQ(std::string(error.what()).rfind(expected, 0), 0u)
                << "got <" << error.what() << "> for:\n"
                << text;
        }
    }
}

TEST(YamlErrors, AliasLoopsAndBombsAreRefused) {
    // Each level lists the previous one eight times: 10 * 8^10 values in all.
    std::ostringstream bomb;
    // l0 holds 10 values, l1 80, l2 640, and l10 10,737,418,240, all from eleven short lines. The
    // loader has to refuse before it has copied them all.
    bomb << "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int level = 1; level <= 10; ++level) {
        bomb << 'l' << level << ": &l" << level << " [";
        for (int i = 0; i < 8; ++i) {
            bomb << (i ? ", " : "") << "*l" << level - 1;
        }
        bomb << "]\n";
    }
    EXPECT_THROW(yaml::load_string(bomb.str()), yaml::YamlError);

    // Few values, but each a long text: 8^4 copies of 20 000 characters.
    std::ostringstream long_text;
    // l4 expands to only 4096 texts, but these hold 81,920,000 characters, so a limit on the
    // number of values alone could let it through.
    long_text << "t: &t '" << std::string(20000, 'x') << "'\n";
    for (int level = 1; level <= 4; ++level) {
        long_text << 'l' << level << ": &l" << level << " [";
        for (int i = 0; i < 8; ++i) {
            // The first level refers to t, as this document has no l0.
            long_text << (i ? ", " : "") << (level == 1 ? "*t" : "*l" + std::to_string(level - 1));
        }
        long_text << "]\n";
    }
    EXPECT_THROW(yaml::load_string(long_text.str()), yaml::YamlError);
}

TEST(YamlFiles, LoadFileAndMissingFile) {
    const gatewarden::testing_support::TempFolder folder("yaml_files");
    const auto& dir = folder.path();
    const auto path = (dir / "run.yaml").string();
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // load_file reads it.
    std::ofstream(path) << "id: replace_ngw_with_new_eip\nvpc:\n  aws_account_id: 012345678901\n";
    const Json doc = yaml::load_file(path);
    EXPECT_EQ(doc.at("vpc").at("aws_account_id"), "012345678901");

    // Opening the same path again truncates it, so only the broken text remains.
    std::ofstream(path) << "id: [unclosed\n";
    try {
        yaml::load_file(path);
        FAIL() << "no error";
    } catch (const yaml::YamlError& error) {
        // For a file, the path takes the place of the source name in front of the position.
        EXPECT_EQ(std::string(error.what()).rfind(path + ":", 0), 0u) << error.what();
    }
    EXPECT_THROW(yaml::load_file((dir / "missing.yaml").string()), gatewarden::OSError);
}
