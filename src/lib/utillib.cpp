/*
 * Reads the multi-account configuration into flat option mappings, narrows it to selected VPCs,
 * sets up log files and prints log banners. The three read functions write into the caller's YAML
 * object; readVpcOption follows readAccountOption on the same object, because it overrides account
 * values only where the VPC gives its own and then checks the merged result. Option values of the
 * wrong type are logged and kept, whereas a wrong structure throws. initLogLocation comes before
 * initLogPerVpc, which needs the DETAIL level and adds its handler to the same logging
 * configuration.
 */
#include "lib/utillib.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/logging.hpp"
#include "base/pytext.hpp"
#include "base/text.hpp"
#include "core/logsetup.hpp"
#include "core/validation.hpp"

namespace gatewarden::lib::utillib {

namespace {

logging::Logger& log() {
    return logger(kLoggerName);
}

Json& at_mut(Json& j, std::string_view key) {
    // Asking through a const view means a missing key is not inserted, as operator[] would do. The
    // cast only takes off the constness added here, and the result refers into j, so writes
    // through it change the configuration itself.
    return const_cast<Json&>(at(std::as_const(j), key));
}

// A list the multi-account configuration must hold at `key`. Walking a
// mapping or a null in its place would quietly read nothing, or the wrong
// entries.
Json& listAt(Json& j, std::string_view key) {
    Json& list = at_mut(j, key);
    if (!list.is_array()) {
        throw TypeError(py_repr_text(key) + " must be a list, not " + py_type_name(list));
    }
    return list;
}

// A folder path given in the configuration: a text, or a number written as
// its digits. Anything else would name a folder "None" or the like.
std::string folderText(const Json& value, const std::string& key) {
    // So 2024 gives "2024", while 1.5, true and null are refused.
    if (value.is_string() || value.is_number_integer() || value.is_number_unsigned()) {
        return config_text(value);
    }
    throw TypeError(key + " must be a folder path, not " + py_type_name(value));
}

// Appends the pieces of `text` between commas, empty ones included, and
// blanks kept.
void splitCommas(const std::string& text, std::vector<std::string>& pieces) {
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        // For the last piece comma is npos, and npos - start still exceeds what is left, so substr
        // runs to the end. "a,,b" gives "a", "" and "b"; an empty text gives one empty piece.
        pieces.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos) {
            return;
        }
        start = comma + 1;
    }
}

constexpr std::size_t kRuleLength = 45;

// Blank, rule, blank, the text lines, blank, rule, blank: one record each,
// written as they are.
void banner(int level, char rule_char, const std::vector<std::string>& lines) {
    auto& out = log();
    const std::string rule(kRuleLength, rule_char);
    out.log(level, "");
    out.log(level, rule);
    out.log(level, "");
    for (const auto& line : lines) {
        out.log(level, line);
    }
    out.log(level, "");
    out.log(level, rule);
    out.log(level, "");
}

void logMessage(const std::string& scope, const std::string& name, const char* tail) {
    log().error("Invalid " + scope + " option " + name + tail);
}

// The values readVpcOption takes from a VPC's option entry.
Json optionOf(const Json& vpcsInRegionObj, const std::string& vpc_id, std::string_view key) {
    // The VPC itself must have an entry, but an option missing from it reads as null.
    return get_or(at(vpcsInRegionObj, vpc_id), key, nullptr);
}

Json getSpokeGatewayName(const Json& vpcsInRegionObj, const std::string& vpc_id,
                         std::size_t max_length) {
    Json name = optionOf(vpcsInRegionObj, vpc_id, "spoke_gw_name");
    // The length counts bytes: with a limit of 5, "spoke-a" becomes "spoke". A null or other
    // non-text name passes through as it is.
    if (name.is_string() && name.get_ref<const std::string&>().size() > max_length) {
        name = name.get<std::string>().substr(0, max_length);
    }
    return name;
}

}  // namespace

// ---- spoke gateway tags ------------------------------------------------------

