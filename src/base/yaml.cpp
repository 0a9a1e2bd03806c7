/*
 * Parses one YAML document into Json by YAML 1.1 rules and reports malformed text as YamlError
 * with source, line and column. load_string drops the byte order mark, checks the encoding, lets
 * yaml-cpp parse, and hands the root node to Builder::build, which recurses through lists and
 * mappings and types each scalar by its tag or its spelling. One Builder serves one load: its
 * counters and its set of inspected scalars grow over the whole tree. It holds only a view of the
 * text, which must outlive it and be the same text yaml-cpp parsed, because node positions index
 * into it.
 */
#include "base/yaml.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <regex>
#include <set>
#include <unordered_set>

#include "base/files.hpp"
#include "base/pytext.hpp"
#include "base/text.hpp"

namespace gatewarden::yaml {

namespace {

// Tags written with `!!` arrive in this long form, so `!!int` is the prefix followed by "int".
constexpr const char* kTagPrefix = "tag:yaml.org,2002:";
// Deep enough for any configuration; stops alias loops and alias bombs.
constexpr int kMaxDepth = 256;
// Mapping keys count too, since keyText also goes through build.
constexpr std::size_t kMaxValues = 1'000'000;
// Aliases copy their text each time they are used: a bound on all the text
// keeps a few lines from expanding into gigabytes.
constexpr std::size_t kMaxTextBytes = 16 * 1024 * 1024;

// The line and column (from 0, in bytes, as yaml-cpp counts them) of a
// position in the text.
YAML::Mark markAt(std::string_view text, std::size_t offset) {
    const std::string_view before = text.substr(0, offset);
    const std::size_t newline = before.rfind('\n');
    YAML::Mark mark;
    mark.pos = static_cast<int>(offset);
    mark.line = static_cast<int>(std::count(before.begin(), before.end(), '\n'));
    mark.column =
        static_cast<int>(newline == std::string_view::npos ? offset : offset - newline - 1);
    return mark;
}

// Where the text stops being UTF-8 (a stray byte, a cut or overlong sequence,
// a surrogate, beyond U+10FFFF); npos when it is all UTF-8.
std::size_t invalidUtf8At(std::string_view text) {
    // char may be signed: without the cast, bytes from 0x80 up could be negative and pass the
    // ASCII test below.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = byte(i);
        std::size_t length;
        char32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            length = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            cp = c & 0x07;
        } else {
            // A continuation byte, or a byte from 0xF8 up, cannot begin a sequence.
            return i;
        }
        // Tested before the continuation bytes are read, so a sequence cut off by the end of the
        // text is not read past it.
        if (i + length > text.size()) {
            return i;
        }
        for (std::size_t k = 1; k < length; ++k) {
            if ((byte(i + k) & 0xC0) != 0x80) {
                return i;
            }
            // Each continuation byte adds six bits: C3 A9 starts with 3 and gives 3 * 64 + 0x29 =
            // 0xE9.
            cp = (cp << 6) | (byte(i + k) & 0x3F);
        }
        static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        // kLeast is indexed by sequence length and holds the smallest code point that needs that
        // length. C0 80 decodes to 0, below the 0x80 required of two bytes, so it is refused as
        // overlong.
        if (cp < kLeast[length] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
            return i;
        }
        i += length;
    }
    return std::string_view::npos;
}

class Builder {
  public:
    Builder(std::string source, std::string_view text) : source_(std::move(source)), text_(text) {}

    // Marks count from 0 and messages from 1. Since it never returns, a function with a result may
    // end a branch with this call.
    [[noreturn]] void fail(const YAML::Mark& mark, const std::string& problem) const {
        throw YamlError(source_ + ":" + std::to_string(mark.line + 1) + ":" +
                        std::to_string(mark.column + 1) + ": " + problem);
    }

