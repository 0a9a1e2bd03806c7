/*
 * Checks the values a workflow will read, turns each bad one into a Refusal, then logs them
 * together and throws SystemExit{1}. checkedConfig runs the whole path: shapeConfig first makes
 * sure the four sections are mappings and builds the ConfigShaper, then requireSettings hands it
 * to refusalsOf. There one Checks object passes through the check functions in turn and gathers
 * their refusals, so a single run can report bad values from several groups. Shaping has to come
 * first, because the checks look into the vpc section without testing that it exists.
 */
#include "commands/run_settings.hpp"

#include <algorithm>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/ipnet.hpp"
#include "base/logging.hpp"
#include "base/pytext.hpp"
#include "core/validation.hpp"

namespace gatewarden::commands::run_settings {

namespace {

// An empty text passes here; isFilledText is the stricter form for values that must name
// something.
bool isText(const Json& value) {
    return value.is_string();
}

// The type is tested first, since reading a number or null as a string would throw instead of
// leading to a refusal.
bool isFilledText(const Json& value) {
    return value.is_string() && !value.get<std::string>().empty();
}

// The refusals of one run, in the order the values are read.
class Checks {
  public:
    // Keeps a reference, not a copy, so the ConfigShaper must outlive this object.
    explicit Checks(const core::ConfigShaper& ca) : ca_(ca) {}

    // The merged value of `key`, or nothing after a refusal when the
    // configuration lacks it.
    const Json* merged(const std::string& key, const std::string& reason) {
        // Absence is recorded here and signalled by the null pointer, so a caller that gets null
        // must not refuse the key a second time.
        if (!ca_.has(key)) {
            refuse(key, std::nullopt, reason);
            return nullptr;
        }
        return &ca_.attr(key);
    }

    // The value `key` of the section `section` itself.
    const Json* inSection(const std::string& section, const std::string& key,
                          const std::string& reason) {
        // Unlike merged, this takes the section without a has test, so the section must exist. The
        // checks ask only for vpc, which shapeConfig has already required to be a mapping.
        const Json* value = find_key(ca_.attr(section), key);
        if (value == nullptr) {
            refuse(section + "." + key, std::nullopt, reason);
        }
        return value;
    }

    // Refuses `key` unless its value passes `valid`.
    template <class Valid>
    void mergedValue(const std::string& key, Valid valid, const std::string& reason) {
        // A missing key is refused inside merged and the null pointer then keeps valid from being
        // called; a bad value is refused here. Either way one call adds at most one refusal.
        if (const Json* value = merged(key, reason); value && !valid(*value)) {
            refuse(key, *value, reason);
        }
    }

    // An empty optional means that the key is missing, and refusalLine picks its wording by that.
    // A key that is present with a null value must be passed as a value.
    void refuse(const std::string& key, std::optional<Json> value, const std::string& reason) {
        refusals_.push_back({key, std::move(value), reason});
    }

    const core::ConfigShaper& ca() const { return ca_; }
    // Moves the list out and leaves the object without its refusals, so this has to be the last
    // call on it.
    std::vector<Refusal> take() { return std::move(refusals_); }