std::optional<std::string> Common::extractSpokeGwTag(const Json& tag) {
    if (tag.is_null()) {
        return std::nullopt;
    }
    if (!tag.is_string()) {
        throw TypeError("spoke_gw_tag must be a text, not " + py_type_name(tag));
    }
    const std::string& text = tag.get_ref<const std::string&>();
    if (text.empty()) {
        return std::nullopt;
    }
    // A colon anywhere marks the text as already written in pairs; it is returned unchanged,
    // without the count check below.
    if (text.find(':') != std::string::npos) {
        return text;
    }
    // Leading commas are dropped: ",k1,v1,k2,v2" splits into four items and ends as "k1:v1,k2:v2".
    // For a text of commas alone the search gives npos, which min brings down to the size because
    // substr throws beyond it; the empty rest is one item and is refused below.
    const std::string flat = text.substr(std::min(text.find_first_not_of(','), text.size()));
    std::vector<std::string> items;
    splitCommas(flat, items);
    // Names and values alternate, so an odd count leaves a name without its value. "k1,v1,k2" is
    // refused, and so is "k1,v1,", whose last comma adds an empty third item.
    if (items.size() % 2 != 0) {
        log().error("spoke_gw_tag: " + text + " mismatched");
        throw SystemExit{1};
    }
    std::string pairs;
    for (std::size_t i = 0; i < items.size(); i += 2) {
        if (i) {
            pairs += ",";
        }
        pairs += items[i] + ":" + items[i + 1];
    }
    return pairs;
}

std::string Common::remove_prefix(const std::string& text, const std::string& prefix) {
    // Taken off once at most: "aab" without the prefix "a" gives "ab".
    return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
}

// ---- VPC filter --------------------------------------------------------------

void Common::filterVpcInConfig(Json& config, const std::vector<std::string>& vpcs) {
    // Each value may itself be a comma list: "vpc-1,vpc-2" and "vpc-3" make three selectors.
    // Blanks count as part of a selector. With no values at all, nothing is selected and the VPC
    // lists come out empty without an error.
    std::vector<std::string> selectors;
    for (const auto& value : vpcs) {
        splitCommas(value, selectors);
    }
    const auto selected = [&](const std::string& name) {
        return std::find(selectors.begin(), selectors.end(), name) != selectors.end();
    };
    std::set<std::string> matched;
    for (Json& account : listAt(config, "account_info")) {
        for (Json& region : listAt(account, "regions")) {
            Json kept = Json::array();
            for (const Json& entry : listAt(region, "vpcs")) {
                const std::string vpc_id = config_text(at(entry, "vpc_id"));
                // A bare "vpc-1" selects that id in whichever account lists it;
                // "123456789012:vpc-1" selects it in that account alone.
                const std::string qualified = config_text(at(account, "account_id")) + ":" + vpc_id;
                if (selected(vpc_id) || selected(qualified)) {
                    kept.push_back(entry);
                    // Both forms are noted whichever one matched, so a caller who gives both for
                    // one VPC has neither reported as unmatched.
                    matched.insert(vpc_id);
                    matched.insert(qualified);
                }
            }
            // Replaced only after the inner loop, which still reads the old list. A region left
            // without VPCs stays in the configuration with an empty list.
            region["vpcs"] = std::move(kept);
        }
    }
    std::vector<std::string> unmatched;
    for (const auto& selector : selectors) {
        if (!matched.contains(selector)) {
            unmatched.push_back(selector);
        }
    }
    // Judged after the whole walk, since a selector may match in the last account. By then config
    // is already narrowed, so a caller that catches the exit does not have the full configuration
    // any more.
    if (!unmatched.empty()) {
        log().error("**Error** Cannot find the following VPC(s) in YAML: " +
                    py_list_of_texts(unmatched));
        throw SystemExit{1};
    }
}

// ---- log levels and log files ------------------------------------------------

void Common::addLoggingLevel(const std::string& levelName, int levelNum,
                             const std::optional<std::string>& methodName) {
    // An absent or empty method name falls back to the level's name in lower case: "DETAIL" gives
    // "detail".
    const std::string method =
        methodName && !methodName->empty() ? *methodName : ascii_lower(levelName);
    // The three clash checks come before the first registration, so a refused name leaves the
    // logging module unchanged.
    if (logging::facilityHasMember(levelName)) {
        throw AttributeError(levelName + " already defined in logging module");
    }
    if (logging::facilityHasMember(method)) {
        throw AttributeError(method + " already defined in logging module");
    }
    if (logging::loggerTypeHasMember(method)) {
        throw AttributeError(method + " already defined in logger class");
    }
    logging::addLevelName(levelNum, levelName);
    logging::addLevelMember(levelName, levelNum);
    logging::addLevelMethod(method, levelNum);
}