    // Converts a node and all below it. The limits are tested before going deeper, so a looping or
    // exploding document stops while it is being expanded. The root has depth 0, and depth 256 is
    // still accepted.
    Json build(const YAML::Node& node, int depth = 0) {
        if (node.IsScalar()) {
            // Counted at each visit, not once per anchor: twenty uses of a 1 MiB anchored text
            // count as 20 MiB and exceed the limit.
            text_bytes_ += node.Scalar().size();
        }
        if (depth > kMaxDepth || ++values_ > kMaxValues || text_bytes_ > kMaxTextBytes) {
            fail(node.Mark(), "document nests too deep or expands too far");
        }
        const std::string tag = node.Tag();
        switch (node.Type()) {
            case YAML::NodeType::Undefined:
            case YAML::NodeType::Null:
                // `!!str` without content is an empty text, not null. This has to come before
                // checkTag, whose list here would refuse "str".
                if (tag == std::string(kTagPrefix) + "str") {
                    return "";
                }
                checkTag(node, tag, {"", "?", "!", "null"});
                return nullptr;
            case YAML::NodeType::Scalar:
                // yaml-cpp gives plain scalars the tag "?" and quoted ones "!". Scalars with an
                // explicit tag are checked as well, since a quote may follow the tag.
                if (tag != "?") {
                    checkQuoteClosed(node);
                }
                return scalar(node, tag);
            case YAML::NodeType::Sequence: {
                checkTag(node, tag, {"", "?", "!", "seq"});
                Json list = Json::array();
                for (const auto& item : node) {
                    list.push_back(build(item, depth + 1));
                }
                return list;
            }
            case YAML::NodeType::Map:
                checkTag(node, tag, {"", "?", "!", "map"});
                return mapping(node, depth);
        }
        fail(node.Mark(), "unknown node kind");
    }

  private:
    // yaml-cpp reads a quoted scalar that is never closed up to the end of
    // the text, so every later line would silently become part of its value.
    void checkQuoteClosed(const YAML::Node& node) {
        // A node without a real mark has position -1, which would turn into a huge offset as
        // size_t.
        std::size_t start = static_cast<std::size_t>(std::max(node.Mark().pos, 0));
        // An alias repeats its anchored node: each place is looked at once.
        if (!checked_.insert(start).second) {
            return;
        }
        const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
        // The node's tag and anchor come before its first character.
        while (start < text_.size() && (text_[start] == '!' || text_[start] == '&')) {
            while (start < text_.size() && !blank(text_[start])) {
                ++start;
            }
            while (start < text_.size() && blank(text_[start])) {
                ++start;
            }
        }
        // Plain and block scalars have no closing quote to look for.
        if (start >= text_.size() || (text_[start] != '\'' && text_[start] != '"')) {
            return;
        }
        const char quote = text_[start];
        for (std::size_t i = start + 1; i < text_.size(); ++i) {
            // A backslash escapes only inside double quotes. In 'C:\' it is ordinary text and the
            // quote after it closes the scalar.
            if (quote == '"' && text_[i] == '\\') {
                ++i;  // an escaped character
            } else if (text_[i] == quote) {
                if (quote == '\'' && i + 1 < text_.size() && text_[i + 1] == '\'') {
                    ++i;  // '' is a quote inside the text
                } else {
                    return;
                }
            }
        }
        // The error points at the opening quote, because the place where the text ran out would
        // say nothing about which scalar is open.
        const YAML::Mark mark = markAt(text_, start);
        fail(mark, "found unexpected end of stream while scanning a quoted scalar");
    }

    void checkTag(const YAML::Node& node, const std::string& tag,
                  std::initializer_list<std::string_view> allowed) const {
        for (std::string_view ok : allowed) {
            // The one-character and empty entries match only as they stand; longer ones also match
            // behind the prefix, so "seq" accepts `!!seq`.
            if (tag == ok || (ok.size() > 1 && tag == std::string(kTagPrefix) + std::string(ok))) {
                return;
            }
        }
        // Tags that would build application objects are never honoured.
        fail(node.Mark(), "could not determine a constructor for the tag " + py_repr_text(tag));
    }

    // An explicit tag overrides the spelling: `!!str 12` stays the text "12". Content that does
    // not fit an explicit int, float or bool tag is an error, whereas an untagged scalar falls
    // back to text.
    Json scalar(const YAML::Node& node, const std::string& tag) {
        const std::string& text = node.Scalar();
        if (tag == "!" || tag == std::string(kTagPrefix) + "str") {
            return text;  // quoted or block scalars, and explicit text
        }
        if (tag == "?" || tag.empty()) {
            return resolvePlain(node, text);
        }
        if (tag == std::string(kTagPrefix) + "int") {
            if (auto number = constructInt(node, text, true)) {
                return *number;
            }
            fail(node.Mark(), "invalid literal for int(): " + py_repr_text(text));
        }
        if (tag == std::string(kTagPrefix) + "float") {
            if (auto number = constructFloat(text)) {
                return *number;
            }
            fail(node.Mark(), "could not convert string to float: " + py_repr_text(text));
        }
        if (tag == std::string(kTagPrefix) + "bool") {
            if (auto value = boolean(text, true)) {
                return *value;
            }
            fail(node.Mark(), "invalid boolean: " + py_repr_text(text));
        }
        if (tag == std::string(kTagPrefix) + "null") {
            return nullptr;
        }
        fail(node.Mark(), "could not determine a constructor for the tag " + py_repr_text(tag));
    }

