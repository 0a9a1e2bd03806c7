// Field validation of typed records read from configuration files.
//
// A record's reader checks each field of a mapping and collects every
// failure, with the path of keys and list positions that leads to the field,
// a message and the kind of failure. The failures print as a JSON list:
// [{"loc": ["gw_sizing_table", 1, "throughput"], "msg": "Field required",
//   "type": "missing"}, ...].
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.hpp"

namespace gatewarden::core::validation {

struct Failure {
    Json loc;  // list of keys (text) and positions (integers)
    std::string msg;
    std::string type;
};

class Failures {
  public:
    void add(Json loc, std::string msg, std::string type);
    bool empty() const { return list_.empty(); }
    const std::vector<Failure>& list() const { return list_; }
    Json toJson() const;

  private:
    std::vector<Failure> list_;
};

// Prints the failures as one JSON line on standard output and ends the
// process with status 1.
[[noreturn]] void printAndExit(const Failures& failures);

// The fields of one mapping at `loc`. Each reader records a failure and gives
// nothing when the field is missing (and required) or of the wrong kind.
class Fields {
  public:
    Fields(const Json& mapping, Json loc, Failures& failures);

    // A text with leading and trailing white space removed.
    std::optional<std::string> strippedText(const std::string& key);
    // A finite number (an integer is taken as a floating-point number);
    // text, booleans, NaN and infinities are refused.
    std::optional<double> finiteNumber(const std::string& key);
    // A list, or nothing (without a failure) when absent or null.
    const Json* optionalList(const std::string& key);
    // Refuses every key that is not one of `fields`.
    void forbidExtra(const std::vector<std::string>& fields);

    Json locOf(const Json& step) const;
    Failures& failures() { return failures_; }

  private:
    const Json* required(const std::string& key);

    const Json& mapping_;
    Json loc_;
    Failures& failures_;
};

// Whether `value` is a mapping; records a failure at `loc` when not.
bool expectMapping(const Json& value, const Json& loc, Failures& failures);

// The values that say where a VPC's backup folder and its S3 copy lie. They
// are joined into paths and key prefixes as they stand, so a value that
// would name another folder (an empty VPC id names the account's folder,
// ".." the one above) is refused when the configuration is shaped, before
// anything is read or written. Each refusal is a ValueError naming the key
// and the value.

// "vpc-" and hexadecimal digits.
void checkVpcId(const std::string& key, const std::string& value);
// Twelve digits.
void checkAccountId(const std::string& key, const std::string& value);
// A folder path whose parts are neither empty nor "." nor "..". A base
// folder may be absolute (a leading "/") and may end in "/"; a folder
// joined below another (`base` false) is relative and ends in a name.
void checkFolderPath(const std::string& key, const std::string& value, bool base);

// Whether `text` has the form of an AWS region name: a partition prefix,
// words, and a number ("us-east-1", "us-gov-west-1", "cn-northwest-1").
bool isRegionName(std::string_view text);

}  // namespace gatewarden::core::validation