namespace {

// Throws until the level has been added, which keeps initLogPerVpc from running before
// initLogLocation unless a caller added DETAIL itself.
int detailLevel() {
    auto level = logging::levelNumber("DETAIL");
    if (!level || !logging::facilityHasMember("DETAIL")) {
        throw AttributeError("module 'logging' has no attribute 'DETAIL'");
    }
    return *level;
}

}  // namespace

void Common::initLogLocation(const Json& config) {
    // The level is the process's from the first call on; a second call (no
    // caller makes one) keeps it rather than failing.
    if (!logging::facilityHasMember("DETAIL")) {
        // Five below INFO, so a handler set to DETAIL takes these records as well as the INFO
        // ones, and one set to INFO leaves them out.
        addLoggingLevel("DETAIL", logging::INFO - 5);
    }
    const int detail = detailLevel();
    const std::string output = folderText(at(config, "log_output_path"), "log_output_path");
    core::validation::checkFolderPath("log_output_path", output, true);
    const std::string folder = output + "/log";
    if (!files::exists(folder)) {
        files::make_dirs(folder);
    }
    // The shared configuration is edited in place and must be complete before dictConfig applies
    // it. Both handlers have to be defined there already, since at_mut does not create them.
    Json& handlers = at_mut(core::logsetup::logging_config(), "handlers");
    at_mut(handlers, "logConsoleHandler")["filename"] = folder + "/gatewarden.log";
    at_mut(handlers, "logConsoleHandler")["level"] = detail;
    at_mut(handlers, "consoleHandler")["level"] = detail;
    logging::dictConfig(core::logsetup::logging_config());
}

void Common::initLogPerVpc(const std::string& vpc_backup_folder) {
    const int detail = detailLevel();
    if (!files::exists(vpc_backup_folder)) {
        files::make_dirs(vpc_backup_folder);
    }
    Json& config = core::logsetup::logging_config();
    // Assigning replaces the definition left by an earlier call, so the handler points to the
    // latest VPC's file. Mode "a" appends, which keeps the lines of earlier runs in the same
    // folder.
    at_mut(config, "handlers")["logPerVpc"] = {{"class", "logging.FileHandler"},
                                               {"formatter", "simpleTime"},
                                               {"level", detail},
                                               {"filename", vpc_backup_folder + "/gatewarden.log"},
                                               {"mode", "a"}};
    // Defining the handler is not enough: a logger must list it before records reach it, so this
    // has to come before dictConfig too.
    at_mut(at_mut(at_mut(config, "loggers"), "gatewarden"), "handlers").push_back("logPerVpc");
    logging::dictConfig(config);
}

// ---- banners -----------------------------------------------------------------

void Common::logCommandOptions(const Json& command) {
    banner(logging::INFO, '#', {config_text(command)});
}

void Common::logOperation(const Json& command) {
    banner(logging::WARNING, '-', {config_text(command)});
}

void Common::logAccountHeader(const Json& account) {
    const std::string account_id = config_text(at(account, "account_id"));
    const std::string role = config_text(at(account, "role_name"));
    banner(logging::WARNING, '+', {"    Account ID :  " + account_id, "    Role       :  " + role});
}

void Common::logRegionHeader(const Json& regionObj) {
    banner(logging::INFO, '=', {"    Region     :  " + config_text(at(regionObj, "region"))});
}

std::string Common::logVpcHeader(const Json& vpc) {
    std::optional<std::string> name;
    if (auto tags = get(vpc, "Tags")) {
        for (const Json& tag : *tags) {
            // The first "Name" tag wins. A VPC without one is shown with a blank name, and the
            // caller gets an empty text.
            if (at(tag, "Key") == "Name") {
                name = config_text(at(tag, "Value"));
                break;
            }
        }
    }
    Json cidrs = Json::array();
    for (const Json& block : at(vpc, "CidrBlockAssociationSet")) {
        // The set can also hold blocks in other states, such as "disassociating"; those are left
        // out of the banner.
        if (at(at(block, "CidrBlockState"), "State") == "associated") {
            cidrs.push_back(at(block, "CidrBlock"));
        }
    }
    const std::string vpc_id = config_text(at(vpc, "VpcId"));
    banner(logging::INFO, '-',
           {name ? "    Vpc Name : " + *name : std::string("    Vpc Name :"),
            "    Vpc ID   : " + vpc_id, "    CIDRs    : " + py_repr(cidrs)});
    return name.value_or("");
}