    // The YAML 1.1 implicit types of a plain scalar.
    Json resolvePlain(const YAML::Node& node, const std::string& text) {
        if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
            return nullptr;
        }
        if (auto value = boolean(text, false)) {
            return *value;
        }
        // The alternatives are binary, decimal, hexadecimal and base 60: "1_000" gives 1000,
        // "0x1F" gives 31 and "1:30" gives 90.
        static const std::regex int_form(
            "[-+]?0b[0-1_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|"
            "[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+");
        // A point is required, and an exponent needs its sign: "1.5e+3" gives 1500.0, while
        // "1.5e3" and "1e5" stay text.
        static const std::regex float_form(
            "[-+]?[0-9][0-9_]*\\.[0-9_]*(?:[eE][-+][0-9]+)?|\\.[0-9][0-9_]*(?:[eE][-+][0-9]+)?|"
            "[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\\.[0-9_]*|[-+]?\\.(?:inf|Inf|INF)|"
            "\\.(?:nan|NaN|NAN)");
        // Digits with a leading zero (an account id such as 012345678901)
        // stay text: the octal reading would silently change them.
        if (std::regex_match(text, int_form)) {
            // Matching the pattern does not guarantee a number: "0b_" matches but has no digits
            // once the underscore is dropped, so the text is kept.
            if (auto number = constructInt(node, text, false)) {
                return *number;
            }
            return text;
        }
        if (std::regex_match(text, float_form)) {
            if (auto number = constructFloat(text)) {
                return *number;
            }
        }
        return text;
    }

    static std::optional<bool> boolean(const std::string& text, bool any_case) {
        static const std::set<std::string> yes = {"yes",  "Yes", "YES", "true", "True",
                                                  "TRUE", "on",  "On",  "ON"};
        static const std::set<std::string> no = {"no",    "No",  "NO",  "false", "False",
                                                 "FALSE", "off", "Off", "OFF"};
        // Plain scalars count only in the listed spellings, so "yEs" stays text; with an explicit
        // `!!bool` any mix of cases is accepted.
        const std::string key = any_case ? ascii_lower(text) : text;
        if (yes.contains(key)) {
            return true;
        }
        if (no.contains(key)) {
            return false;
        }
        return std::nullopt;
    }

    // Integer of a YAML 1.1 int form; nothing when the text is no integer.
    // `allow_octal`: a leading zero means octal (explicit !!int only).
    std::optional<Json> constructInt(const YAML::Node& node, const std::string& text,
                                     bool allow_octal) const {
        // Underscores only separate digits and are dropped wherever they stand, before the sign
        // and the base prefix are looked at.
        std::string value;
        for (char c : text) {
            if (c != '_') {
                value += c;
            }
        }
        bool negative = false;
        if (!value.empty() && (value[0] == '-' || value[0] == '+')) {
            negative = value[0] == '-';
            value.erase(0, 1);
        }
        if (value.empty()) {
            return std::nullopt;
        }
        unsigned __int128 magnitude = 0;
        const auto accumulate = [&](std::string_view digits, int base) -> bool {
            if (digits.empty()) {
                return false;
            }
            for (char c : digits) {
                int d;
                if (c >= '0' && c <= '9') {
                    d = c - '0';
                } else if (c >= 'a' && c <= 'f') {
                    d = c - 'a' + 10;
                } else if (c >= 'A' && c <= 'F') {
                    d = c - 'A' + 10;
                } else {
                    return false;
                }
                // A digit outside the base makes the text no integer, as 8 does in octal or 2 in
                // binary.
                if (d >= base) {
                    return false;
                }
                // The value before this step fits in 64 bits, so multiplying by at most 16 and
                // adding a digit cannot wrap in 128 bits. That is why the limit can be tested
                // afterwards.
                magnitude = magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(d);
                if (magnitude > std::numeric_limits<std::uint64_t>::max()) {
                    // Too large a number is an error even for a plain scalar; it neither falls
                    // back to text nor loses precision as a float.
                    fail(node.Mark(), "integer out of range: " + py_repr_text(text));
                }
            }
            return true;
        };
        bool ok;
        // A lone zero is taken here, because the leading-zero branch below would return nothing
        // for it in a plain scalar.
        if (value == "0") {
            ok = true;
        } else if (value.starts_with("0b")) {
            ok = accumulate(std::string_view(value).substr(2), 2);
        } else if (value.starts_with("0x")) {
            ok = accumulate(std::string_view(value).substr(2), 16);
        } else if (value[0] == '0') {
            if (!allow_octal) {
                return std::nullopt;
            }
            // With an explicit tag, `!!int 010` gives 8.
            ok = accumulate(value, 8);
        } else if (value.find(':') != std::string::npos) {
            ok = true;
            std::size_t start = 0;
            while (ok) {
                const std::size_t colon = value.find(':', start);
                unsigned __int128 before = magnitude;
                // Each base-60 part is read from zero, then 60 times the earlier total is added.
                // For "12:30:45" the total goes 12, then 12 * 60 + 30 = 750, then 750 * 60 + 45 =
                // 45045.
                magnitude = 0;
                ok = accumulate(std::string_view(value).substr(start, colon - start), 10);
                magnitude += before * 60;
                if (colon == std::string::npos) {
                    break;
                }
                start = colon + 1;
            }
        } else {
            ok = accumulate(value, 10);
        }
        if (!ok) {
            return std::nullopt;
        }
        if (magnitude > std::numeric_limits<std::uint64_t>::max()) {
            fail(node.Mark(), "integer out of range: " + py_repr_text(text));
        }
        if (negative) {
            // The negative side reaches one further than the positive: a magnitude of 2**63 is
            // allowed and gives -2**63. Negating in 128 bits keeps that case from overflowing.
            if (magnitude >
                static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + 1) {
                fail(node.Mark(), "integer out of range: " + py_repr_text(text));
            }
            return Json(static_cast<std::int64_t>(-static_cast<__int128>(magnitude)));
        }
        // Signed storage is preferred, and unsigned is used only from 2**63 up, so ordinary
        // numbers have a single Json type.
        if (magnitude <= static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max())) {
            return Json(static_cast<std::int64_t>(magnitude));
        }
        return Json(static_cast<std::uint64_t>(magnitude));
    }

    static std::optional<double> constructFloat(const std::string& text) {
        // Lower case lets one comparison below cover .inf, .Inf and .INF.
        std::string value;
        for (char c : text) {
            if (c != '_') {
                value += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
        }
        // The sign is kept apart so that it covers the whole base-60 total: "-1:30.5" is -(60 +
        // 30.5) = -90.5, where a sign on the first part alone would give -29.5.
        double sign = 1.0;
        if (!value.empty() && (value[0] == '-' || value[0] == '+')) {
            sign = value[0] == '-' ? -1.0 : 1.0;
            value.erase(0, 1);
        }
        if (value == ".inf") {
            return sign * std::numeric_limits<double>::infinity();
        }
        if (value == ".nan") {
            return std::numeric_limits<double>::quiet_NaN();
        }
        const auto parse = [](const std::string& part) -> std::optional<double> {
            if (part.empty()) {
                return std::nullopt;
            }
            char* end = nullptr;
            const double d = std::strtod(part.c_str(), &end);
            // strtod stops quietly at the first character it cannot use, so it must have reached
            // the end of the part. It also reads hexadecimal, "inf" and "nan", which are no YAML
            // floats without the leading point; the letters x and n give them away.
            if (end != part.c_str() + part.size() ||
                part.find_first_of("xXnN") != std::string::npos) {
                return std::nullopt;
            }
            return d;
        };
        if (value.find(':') != std::string::npos) {
            double total = 0.0;
            std::size_t start = 0;
            while (true) {
                const std::size_t colon = value.find(':', start);
                auto part = parse(value.substr(start, colon - start));
                if (!part) {
                    return std::nullopt;
                }
                total = total * 60 + *part;
                if (colon == std::string::npos) {
                    break;
                }
                start = colon + 1;
            }
            return sign * total;
        }
        auto number = parse(value);
        if (!number) {
            return std::nullopt;
        }
        return sign * *number;
    }

    std::string keyText(const YAML::Node& key, int depth) {
        // Json keys are texts, so a list or mapping cannot serve as a key; an empty key is null
        // and is allowed.
        if (!key.IsScalar() && !key.IsNull()) {
            fail(key.Mark(), "found unhashable key");
        }
        const Json value = build(key, depth + 1);
        // The key is typed first and then written in Python form: `yes` becomes "True", an empty
        // key "None" and `0x10` "16". As a result 1 and "1" name the same entry.
        return value.is_string() ? value.get<std::string>() : py_str(value);
    }

    static bool isMergeKey(const YAML::Node& key) {
        // The tag test leaves a quoted "<<" as an ordinary key, since its tag is "!".
        return key.IsScalar() && key.Scalar() == "<<" &&
               (key.Tag() == "?" || key.Tag() == std::string(kTagPrefix) + "merge");
    }

    // Mappings: a later duplicate key wins; "<<" merges other mappings in,
    // the mapping's own keys taking precedence (and earlier merged mappings
    // over later ones), as YAML 1.1 loaders do.
    Json mapping(const YAML::Node& node, int depth) {
        // The mapping's own entries are collected apart and applied after the loop, so they win
        // wherever "<<" stands among them.
        Json merged = Json::object();
        Json own = Json::object();
        for (const auto& pair : node) {
            if (isMergeKey(pair.first)) {
                const YAML::Node& value = pair.second;
                std::vector<Json> sources;
                if (value.IsMap()) {
                    sources.push_back(build(value, depth + 1));
                } else if (value.IsSequence()) {
                    for (const auto& item : value) {
                        if (!item.IsMap()) {
                            fail(item.Mark(), "expected a mapping for merging");
                        }
                        sources.push_back(build(item, depth + 1));
                    }
                } else {
                    fail(value.Mark(), "expected a mapping or list of mappings for merging");
                }
                // Sources are written from last to first, so the first listed one overwrites the
                // others: for [{a: 1}, {a: 2}], a is set to 2 and then to 1.
                for (auto it = sources.rbegin(); it != sources.rend(); ++it) {
                    for (auto entry = it->begin(); entry != it->end(); ++entry) {
                        merged[entry.key()] = entry.value();
                    }
                }
                continue;
            }
            // A repeated key keeps the place of its first appearance and takes the last value.
            own[keyText(pair.first, depth)] = build(pair.second, depth + 1);
        }
        for (auto entry = own.begin(); entry != own.end(); ++entry) {
            // An own key that was also merged is overwritten in place, so it keeps its merged
            // position; the other own keys follow after the merged ones.
            merged[entry.key()] = entry.value();
        }
        return merged;
    }

    std::string source_;
    std::string_view text_;  // as yaml-cpp reads it (no byte order mark)
    // Both counters run over the whole document and are not reset between branches, which is what
    // bounds the total expansion.
    std::size_t values_ = 0;
    std::size_t text_bytes_ = 0;
    std::unordered_set<std::size_t> checked_;  // scalars whose quotes are looked at
};

}  // namespace

