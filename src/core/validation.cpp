/*
 * Checks values read from configuration files in two ways. Field readers collect failures in a
 * list the caller owns, so that many problems can be reported at once, and printAndExit ends the
 * run with that list. The checks of ids and folder paths instead throw at the first bad value,
 * since such a value must not get as far as a path. isRegionName does neither and just answers.
 */
#include "core/validation.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/errors.hpp"
#include "base/logging.hpp"
#include "base/pytext.hpp"

namespace gatewarden::core::validation {

void Failures::add(Json loc, std::string msg, std::string type) {
    list_.push_back({std::move(loc), std::move(msg), std::move(type)});
}

Json Failures::toJson() const {
    Json out = Json::array();
    for (const auto& failure : list_) {
        out.push_back({{"loc", failure.loc}, {"msg", failure.msg}, {"type", failure.type}});
    }
    return out;
}

void printAndExit(const Failures& failures) {
    const std::string text = dumps(failures.toJson()) + "\n";
    logging::flush_logs();  // the log lines before it come first
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    // Thrown rather than calling exit, so destructors run on the way out; a handler in between
    // must let it pass for the process to end.
    throw SystemExit{1};
}

bool expectMapping(const Json& value, const Json& loc, Failures& failures) {
    if (value.is_object()) {
        return true;
    }
    failures.add(loc, "Input should be a valid dictionary", "dict_type");
    return false;
}

namespace {

[[noreturn]] void refuseLayoutValue(const std::string& key, const std::string& value,
                                    const std::string& reason) {
    throw ValueError("refusing " + key + " " + py_repr_text(value) + ": " + reason);
}

// Plain ranges do not depend on the locale and accept any char value, including negative ones.
// Both letter cases pass.
bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

void checkVpcId(const std::string& key, const std::string& value) {
    constexpr std::string_view kPrefix = "vpc-";
    // The size test refuses a bare "vpc-", whose empty rest would satisfy all_of. The prefix test
    // must come before the iterator is advanced by four, or a short value such as "vp" would be
    // read past its end.
    if (value.size() == kPrefix.size() || !value.starts_with(kPrefix) ||
        !std::all_of(value.begin() + kPrefix.size(), value.end(), isHexDigit)) {
        refuseLayoutValue(key, value, "a VPC id is \"vpc-\" and hexadecimal digits");
    }
}

void checkAccountId(const std::string& key, const std::string& value) {
    if (value.size() != 12 ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        refuseLayoutValue(key, value, "an AWS account id is twelve digits");
    }
}

void checkFolderPath(const std::string& key, const std::string& value, bool base) {
    // At most one slash is taken off each end, and a lone "/" is left as it is. "/a/" becomes "a"
    // and passes; "/a//" becomes "a/", whose last part is empty, and is refused.
    std::string_view rest = value;
    if (base && rest.size() > 1 && rest.starts_with('/')) {
        rest.remove_prefix(1);
    }
    if (base && rest.size() > 1 && rest.ends_with('/')) {
        rest.remove_suffix(1);
    }
    for (std::size_t start = 0;;) {
        const std::size_t slash = rest.find('/', start);
        // For the last part `slash` is npos; the length is then larger than what is left, and
        // substr cuts it at the end of the text.
        const std::string_view part = rest.substr(start, slash - start);
        if (part.empty()) {
            refuseLayoutValue(key, value,
                              rest.empty() ? "no folder is named"
                              : base       ? "it holds an empty part"
                                           : "it must be a relative path without empty parts");
        }
        // Tested on whole parts, so "a/../b" is refused at its second part while a name such as
        // "a..b" passes.
        if (part == "." || part == "..") {
            refuseLayoutValue(key, value, "it holds the part " + py_repr_text(part));
        }
        if (slash == std::string_view::npos) {
            return;
        }
        start = slash + 1;
    }
}

// Judges the form alone, not whether such a region exists.
bool isRegionName(std::string_view text) {
    // Two to four letters, then words of letters, then the number, each after
    // a "-".
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t dash = text.find('-', start);
        parts.push_back(text.substr(start, dash - start));
        if (dash == std::string_view::npos) {
            break;
        }
        start = dash + 1;
    }
    const auto all = [](std::string_view part, auto predicate) {
        // all_of is true for an empty range, so the emptiness test is what refuses the gap in
        // "us--east-1".
        return !part.empty() && std::all_of(part.begin(), part.end(), predicate);
    };
    const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // The count comes first because the range below needs a first and a last part around at least
    // one word: "us-1" fails here. A zone name such as "us-east-1a" fails too, as "1a" is not all
    // digits.
    if (parts.size() < 3 || parts.front().size() < 2 || parts.front().size() > 4 ||
        !all(parts.front(), lower) || parts.back().size() > 2 || !all(parts.back(), digit)) {
        return false;
    }
    return std::all_of(parts.begin() + 1, parts.end() - 1,
                       [&](std::string_view part) { return all(part, lower); });
}

// Keeps references to the mapping and the failure list, so both must outlive this object; only the
// location is its own.
Fields::Fields(const Json& mapping, Json loc, Failures& failures)
    : mapping_(mapping), loc_(std::move(loc)), failures_(failures) {}

// Works on a copy, so the base location stays the same for the next field: ["gw_sizing_table", 1]
// with "throughput" gives ["gw_sizing_table", 1, "throughput"].
Json Fields::locOf(const Json& step) const {
    Json loc = loc_;
    loc.push_back(step);
    return loc;
}

// The pointer leads into the mapping itself and is valid only while that is unchanged.
const Json* Fields::required(const std::string& key) {
    auto it = mapping_.find(key);
    if (it == mapping_.end()) {
        failures_.add(locOf(key), "Field required", "missing");
        return nullptr;
    }
    return &*it;
}

// A text of white space alone comes back as an empty string, not as a failure.
std::optional<std::string> Fields::strippedText(const std::string& key) {
    const Json* value = required(key);
    if (!value) {
        return std::nullopt;
    }
    if (!value->is_string()) {
        failures_.add(locOf(key), "Input should be a valid string", "string_type");
        return std::nullopt;
    }
    return py_strip(value->get_ref<const std::string&>());
}

std::optional<double> Fields::finiteNumber(const std::string& key) {
    const Json* value = required(key);
    if (!value) {
        return std::nullopt;
    }
    if (!value->is_number()) {
        failures_.add(locOf(key), "Input should be a valid number", "float_type");
        return std::nullopt;
    }
    const double number = value->get<double>();
    // NaN and infinities count as numbers in the test above, so they need this one of their own.
    if (!std::isfinite(number)) {
        failures_.add(locOf(key), "Input should be a finite number", "finite_number");
        return std::nullopt;
    }
    return number;
}

// A null pointer has two meanings, absent or null without a failure and wrong kind with one; a
// caller for whom the list is required must look at the mapping too, as SizeTableConfig::validate
// does.
const Json* Fields::optionalList(const std::string& key) {
    auto it = mapping_.find(key);
    if (it == mapping_.end() || it->is_null()) {
        return nullptr;
    }
    if (!it->is_array()) {
        failures_.add(locOf(key), "Input should be a valid list", "list_type");
        return nullptr;
    }
    return &*it;
}

void Fields::forbidExtra(const std::vector<std::string>& fields) {
    // Goes on after a hit, so each unknown key gets its own failure.
    for (auto it = mapping_.begin(); it != mapping_.end(); ++it) {
        if (std::find(fields.begin(), fields.end(), it.key()) == fields.end()) {
            failures_.add(locOf(it.key()), "Extra inputs are not permitted", "extra_forbidden");
        }
    }
}

}  // namespace gatewarden::core::validation
