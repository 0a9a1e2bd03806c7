/*
 * Matches command-line arguments against a table of registered options, and lays out the usage and
 * help text from the same table. Parsing classifies the arguments into a pattern string first,
 * then walks that pattern, filling a JSON object with values and setting aside what it cannot
 * place. Options and their exclusive groups sit in two parallel vectors, so registration has to be
 * finished before parsing starts. A parse error writes the usage and throws SystemExit with status
 * 2; a help request prints the help and throws it with status 0.
 */
#include "gatewarden/option_parser.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <regex>

#include "base/errors.hpp"
#include "base/pytext.hpp"
#include "base/text.hpp"

namespace gatewarden::gatewarden::option_parser {

namespace {

constexpr std::string_view kUsagePrefix = "usage: ";

// Widths count characters, not bytes: a program name may be non-ASCII.
std::size_t text_length(std::string_view text) {
    // Skips UTF-8 continuation bytes, which have the form 10xxxxxx, so a two-byte letter such as
    // "é" counts once.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            text += separator;
        }
        text += items[i];
    }
    return text;
}

// Such an option needs exactly one value; the others take none. Parsing, usage and help all rely
// on this one test.
bool takes_value(const Option& option) {
    return option.action == Action::Store || option.action == Action::Append;
}

std::string metavar(const Option& option) {
    return ascii_upper(option.dest);
}

// "-5" or "-.5": a value, not an option (no option of ours looks like one).
bool looks_like_negative_number(std::string_view arg) {
    // Static, so the pattern is compiled once. "-12.5" matches; "-5." and "-1e3" do not.
    static const std::regex number(R"(^-\d+$|^-\d*\.\d+$)");
    return std::regex_match(arg.begin(), arg.end(), number);
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Blank runs become one blank; blanks at both ends go.
std::string collapse_blanks(std::string_view text) {
    std::string result;
    bool pending_blank = false;
    for (char c : text) {
        if (is_blank(c)) {
            // A blank is only remembered here and written before the next visible character.
            // Leading blanks find an empty result and trailing ones never meet another character,
            // so both vanish: "  a \n b " becomes "a b".
            pending_blank = !result.empty();
            continue;
        }
        if (pending_blank) {
            result += ' ';
            pending_blank = false;
        }
        result += c;
    }
    return result;
}

std::string bracketed(const std::string& text) {
    std::string part = "[";
    part += text;
    part += ']';
    return part;
}

// Lines of usage parts, each line at most `text_width` wide where it can be.
// With a `prefix`, the first line leaves room for it instead of the indent.
std::vector<std::string> usage_lines(const std::vector<std::string>& parts,
                                     const std::string& indent, int text_width,
                                     std::optional<std::string_view> prefix) {
    std::vector<std::string> lines;
    std::vector<std::string> line;
    const long indent_length = static_cast<long>(indent.size());
    // Starts one short because each part is counted with a blank before it, and the first part of
    // a line has none. With an indent of 7, a first part of 5 characters brings the length to 6 +
    // 1 + 5 = 12.
    long line_length = prefix ? static_cast<long>(text_length(*prefix)) - 1 : indent_length - 1;
    for (const auto& part : parts) {
        const long part_length = static_cast<long>(text_length(part));
        // A line is closed only if it holds something, so a part wider than the whole width gets a
        // line of its own instead of producing empty ones.
        if (line_length + 1 + part_length > text_width && !line.empty()) {
            lines.push_back(indent + join(line, " "));
            line.clear();
            line_length = indent_length - 1;
        }
        line.push_back(part);
        line_length += part_length + 1;
    }
    if (!line.empty()) {
        lines.push_back(indent + join(line, " "));
    }
    if (prefix && !lines.empty()) {
        // Every line was built with the indent; the first loses it because the caller puts the
        // prefix there.
        lines.front() = lines.front().substr(indent.size());
    }
    return lines;
}

}  // namespace

int terminal_columns() {
    if (const char* env = std::getenv("COLUMNS")) {
        // A value that is no integer or lies outside 1 to 99999 is ignored, and the terminal is
        // asked instead. Oversized numbers arrive saturated and so fail the range test too.
        if (auto columns = parse_integer(env); columns && *columns > 0 && *columns < 100000) {
            return static_cast<int>(*columns);
        }
    }
    winsize size{};
    // Fails when standard output is not a terminal, such as a pipe or a file; the width is then
    // 80.
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}

Output standard_output() {
    return Output{&std::cout, &std::cerr, terminal_columns()};
}

