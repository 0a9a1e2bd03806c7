// A command-line option parser that behaves the way operators of this tool
// have always known its command line: long options with exact names first and
// unambiguous prefixes second, "--opt=value" and "--opt value", a value that
// looks like a negative number taken as a value, "--" ending the options, the
// usual "usage:" and "<prog>: error: ..." texts on standard error with status
// 2, and help on standard output with status 0. The stock C++ option
// libraries do not take long-option prefixes, hence this one.
//
// Only what the tool's two parsers need is here: optional options (no
// positional arguments), values that are text or integers, flags, repeated
// options that collect their values, mutually exclusive groups and the help
// option.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.hpp"

namespace gatewarden::gatewarden::option_parser {

// What an option does when it is given.
enum class Action {
    Store,      // keeps its one value (a later occurrence wins)
    StoreTrue,  // a flag: true when given
    Append,     // appends its one value to a list, in command-line order
    Help,       // writes the help and ends the process with status 0
};

enum class ValueType { Text, Integer };

struct Option {
    std::vector<std::string> flags;  // "--yaml_file", or "-h" and "--help"
    std::string dest;                // the value's name in the parse result
    Action action = Action::Store;
    ValueType type = ValueType::Text;
    Json default_value = nullptr;  // flags default to false
    bool required = false;
    std::string help;  // empty: the option is listed without a help text
};

// Where a parser writes, and how wide its usage and help may be.
struct Output {
    std::ostream* out;  // help
    std::ostream* err;  // usage and errors
    int columns;        // terminal width; texts are wrapped two columns short
};

// The terminal width the way the option texts have always been wrapped: the
// environment variable COLUMNS when it holds a positive number, else the width
// of the terminal on standard output, else 80.
int terminal_columns();

// The process's output streams at the terminal's width.
Output standard_output();

class OptionParser {
  public:
    // `prog` names the program in usage and error texts; `description` follows
    // the usage in the help; `add_help` adds -h/--help first.
    OptionParser(std::string prog, std::string description, bool add_help,
                 Output output = standard_output());

    // Adds an option, in the order of the help and usage texts. `group` is an
    // id from add_exclusive_group, or nothing.
    void add_option(Option option, std::optional<int> group = std::nullopt);
    // A new mutually exclusive group (optional: none of its options need be
    // given); returns its id.
    int add_exclusive_group();
    // Takes over every option of `parent` and its exclusive groups, in order.
    void add_parent(const OptionParser& parent);

    struct Parsed {
        // One entry per option but help, in option order: the value given or
        // the default.
        Json values;
        // Everything that no option of this parser took, in order.
        std::vector<std::string> extras;
        // Of the extras, those that stood as options (unknown to this parser).
        std::vector<std::string> unknown_options;
    };

    // Lenient parse: sets aside what it does not know. Still rejects bad
    // values, missing values, conflicts within a group, ambiguous prefixes
    // and missing required options (error(): status 2).
    Parsed parse_known_args(const std::vector<std::string>& args) const;
    // Strict parse: anything set aside is rejected as well.
    Json parse_args(const std::vector<std::string>& args) const;

    // True when `arg` names one of this parser's options: exactly, by a
    // prefix of one (ambiguous or not), or as "-x..." for a short option -x.
    bool knows_option(std::string_view arg) const;
    // The option a long option name stands for: its exact name, or a prefix
    // of exactly one option; null otherwise.
    const Option* resolve_long(std::string_view name) const;

    std::string format_usage() const;
    std::string format_help() const;

    // Writes the usage and "<prog>: error: <message>" to the error stream and
    // ends the process with status 2 (throws SystemExit).
    [[noreturn]] void error(const std::string& message) const;
    // error() naming arguments that the parser does not take.
    [[noreturn]] void reject_unrecognized(const std::vector<std::string>& args) const;

    const std::string& prog() const { return prog_; }
    const std::vector<Option>& options() const { return options_; }

  private:
    struct Match {
        const Option* option;  // null: an option this parser does not have
        std::string flag;
        std::optional<std::string> explicit_value;
    };

    std::optional<Match> classify(const std::string& arg) const;
    // The options `arg` (two characters at least) may stand for: for
    // "--name[=value]" every flag that begins with name; for "-x..." the
    // short flag -x, the rest being its value, and every flag beginning with
    // arg. An exact name is among them.
    std::vector<Match> prefix_matches(const std::string& arg) const;
    const Option* find_flag(std::string_view flag) const;
    std::string usage_body(int width) const;
    int width() const;

    std::string prog_;
    std::string description_;
    Output output_;
    std::vector<Option> options_;
    std::vector<std::optional<int>> option_groups_;  // parallel to options_
    int group_count_ = 0;
};

// The name an error gives an option: its flags joined by "/" ("-h/--help").
std::string option_name(const Option& option);

// Greedy line wrapping of text whose blanks are already single, breaking a
// word longer than `width` (the help texts' wrapping).
std::vector<std::string> wrap_text(const std::string& text, int width);

// Reads an integer the way the command line always has: blanks around it, a
// sign, digits with single "_" between them. Values beyond 64 bits saturate
// (they mean the same as the largest limit). Nothing when it is no integer.
std::optional<std::int64_t> parse_integer(std::string_view text);

}  // namespace gatewarden::gatewarden::option_parser