// Returns null for a text without documents and throws YamlError for invalid UTF-8, for a syntax
// error and for more than one document.
Json load_string(const std::string& text, const std::string& source_name) {
    // Node positions count from after a UTF-8 byte order mark.
    std::string_view body(text);
    if (body.starts_with("\xEF\xBB\xBF")) {
        body.remove_prefix(3);
    }
    Builder builder(source_name, body);
    // Text that is not UTF-8 is refused as a text reader would refuse it; it
    // could not be written back into the JSON files of a run either.
    if (const std::size_t bad = invalidUtf8At(body); bad != std::string_view::npos) {
        // Room for "0x", two digits and the terminator, five bytes in all.
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(body[bad]));
        builder.fail(markAt(body, bad), std::string("'utf-8' codec can't decode byte ") + hex);
    }
    std::vector<YAML::Node> documents;
    try {
        documents = YAML::LoadAll(std::string(body));
    } catch (const YAML::Exception& error) {
        // Parser errors are rethrown as YamlError, so callers see one exception type and one
        // message form for syntax and content alike.
        builder.fail(error.mark, error.msg);
    }
    if (documents.empty()) {
        return nullptr;
    }
    if (documents.size() > 1) {
        // The message points at the start of the second document, not at the top of the text.
        builder.fail(documents[1].Mark(), "expected a single document in the stream");
    }
    return builder.build(documents[0]);
}

Json load_file(const std::string& path) {
    // The path serves twice: to read the text and as the source name in front of each error
    // position.
    return load_string(files::read_file(path), path);
}

}  // namespace gatewarden::yaml