std::string option_name(const Option& option) {
    return join(option.flags, "/");
}

// Accepts blanks around the number, one sign, and decimal digits with single underscores between
// them: "1_000" is 1000, while "_1", "1__0", "1_" and "- 5" give nothing. A number beyond 64 bits
// is not refused but held at the nearest limit.
std::optional<std::int64_t> parse_integer(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_blank(text.back())) {
        text.remove_suffix(1);
    }
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    // Accumulated as a negative number: its range reaches the 64-bit minimum.
    std::int64_t value = 0;
    bool saturated = false;
    bool previous_was_digit = false;
    for (char c : text) {
        if (c == '_') {
            if (!previous_was_digit) {
                return std::nullopt;
            }
            previous_was_digit = false;
            continue;
        }
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        previous_was_digit = true;
        const int digit = c - '0';
        // Tests before multiplying, since signed overflow is undefined. For digit 8 the bound is
        // -922337203685477580, from which the minimum is still reached; for digit 9 it is one
        // higher, so the same value saturates. The scan goes on after that, because a later bad
        // character must still refuse the text.
        if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) {
            saturated = true;
        } else {
            value = value * 10 - digit;
        }
    }
    if (!previous_was_digit) {
        return std::nullopt;
    }
    if (saturated) {
        return negative ? std::numeric_limits<std::int64_t>::min() : kMax;
    }
    if (!negative) {
        // The minimum has no positive counterpart, so negating it would overflow:
        // 9223372036854775808 becomes the maximum.
        return value == std::numeric_limits<std::int64_t>::min() ? kMax : -value;
    }
    return value;
}

// Fills each line with as many words as fit in `width` characters. Only the space character
// separates words, so callers pass text through collapse_blanks first.
std::vector<std::string> wrap_text(const std::string& text, int width) {
    // Words and the blanks between them, consumed from the back.
    std::vector<std::string> chunks;
    for (std::size_t i = 0; i < text.size();) {
        const bool blank = text[i] == ' ';
        std::size_t j = i;
        while (j < text.size() && (text[j] == ' ') == blank) {
            ++j;
        }
        chunks.push_back(text.substr(i, j - i));
        i = j;
    }
    // Reversed so that taking the next chunk is a cheap pop from the end.
    std::reverse(chunks.begin(), chunks.end());
    auto is_space = [](const std::string& chunk) { return !chunk.empty() && chunk[0] == ' '; };

    std::vector<std::string> lines;
    while (!chunks.empty()) {
        std::vector<std::string> line;
        long length = 0;
        // The blank at which the previous line broke must not indent this one. Only the first line
        // may begin with a blank.
        if (is_space(chunks.back()) && !lines.empty()) {
            chunks.pop_back();
        }
        while (!chunks.empty()) {
            const long chunk_length = static_cast<long>(text_length(chunks.back()));
            if (length + chunk_length > width) {
                break;
            }
            line.push_back(chunks.back());
            chunks.pop_back();
            length += chunk_length;
        }
        // A word wider than a full line can never fit, so it is cut to fill what is left of this
        // one. At width 10, after "ab " the first 7 letters of a 12-letter word go here and 5
        // remain for the next line. A width below 1 still takes one byte, or the loop would never
        // end.
        if (!chunks.empty() && static_cast<long>(text_length(chunks.back())) > width) {
            const long room = width < 1 ? 1 : width - length;
            std::string& word = chunks.back();
            line.push_back(word.substr(0, static_cast<std::size_t>(room)));
            word.erase(0, static_cast<std::size_t>(room));
            if (word.empty()) {
                chunks.pop_back();
            }
        }
        if (!line.empty() && is_space(line.back())) {
            line.pop_back();
        }
        if (!line.empty()) {
            lines.push_back(join(line, ""));
        }
    }
    return lines;
}

OptionParser::OptionParser(std::string prog, std::string description, bool add_help, Output output)
    : prog_(std::move(prog)), description_(std::move(description)), output_(output) {
    // Registered before any other option, so help comes first in the usage and in the option list.
    if (add_help) {
        add_option(Option{.flags = {"-h", "--help"},
                          .dest = "help",
                          .action = Action::Help,
                          .help = "show this help message and exit"});
    }
}