// ---- option readers ------------------------------------------------------------

const Json Common::GLOBAL_ATTRIBUTE_LIST = {
    {"configure_gw_name", "boolean"},
    {"configure_spoke_advertisement", "boolean"},
    {"add_vpc_cidr", "boolean"},
    {"filter_vgw_routes", "boolean"},
    {"filter_tgw_routes", "boolean"},
    {"configure_gw_lb_ep", "boolean"},
    {"configure_transit_gw_egress", "boolean"},
    {"configure_spoke_gw_hs", "boolean"},
    {"migrate_ngw_eip", "boolean"},
    {"deploy_2_spokes_only", "boolean"},
    {"deploy_dummy_spokes", "boolean"},
    {"migrate_ngw_one_spoke_per_az", "boolean"},
};

// Only logs: the call returns normally and the readers store the value all the same, so a wrong
// type does not stop the run here.
void Common::validateBoolean(const std::string& scope, const std::string& name, const Json& input) {
    if (!input.is_boolean()) {
        logMessage(scope, name, ". Valid input is True or False.");
    }
}

void Common::validateString(const std::string& scope, const std::string& name, const Json& input) {
    if (!input.is_string()) {
        logMessage(scope, name, ". Valid input is a string");
    }
}

void Common::readGlobalConfigOption(const Json& data, Json& YAML) {
    const Json& section = at(data, "config");
    for (auto it = GLOBAL_ATTRIBUTE_LIST.begin(); it != GLOBAL_ATTRIBUTE_LIST.end(); ++it) {
        const std::string& key = it.key();
        const Json& kind = it.value();
        // A missing option gets the empty value of its kind, so YAML holds each key of the table
        // afterwards.
        if (auto value = get(section, key)) {
            if (kind == "boolean") {
                Common::validateBoolean("Global", key, *value);
            } else if (kind == "string") {
                Common::validateString("Global", key, *value);
            }
            YAML[key] = *value;
        } else if (kind == "boolean") {
            YAML[key] = false;
        } else if (kind == "string") {
            YAML[key] = "";
        }
    }
    // The quotes become part of the value: the six characters >= 1.2 are stored as eight, with a
    // double quote at each end.
    const auto quoted = [](const Json& value) {
        std::string text(1, '"');
        return text.append(py_str(value)).append(1, '"');
    };
    // From here on the keys have no default and must be present in their sections.
    YAML["import_resources"] = at(section, "import_resources");
    // The spelling changes on the way: "ngw_backup_dir" is read and "ngw_backups_dir" is written,
    // so code that takes the folder from YAML needs the second.
    YAML["ngw_backups_dir"] = at(section, "ngw_backup_dir");
    YAML["tf_controller_access"] = at(at(data, "corvane"), "tf_controller_access");
    const Json& terraform = at(data, "terraform");
    YAML["tf_cloud"] = at(terraform, "tf_cloud");
    YAML["module_name"] = at(terraform, "module_name");
    YAML["terraform_version"] = quoted(at(terraform, "terraform_version"));
    YAML["corvane_provider"] = quoted(at(terraform, "corvane_provider"));
    YAML["aws_provider"] = quoted(at(terraform, "aws_provider"));
}