  private:
    const core::ConfigShaper& ca_;
    std::vector<Refusal> refusals_;
};

bool isRegion(const Json& value) {
    return value.is_string() && core::validation::isRegionName(value.get<std::string>());
}

// An account id as the account registration joins it into role ARNs.
bool isAccountId(const Json& value) {
    // Integers are accepted because an unquoted id in the configuration arrives as a number. One
    // that lost a leading zero on the way, such as 12345678901, has eleven digits and fails the
    // length test.
    if (!value.is_string() && !value.is_number_integer()) {
        return false;
    }
    const std::string text = config_text(value);
    // Both tests are needed: the integer -12345678901 also gives twelve characters, but its minus
    // sign is not a digit.
    return text.size() == 12 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

constexpr const char* kRegionReason = "an AWS region name such as \"us-east-1\" is needed";

// What every action reads: the client manager assumes vpc.role_name in the
// VPC's account, and takes the S3 client of the workflow account (empty: the
// default credentials).
void checkClientSettings(Checks& checks) {
    const char* role_reason = "the IAM role of the VPC's account must be a non-empty text";
    // A null role was already refused by inSection, so this adds a refusal only for a value that
    // is present but is no filled text.
    if (const Json* role = checks.inSection("vpc", "role_name", role_reason);
        role && !isFilledText(*role)) {
        checks.refuse("vpc.role_name", *role, role_reason);
    }

    const char* account_reason =
        "the account of the backups must be a mapping of role_name, aws_account_id and region, "
        "or empty";
    const Json* workflow = checks.merged("workflow_account", account_reason);
    // Null was already refused by merged. A value that is present but empty ends the check without
    // a refusal, as there are no fields to look at.
    if (workflow == nullptr || !truthy(*workflow)) {
        return;
    }
    // A plain text is truthy but has no fields, so it is refused once as a whole instead of once
    // per field.
    if (!workflow->is_object()) {
        checks.refuse("workflow_account", *workflow, account_reason);
        return;
    }
    // Refuses a missing field and a bad one alike, under a dotted key such as
    // workflow_account.region. The key must be there even where a none value passes, because the
    // missing case is decided before valid is asked.
    const auto field = [&](const char* key, auto valid, const std::string& reason) {
        const Json* value = find_key(*workflow, key);
        if (value == nullptr || !valid(*value)) {
            checks.refuse(std::string("workflow_account.") + key,
                          value ? std::optional<Json>(*value) : std::nullopt, reason);
        }
    };
    field("role_name", isFilledText,
          "the IAM role of the backups' account must be a non-empty text");
    // Empty: both are read from the instance identity document.
    field(
        "aws_account_id", [](const Json& v) { return is_none(v) || isAccountId(v); },
        "an AWS account id of twelve digits is needed, or empty");
    field(
        "region", [](const Json& v) { return is_none(v) || isRegion(v); },
        std::string(kRegionReason) + ", or empty");
}

void checkController(Checks& checks) {
    checks.mergedValue("controller_ip", isFilledText,
                       "the address of the controller must be a non-empty text");
    checks.mergedValue("controller_user", isFilledText,
                       "the controller's user name must be a non-empty text");
    // Only the name of the variable is checked here, not whether the variable is set.
    checks.mergedValue("controller_password_env", isFilledText,
                       "the name of the variable holding the controller password must be a "
                       "non-empty text");
}

void checkAccount(Checks& checks) {
    // Empty, it was filled in with "aws-" and the account id.
    checks.mergedValue("aws_account_name", isText,
                       "the controller's name of the VPC's account must be a text, or empty");
    checks.mergedValue("aws_account_id", isAccountId,
                       "an AWS account id of twelve digits is needed");
    for (const char* role : {"ctrl_role_app", "ctrl_role_ec2"}) {
        checks.mergedValue(role, isFilledText,
                           "the role name the controller's account is registered with must be a "
                           "non-empty text");
    }
    // Unlike the two controller roles above, these may be none, yet leaving a key out is still
    // refused.
    for (const char* role : {"gateway_role_app", "gateway_role_ec2"}) {
        checks.mergedValue(
            role, [](const Json& v) { return is_none(v) || isFilledText(v); },
            "the gateways' role name must be a non-empty text, or empty");
    }
}

void checkSpoke(Checks& checks) {
    checks.mergedValue("spoke_gw_name", isFilledText,
                       "the spoke gateway's name must be a non-empty text");
    // To have the gateways sized by traffic the key must be present with a none value; mergedValue
    // refuses a configuration without it.
    checks.mergedValue(
        "spoke_gw_size", [](const Json& v) { return is_none(v) || isFilledText(v); },
        "a gateway instance size such as \"t3.medium\" is needed, or empty to size each gateway "
        "by its NAT gateway's traffic");
}

// With required false only the absence of tag_rtbl is forgiven: a tag that is present must pass
// the same test in both modes.
void checkRouteTableTag(Checks& checks, bool required) {
    const char* reason =
        "the route table tag must be a mapping of a non-empty text \"key\" and a text "
        "\"value\", or empty";
    if (!required && !checks.ca().has("tag_rtbl")) {
        return;
    }
    checks.mergedValue(
        "tag_rtbl",
        [](const Json& tag) {
            if (is_none(tag)) {
                return true;
            }
            // Looking up keys only in a mapping lets a list or a text fall through as two null
            // pointers, which the return below turns into a refusal.
            const Json* key = tag.is_object() ? find_key(tag, "key") : nullptr;
            const Json* value = tag.is_object() ? find_key(tag, "value") : nullptr;
            // The tag's value may be an empty text but its key may not: key "Name" with value ""
            // passes, key "" with value "x" is refused.
            return key && value && isFilledText(*key) && isText(*value);
        },
        reason);
}

void checkHsMode(Checks& checks) {
    checks.mergedValue(
        "hs_mode",
        [](const Json& v) {
            // The integer test comes first, so the text "1" is refused before the range is read;
            // of the integers, 0, 1 and 2 pass, and -1 and 3 do not.
            return v.is_number_integer() && !v.is_boolean() && v.get<std::int64_t>() >= 0 &&
                   v.get<std::int64_t>() <= 2;
        },
        "the spoke gateway kind must be 0, 1 or 2");
}

void checkEgressTest(Checks& checks) {
    const Json* enabled =
        checks.merged("enable_test", "whether the egress test runs must be true or false");
    if (enabled == nullptr) {
        return;
    }
    // This must precede the get<bool>() below, which needs a real boolean; a text such as "true"
    // is refused here and the file settings are then left unchecked.
    if (!enabled->is_boolean()) {
        checks.refuse("enable_test", *enabled,
                      "whether the egress test runs must be true or false");
        return;
    }
    // A disabled test ends the check here, so a configuration without the two file names is
    // accepted.
    if (!enabled->get<bool>()) {
        return;
    }
    // The input file must already exist when the settings are checked, whereas the output file
    // below only needs a name because it is written later.
    checks.mergedValue(
        "input_test_config",
        [](const Json& v) { return isFilledText(v) && files::exists(v.get<std::string>()); },
        "with enable_test true, the egress test's input file must be named, and exist");
    checks.mergedValue("output_test_config", isFilledText,
                       "with enable_test true, the file the egress test's configuration is "
                       "written to must be named");
}

void checkPlannedEips(Checks& checks) {
    const char* reason =
        "the Elastic IP addresses of the planned NAT gateways must be a list of "
        "IPv4 addresses";
    const Json* eips = checks.inSection("vpc", "eips", reason);
    if (eips == nullptr) {
        return;
    }
    const auto address = [](const Json& eip) {
        if (!eip.is_string()) {
            return false;
        }
        const auto network = IpNetwork::tryParse(eip.get<std::string>());
        return network && network->version() == 4 && network->prefixlen() == 32 &&
               eip.get<std::string>().find('/') == std::string::npos;
    };
    // An empty list passes, since all_of holds when there is nothing to test. One bad entry
    // refuses the whole list, and the error line then shows all of it.
    if (!eips->is_array() || !std::all_of(eips->begin(), eips->end(), address)) {
        checks.refuse("vpc.eips", *eips, reason);
    }
}

}  // namespace

std::vector<Refusal> refusalsOf(const core::ConfigShaper& ca,
                                std::initializer_list<Setting> settings) {
    Checks checks(ca);
    checkClientSettings(checks);
    // Refusals follow the order of the caller's list, and a setting listed twice is checked and
    // reported twice. A new Setting needs its own case here, or it is accepted without any check.
    for (const Setting setting : settings) {
        switch (setting) {
            case Setting::Controller:
                checkController(checks);
                break;
            case Setting::Account:
                checkAccount(checks);
                break;
            case Setting::Spoke:
                checkSpoke(checks);
                break;
            case Setting::VpcRegion:
                // Reads the region written in the vpc section, while Setting::Region below checks
                // the merged one, so a workflow that uses both must list both.
                if (const Json* region = checks.inSection("vpc", "region", kRegionReason);
                    region && !isRegion(*region)) {
                    checks.refuse("vpc.region", *region, kRegionReason);
                }
                break;
            case Setting::SpokeTag:
                checks.mergedValue(
                    "spoke_gw_tag", [](const Json& v) { return is_none(v) || isText(v); },
                    "the spoke gateways' tags must be a text (\"k1,v1,k2,v2\" or "
                    "\"k1:v1,k2:v2\"), or empty");
                break;
            case Setting::Region:
                checks.mergedValue("region", isRegion, kRegionReason);
                break;
            case Setting::RouteTableTag:
                checkRouteTableTag(checks, true);
                break;
            case Setting::OptionalRouteTableTag:
                checkRouteTableTag(checks, false);
                break;
            case Setting::HsMode:
                checkHsMode(checks);
                break;
            case Setting::HsModeKey:
                // The returned pointer is dropped on purpose: only a missing key leads to a
                // refusal, and a value such as 7 passes.
                checks.merged("hs_mode", "the spoke gateway kind must be 0, 1 or 2");
                break;
            case Setting::EgressTest:
                checkEgressTest(checks);
                break;
            case Setting::Bucket:
                checks.mergedValue("s3_bucket", isFilledText,
                                   "the backup bucket must be a non-empty text");
                break;
            case Setting::PlannedEips:
                checkPlannedEips(checks);
                break;
            case Setting::ControllerAddress:
                checks.mergedValue(
                    "controller_ip", [](const Json& v) { return is_none(v) || isFilledText(v); },
                    "the address of the controller must be a non-empty text, or empty");
                break;
        }
    }
    return checks.take();
}

std::string refusalLine(const Refusal& refusal) {
    // Tests whether there is a value, not whether it is empty, so a key set to null or "" is
    // reported as refused and not as missing.
    if (!refusal.value) {
        return "**Error** " + refusal.key + " is missing: " + refusal.reason;
    }
    return "**Error** " + refusal.key + " " + py_repr(*refusal.value) +
           " is refused: " + refusal.reason;
}

void requireSettings(const core::ConfigShaper& ca, std::initializer_list<Setting> settings,
                     const std::string& logger_name) {
    const std::vector<Refusal> refusals = refusalsOf(ca, settings);
    if (refusals.empty()) {
        return;
    }
    // Logs every refusal before throwing, so that the user can correct them all before the next
    // run.
    for (const Refusal& refusal : refusals) {
        logger(logger_name).error(refusalLine(refusal));
    }
    logger(logger_name).error("**Error** the run configuration is refused; nothing is changed");
    throw SystemExit{1};
}

core::ConfigShaper shapeConfig(const Json& config, const std::string& logger_name) {
    // Always throws after its two lines, so nothing after a call to it runs.
    const auto refuse = [&](const std::string& line) {
        logger(logger_name).error(line);
        logger(logger_name).error("**Error** the run configuration is refused; nothing is changed");
        throw SystemExit{1};
    };
    std::vector<Refusal> sections;
    // The sections are tested before the shaper is built, so that a missing one and one of the
    // wrong type are both reported by name.
    for (const char* section : {"vpc", "controller", "backup", "test"}) {
        const Json* value = find_key(config, section);
        if (value == nullptr || !value->is_object()) {
            sections.push_back({section, value ? std::optional<Json>(*value) : std::nullopt,
                                "the section must be a mapping"});
        }
    }
    if (!sections.empty()) {
        // Logs all but the last section, which goes through refuse to add the closing line and
        // throw. With vpc and test bad, the loop logs vpc and refuse logs test; with one bad
        // section the loop does not run.
        for (std::size_t i = 0; i + 1 < sections.size(); ++i) {
            logger(logger_name).error(refusalLine(sections[i]));
        }
        refuse(refusalLine(sections.back()));
    }
    try {
        return core::ConfigShaper(config);
    } catch (const KeyError& missing) {
        // Handled apart from the general case below so that the line can name the missing key. The
        // SystemExit thrown from a handler is not caught by the handler next to it.
        refuse("**Error** " + missing.key() + " is missing: the run configuration needs it");
    } catch (const std::exception& error) {
        refuse(std::string("**Error** ") + error.what());
    }
    throw SystemExit{1};  // not reached
}

core::ConfigShaper checkedConfig(const Json& config, std::initializer_list<Setting> settings,
                                 const std::string& logger_name) {
    // A configuration that cannot be shaped ends the run here, so its single settings are not
    // checked until the sections are right.
    core::ConfigShaper ca = shapeConfig(config, logger_name);
    requireSettings(ca, settings, logger_name);
    return ca;
}

}  // namespace gatewarden::commands::run_settings