void OptionParser::add_option(Option option, std::optional<int> group) {
    // A switch without a default of its own reads as false when it is not given, so callers need
    // not handle null.
    if (option.action == Action::StoreTrue && option.default_value.is_null()) {
        option.default_value = false;
    }
    // Both vectors grow together: the group of an option is found by its index. Growth can move
    // the options, so a pointer from find_flag must not be kept across this call.
    options_.push_back(std::move(option));
    option_groups_.push_back(group);
}

int OptionParser::add_exclusive_group() {
    return group_count_++;
}

void OptionParser::add_parent(const OptionParser& parent) {
    // The parent's group numbers are shifted past those in use here, so its groups do not merge
    // with this parser's own. With two groups here, the parent's group 0 becomes 2. The options
    // are copied; later additions to the parent do not show up.
    const int group_base = group_count_;
    group_count_ += parent.group_count_;
    for (std::size_t i = 0; i < parent.options_.size(); ++i) {
        // The parent's help option is dropped when this parser already has "-h", which would
        // otherwise be listed twice.
        if (parent.options_[i].action == Action::Help && find_flag("-h") != nullptr) {
            continue;
        }
        std::optional<int> group = parent.option_groups_[i];
        if (group) {
            *group += group_base;
        }
        add_option(parent.options_[i], group);
    }
}

// Exact spelling only; of two options with the same flag the one registered first wins.
const Option* OptionParser::find_flag(std::string_view flag) const {
    for (const auto& option : options_) {
        if (std::find(option.flags.begin(), option.flags.end(), flag) != option.flags.end()) {
            return &option;
        }
    }
    return nullptr;
}

// Expects an argument that begins with "-" and has more after it. The result has one entry per
// matching flag, so an option with two flags that share the prefix appears twice. "--ver=3" looks
// for flags starting with "--ver" and carries "3" as the value.
std::vector<OptionParser::Match> OptionParser::prefix_matches(const std::string& arg) const {
    std::vector<Match> matches;
    if (arg[1] == '-') {
        // Long options: the prefix ends at "=", whatever follows is the value.
        const auto equals = arg.find('=');
        const std::string prefix = arg.substr(0, equals);
        std::optional<std::string> value;
        if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
        }
        for (const auto& option : options_) {
            for (const auto& flag : option.flags) {
                if (flag.starts_with(prefix)) {
                    matches.push_back(Match{&option, flag, value});
                }
            }
        }
        return matches;
    }
    // A short option may carry its value glued on ("-xVALUE").
    const std::string short_flag = arg.substr(0, 2);
    for (const auto& option : options_) {
        for (const auto& flag : option.flags) {
            if (flag == short_flag) {
                matches.push_back(Match{&option, flag, arg.substr(2)});
            } else if (flag.starts_with(arg)) {
                // Flags with one dash can be abbreviated too: "-ver" finds a flag "-version".
                matches.push_back(Match{&option, flag, std::nullopt});
            }
        }
    }
    return matches;
}

// Nothing: the argument is a value. A match without option: an option that
// this parser does not have.
std::optional<OptionParser::Match> OptionParser::classify(const std::string& arg) const {
    if (arg.empty() || arg[0] != '-') {
        return std::nullopt;
    }
    // An exact flag wins over prefixes, so "--dry" is not ambiguous beside "--dry-run".
    if (const Option* option = find_flag(arg)) {
        return Match{option, arg, std::nullopt};
    }
    if (arg.size() == 1) {
        // A lone "-" is a value.
        return std::nullopt;
    }
    // Tried before the prefix search, which would read "-n=3" as the flag "-n" with the glued
    // value "=3" rather than "3".
    if (const auto equals = arg.find('='); equals != std::string::npos) {
        if (const Option* option = find_flag(std::string_view(arg).substr(0, equals))) {
            return Match{option, arg.substr(0, equals), arg.substr(equals + 1)};
        }
    }
    auto matches = prefix_matches(arg);
    if (matches.size() > 1) {
        std::vector<std::string> flags;
        for (const auto& match : matches) {
            flags.push_back(match.flag);
        }
        // Does not return: error() throws.
        error("ambiguous option: " + arg + " could match " + join(flags, ", "));
    }
    if (matches.size() == 1) {
        return matches.front();
    }
    // Reached only when no flag matches, so a registered flag always takes precedence. An
    // unmatched "-5" or "-a b" is then a value and may follow an option that needs one.
    if (looks_like_negative_number(arg) || arg.find(' ') != std::string::npos) {
        return std::nullopt;
    }
    return Match{nullptr, arg, std::nullopt};
}