void Common::readAccountOption(const Json& account, Json& YAML) {
    YAML["onboard_account"] = get_or(account, "onboard_account", false);
    if (auto name = get(account, "account_name")) {
        // Stored raw first, so a name that is not text stays in YAML after the error line; a text
        // is replaced by its trimmed form below.
        YAML["account_name"] = *name;
        if (!name->is_string()) {
            log().error("**Error** account_name must be a string");
        } else {
            std::string trimmed = py_strip(name->get_ref<const std::string&>());
            // A blank name is made from the account: "  " in account 123456789012 gives
            // "aws-123456789012".
            if (trimmed.empty()) {
                trimmed = "aws-" + py_str(at(account, "account_id"));
            }
            YAML["account_name"] = trimmed;
        }
    } else {
        log().error("**Error** missing account_name attribute");
    }
    // When the account does not give this option, the key is not written at all, rather than set
    // to false.
    if (auto egress = get(account, "enable_spoke_egress")) {
        Common::validateBoolean("account", "enable_spoke_egress", *egress);
        YAML["enable_spoke_egress"] = *egress;
    }
    // Text and truth value end up alike: true is written "True" and lowered to "true", the form
    // readVpcOption compares with.
    YAML["boost"] = ascii_lower(py_str(at(account, "boost")));
    // Set even without a value, because readVpcOption reads this key with at() after merging.
    YAML["max_boost_performance"] = nullptr;
    if (const Json& boost_max = at(account, "max_boost_performance"); !boost_max.is_null()) {
        YAML["max_boost_performance"] = ascii_lower(py_str(boost_max));
    }
    YAML["spoke_ha"] = ascii_lower(py_str(at(account, "spoke_ha")));
    YAML["spoke_gw_size"] = at(account, "spoke_gw_size");
}

void Common::readVpcOption(const Json& vpcsInRegionObj, const std::string& vpc_id, Json& YAML) {
    const Json& entry = at(vpcsInRegionObj, vpc_id);
    // Options read through this may be missing from the entry and become null; those read with
    // at(entry, ...) must be there, even if null.
    const auto option = [&](std::string_view key) {
        return optionOf(vpcsInRegionObj, vpc_id, key);
    };
    YAML["spoke_gw_name"] = getSpokeGatewayName(vpcsInRegionObj, vpc_id, VPC_NAME_MAX_LENGTH);
    YAML["transit_gw_name"] = option("transit_gw_name");
    YAML["transit_gw_egress_name"] = at(entry, "transit_gw_egress_name");
    YAML["spoke_advertisement"] = option("spoke_advertisement");
    YAML["spoke_routes"] = option("spoke_routes");
    YAML["domain"] = option("domain");
    YAML["inspection"] = option("inspection");
    YAML["spoke_gw_tags"] = option("spoke_gw_tags");
    YAML["encrypt"] = option("encrypt");
    YAML["encrypt_key"] = at(entry, "encrypt_key");
    // A null in the VPC's entry means no override: whatever YAML held before, such as the
    // account's value, stays.
    const auto copyUnlessNull = [&](const char* key) {
        if (const Json& value = at(entry, key); !value.is_null()) {
            YAML[key] = value;
        }
    };
    // With "true" from the account, a null here leaves "true", and a VPC value of False makes it
    // "false".
    const auto lowerUnlessNull = [&](const char* key) {
        if (const Json& value = at(entry, key); !value.is_null()) {
            YAML[key] = ascii_lower(py_str(value));
        }
    };
    copyUnlessNull("enable_spoke_egress");
    // truthy also turns away an empty text, so "" keeps the account's size just as null does.
    if (const Json& size = at(entry, "spoke_gw_size"); truthy(size)) {
        YAML["spoke_gw_size"] = size;
    }
    lowerUnlessNull("boost");
    copyUnlessNull("cvnx_cidr");
    YAML["cvnx_cidrs"] = at(entry, "cvnx_cidrs");
    YAML["eips"] = at(entry, "eips");
    lowerUnlessNull("max_boost_performance");
    // Looks at YAML and not at the entry, so the merged values count: an account with boost
    // "false" and a VPC that gives only max_boost_performance are reported together. Both keys
    // must exist by now, which readAccountOption sees to.
    if (at(YAML, "boost") == "false" && !at(YAML, "max_boost_performance").is_null()) {
        log().error("  **Error** max_boost_performance can only be set when boost is set to True");
    }
    lowerUnlessNull("spoke_ha");
    // Unlike the overrides above, these are assigned even when null, so a YAML object used for
    // several VPCs does not carry over an earlier VPC's values.
    for (const char* key :
         {"retain_peerings", "retain_peering_cidrs", "customized_single_ip_snat", "az_affinity"}) {
        YAML[key] = at(entry, key);
    }
}

}  // namespace gatewarden::lib::utillib