// An ambiguous prefix counts as known here, and nothing is thrown, unlike in classify().
bool OptionParser::knows_option(std::string_view arg) const {
    return arg.size() >= 2 && arg[0] == '-' && !prefix_matches(std::string(arg)).empty();
}

// Finds the option behind a bare long name, in full or abbreviated. Null covers an unknown name,
// an ambiguous one and one with "=" in it.
const Option* OptionParser::resolve_long(std::string_view name) const {
    if (!name.starts_with("--") || name.find('=') != std::string_view::npos) {
        return nullptr;
    }
    if (const Option* option = find_flag(name)) {
        return option;
    }
    const auto matches = prefix_matches(std::string(name));
    return matches.size() == 1 ? matches.front().option : nullptr;
}

// Unknown options and stray values are no error here: they come back in the result, so the caller
// can compare them with another parser or reject them. Malformed, conflicting and missing options
// still end the run.
OptionParser::Parsed OptionParser::parse_known_args(const std::vector<std::string>& args) const {
    Parsed parsed;
    parsed.values = Json::object();
    // Defaults go in first, so each option but help has its key in the result even when it is not
    // given.
    for (const auto& option : options_) {
        if (option.action != Action::Help) {
            parsed.values[option.dest] = option.default_value;
        }
    }

    // Every argument is classified before any is taken, so an ambiguous
    // prefix is reported whatever precedes it. 'O' option, 'A' value, '-' the
    // "--" after which everything is a value.
    std::string pattern;
    std::vector<std::optional<Match>> matches(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--") {
            pattern += '-';
            // One letter per argument keeps the pattern and `args` on the same index: "--n 3 --
            // -x" gives "OA-A" if "--n" is known. The entries of `matches` after "--" stay empty
            // and are never read, as no 'O' follows.
            pattern.append(args.size() - i - 1, 'A');
            break;
        }
        matches[i] = classify(args[i]);
        pattern += matches[i] ? 'O' : 'A';
    }

    std::set<const Option*> seen;
    auto group_of = [this](const Option* option) {
        // The distance from the start of options_ is the index, so `option` has to point into that
        // vector, as pointers from find_flag do.
        return option_groups_[static_cast<std::size_t>(option - options_.data())];
    };
    auto take = [&](const Option* option, const std::optional<std::string>& value) {
        seen.insert(option);
        Json converted = true;
        if (value) {
            converted = *value;
            if (option->type == ValueType::Integer) {
                const auto number = parse_integer(*value);
                if (!number) {
                    error("argument " + option_name(*option) +
                          ": invalid int value: " + py_repr_text(*value));
                }
                converted = *number;
            }
        }
        // Compares with the options taken so far, so the later of two conflicting options is named
        // first in the message. Repeating the same option is allowed.
        if (const auto group = group_of(option)) {
            for (const auto& other : options_) {
                if (&other != option && group_of(&other) == group && seen.contains(&other)) {
                    error("argument " + option_name(*option) + ": not allowed with argument " +
                          option_name(other));
                }
            }
        }
        switch (option->action) {
            case Action::Store:
                parsed.values[option->dest] = std::move(converted);
                break;
            case Action::StoreTrue:
                parsed.values[option->dest] = true;
                break;
            case Action::Append: {
                Json& list = parsed.values[option->dest];
                // A default that is a list is kept and extended; null or anything else gives way
                // to a new list.
                if (!list.is_array()) {
                    list = Json::array();
                }
                list.push_back(std::move(converted));
                break;
            }
            // Acts at once, so later arguments are not converted and missing required options go
            // unreported. An ambiguous prefix anywhere is still reported first, since
            // classification is already done.
            case Action::Help:
                *output_.out << format_help() << std::flush;
                throw SystemExit{0};
        }
    };

    // Takes the option at `index` with its value; returns the next index.
    auto consume_option = [&](std::size_t index) -> std::size_t {
        Match match = *matches[index];
        // Whether an unknown option takes a value cannot be told, so only the option itself is
        // consumed. In "--foo 3" the "3" is collected as a stray value on the next round.
        if (match.option == nullptr) {
            parsed.extras.push_back(args[index]);
            parsed.unknown_options.push_back(args[index]);
            return index + 1;
        }
        // Short flags glued together ("-hh") are taken one after the other.
        std::vector<std::pair<const Option*, std::optional<std::string>>> taken;
        std::size_t stop = index + 1;
        while (true) {
            const Option* option = match.option;
            if (match.explicit_value) {
                const std::string& value = *match.explicit_value;
                // Handles short switches glued together. With switches "-a" and "-b" and a value
                // option "-c", "-abc5" is first "-a" with "bc5", then "-b" with "c5", then "-c"
                // with "5", which ends the run as its value.
                if (!takes_value(*option) && match.flag[1] != '-' && !value.empty()) {
                    taken.emplace_back(option, std::nullopt);
                    const std::string next_flag = std::string(1, match.flag[0]) + value[0];
                    const Option* next = find_flag(next_flag);
                    if (next == nullptr) {
                        error("argument " + option_name(*option) + ": ignored explicit argument " +
                              py_repr_text(value));
                    }
                    match = Match{next, next_flag, std::nullopt};
                    if (value.size() > 1) {
                        match.explicit_value = value.substr(1);
                    }
                    continue;
                }
                // Reached by a long switch with a value, such as "--flag=x", and by an empty one,
                // as in "--flag=".
                if (!takes_value(*option)) {
                    error("argument " + option_name(*option) + ": ignored explicit argument " +
                          py_repr_text(value));
                }
                taken.emplace_back(option, value);
                break;
            }
            if (takes_value(*option)) {
                // Only an argument classified as a value will do: neither another option nor "--"
                // can fill the place, but "-5" can when no flag matches it.
                if (index + 1 >= pattern.size() || pattern[index + 1] != 'A') {
                    error("argument " + option_name(*option) + ": expected one argument");
                }
                taken.emplace_back(option, args[index + 1]);
                stop = index + 2;
            } else {
                taken.emplace_back(option, std::nullopt);
            }
            break;
        }
        // Taken only once the whole argument has been read, so "-hx" without a "-x" option reports
        // the error instead of printing the help.
        for (const auto& [option, value] : taken) {
            take(option, value);
        }
        return stop;
    };

    std::size_t index = 0;
    const auto last_option = pattern.rfind('O');
    // While `index` is not past the last option, another 'O' is sure to be found, so the search
    // below cannot fail.
    while (last_option != std::string::npos && index <= last_option) {
        const std::size_t next_option = pattern.find('O', index);
        for (; index < next_option; ++index) {
            parsed.extras.push_back(args[index]);
        }
        index = consume_option(index);
    }
    // What follows the last option is left over, a "--" included.
    for (; index < args.size(); ++index) {
        parsed.extras.push_back(args[index]);
    }

    std::vector<std::string> missing;
    for (const auto& option : options_) {
        // Only an option actually given counts; a default does not satisfy a required one.
        if (option.required && !seen.contains(&option)) {
            missing.push_back(option_name(option));
        }
    }
    if (!missing.empty()) {
        error("the following arguments are required: " + join(missing, ", "));
    }
    return parsed;
}

Json OptionParser::parse_args(const std::vector<std::string>& args) const {
    Parsed parsed = parse_known_args(args);
    if (!parsed.extras.empty()) {
        reject_unrecognized(parsed.extras);
    }
    // Moved explicitly, because returning a member of a local object would copy it.
    return std::move(parsed.values);
}

int OptionParser::width() const {
    return output_.columns - 2;
}

// Returns the usage without its "usage: " prefix, which the callers add but whose width is already
// counted here.
std::string OptionParser::usage_body(int text_width) const {
    // Each part is wrapped as a whole: a bracketed option or group, or one
    // word of a required option.
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < options_.size(); ++i) {
        const Option& option = options_[i];
        auto text_of = [](const Option& o) {
            return takes_value(o) ? o.flags.front() + " " + metavar(o) : o.flags.front();
        };
        if (const auto group = option_groups_[i]) {
            std::vector<std::string> members;
            // Gathers neighbours of one group into a single bracket, as in "[--a | --b]". Members
            // separated by another option end up in separate brackets, so a group should be
            // registered in one run.
            for (; i < options_.size() && option_groups_[i] == group; ++i) {
                members.push_back(text_of(options_[i]));
            }
            // The inner loop stops past the group and the outer loop steps on again: for members 3
            // and 4 it stops at 5, goes back to 4, and the outer step reaches 5.
            --i;
            parts.push_back(bracketed(join(members, " | ")));
        } else if (option.required) {
            parts.push_back(option.flags.front());
            if (takes_value(option)) {
                parts.push_back(metavar(option));
            }
        } else {
            parts.push_back(bracketed(text_of(option)));
        }
    }

    std::string usage = prog_;
    if (!parts.empty()) {
        usage += " " + join(parts, " ");
    }
    const std::size_t prefix_length = kUsagePrefix.size();
    if (static_cast<long>(prefix_length + text_length(usage)) <= text_width) {
        return usage;
    }
    std::vector<std::string> lines;
    const std::size_t prog_length = text_length(prog_);
    // A program name that leaves enough room has the options aligned after it: "gatewarden" gives
    // an indent of 7 + 10 + 1 = 18. At a width of 78 the limit is 58.5, so names of up to 51
    // characters qualify.
    if (static_cast<double>(prefix_length + prog_length) <= 0.75 * text_width) {
        const std::string indent(prefix_length + prog_length + 1, ' ');
        std::vector<std::string> with_prog{prog_};
        with_prog.insert(with_prog.end(), parts.begin(), parts.end());
        lines = parts.empty() ? std::vector<std::string>{prog_}
                              : usage_lines(with_prog, indent, text_width, kUsagePrefix);
    } else {
        // A longer name stands alone on the first line, and the options start below it, indented
        // by the prefix only.
        const std::string indent(prefix_length, ' ');
        lines = usage_lines(parts, indent, text_width, std::nullopt);
        lines.insert(lines.begin(), prog_);
    }
    return join(lines, "\n");
}

std::string OptionParser::format_usage() const {
    return std::string(kUsagePrefix) + usage_body(width()) + "\n";
}

std::string OptionParser::format_help() const {
    const int text_width = width();
    std::string help = std::string(kUsagePrefix) + usage_body(text_width) + "\n\n";
    if (const std::string description = collapse_blanks(description_); !description.empty()) {
        help += join(wrap_text(description, std::max(text_width, 11)), "\n") + "\n\n";
    }

    constexpr int kIndent = 2;
    // The help column is at most 24 and moves left on narrow terminals: a text width of 30 gives
    // 10, and it never goes below 4.
    const int max_help_position = std::min(24, std::max(text_width - 20, 4));
    auto invocation = [](const Option& option) {
        if (!takes_value(option)) {
            return join(option.flags, ", ");
        }
        std::vector<std::string> forms;
        for (const auto& flag : option.flags) {
            forms.push_back(flag + " " + metavar(option));
        }
        return join(forms, ", ");
    };
    int longest = 0;
    for (const auto& option : options_) {
        longest = std::max(longest, static_cast<int>(text_length(invocation(option))) + kIndent);
    }
    // If the longest header is "-h, --help", it takes 12 columns with its indent, so the help
    // starts at column 14 and headers may fill 14 - 2 - 2 = 10. The help keeps at least 11
    // columns, however narrow the terminal.
    const int help_position = std::min(longest + 2, max_help_position);
    const int help_width = std::max(text_width - help_position, 11);
    const int action_width = help_position - kIndent - 2;

    std::string items;
    for (const auto& option : options_) {
        const std::string header = invocation(option);
        const std::string help_text = collapse_blanks(option.help);
        items += std::string(kIndent, ' ');
        if (help_text.empty()) {
            items += header + "\n";
            continue;
        }
        const auto help_lines = wrap_text(help_text, help_width);
        const int header_length = static_cast<int>(text_length(header));
        // A header that fits is padded so that its help starts in the common column; a longer one
        // keeps its line and the help begins on the next.
        if (header_length <= action_width) {
            items += header +
                     std::string(static_cast<std::size_t>(action_width - header_length), ' ') +
                     "  ";
        } else {
            items += header + "\n" + std::string(static_cast<std::size_t>(help_position), ' ');
        }
        for (std::size_t i = 0; i < help_lines.size(); ++i) {
            if (i > 0) {
                items += std::string(static_cast<std::size_t>(help_position), ' ');
            }
            items += help_lines[i] + "\n";
        }
    }
    if (!items.empty()) {
        help += "options:\n" + items;
    }
    // Trims the blank lines left by whichever section came last, so the text ends with exactly one
    // newline.
    while (!help.empty() && help.back() == '\n') {
        help.pop_back();
    }
    return help + "\n";
}

// Never returns, and callers depend on that: they go on to use values that would be invalid after
// a failure. It throws instead of exiting, so main() can still shut down the logging.
void OptionParser::error(const std::string& message) const {
    *output_.err << format_usage() << prog_ << ": error: " << message << "\n" << std::flush;
    throw SystemExit{2};
}

void OptionParser::reject_unrecognized(const std::vector<std::string>& args) const {
    error("unrecognized arguments: " + join(args, " "));
}

}  // namespace gatewarden::gatewarden::option_parser
