/*
 * Builds the two option parsers, finds mistyped options and renders the command line for display.
 * The full parser takes the first one in as a parent, so one lookup in it covers the options of
 * both roads. The other two functions ask that full parser what an argument means:
 * `unknown_options` to tell a mistake from an option of the other road, `command_line_text` to
 * find the password.
 */
#include "gatewarden/command_line.hpp"

namespace gatewarden::gatewarden {

using option_parser::Action;
using option_parser::Option;
using option_parser::OptionParser;
using option_parser::Output;
using option_parser::ValueType;

namespace {

// Shared by the option's registration and the masking, which must agree on it. The legacy road
// reads the same key as a literal, so a change here needs one there too.
constexpr std::string_view kPasswordDest = "controller_password";
constexpr std::string_view kMask = "**********";

Option text_option(std::string flag, std::string dest, std::string help, bool required = false) {
    return Option{.flags = {std::move(flag)},
                  .dest = std::move(dest),
                  .required = required,
                  .help = std::move(help)};
}

Option flag_option(std::string flag, std::string dest, std::string help = {}) {
    return Option{.flags = {std::move(flag)},
                  .dest = std::move(dest),
                  .action = Action::StoreTrue,
                  .help = std::move(help)};
}

}  // namespace

// A path without a slash is returned whole, and one that ends in a slash gives an empty name:
// "/usr/bin/gatewarden" becomes "gatewarden", "bin/" becomes "".
std::string program_name(std::string_view argv0) {
    const auto slash = argv0.rfind('/');
    return std::string(slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1));
}

OptionParser make_argfile_parser(const std::string& prog, Output output) {
    OptionParser parser(prog, "", false, output);
    parser.add_option(text_option("--yaml_file", "yaml_file", ""));
    // The four options added with `group` exclude each other; those added without it, such as
    // --dry_run, combine with any of them.
    const int group = parser.add_exclusive_group();
    parser.add_option(
        Option{.flags = {"--cmdcnt"},
               .dest = "cmdcnt",
               .type = ValueType::Integer,
               .default_value = -1,
               .help = "limit number of commands to 1, 2, and etc. Default to 0, means unlimited."},
        group);
    parser.add_option(flag_option("--revert", "revert"), group);
    parser.add_option(flag_option("--cleanup", "cleanup"), group);
    parser.add_option(flag_option("--s3_download_only", "s3_download_only"), group);
    parser.add_option(flag_option("--dry_run", "dry_run"));
    parser.add_option(flag_option("--clear_s3", "clear_s3"));
    parser.add_option(text_option("--gw_sizing_table", "gw_sizing_table",
                                  "YAML file of gateway sizes and their throughput"));
    // Each use adds one string to the list. The commas inside it are not split here.
    parser.add_option(Option{.flags = {"--vpcs"},
                             .dest = "vpcs",
                             .action = Action::Append,
                             .help = "list of vpcs in a single string separated by comma, e.g., "
                                     "\"<account_id>:<vpc_id1>,<vpc_id2>\""});
    return parser;
}

OptionParser make_parser(const OptionParser& argfile_parser, Output output) {
    OptionParser parser(argfile_parser.prog(), "Gatewarden", true, output);
    // Without the parent, `knows_option` would miss the configuration road's options and
    // `unknown_options` could report them.
    parser.add_parent(argfile_parser);
    parser.add_option(text_option("--account-name", "account_name", "Corvane account name"));
    Option backupdir = text_option("--backupdir", "backupdir",
                                   "Directory to save backups to, defaults to backups");
    // Covers only an absent option: the legacy road refuses a --backupdir given as empty text.
    backupdir.default_value = "backups";
    parser.add_option(std::move(backupdir));
    parser.add_option(text_option("--controller-ip", "controller_ip", "Controller IP", true));
    parser.add_option(text_option("--controller-user", "controller_user", "Controller user", true));
    // Not required, because the legacy road asks for the password at the terminal when it is
    // absent or empty.
    parser.add_option(
        text_option("--controller-password", std::string(kPasswordDest), "Controller password"));
    parser.add_option(
        flag_option("--fqdn", "fqdn", "Enable Egress FQDN Discovery on the Spoke Gateways"));
    // The options that --greenfield itself needs are checked by the legacy road, not by the
    // parser.
    parser.add_option(flag_option("--greenfield", "greenfield",
                                  "Existing environment doesn't have any Spoke or Standalone "
                                  "Gateways"));
    parser.add_option(
        text_option("--ha-public-subnet", "ha_public_subnet", "Public subnet for HA gateway"));
    parser.add_option(flag_option("--boost", "boost", "Enable BOOST on the Spoke Gateways"));
    parser.add_option(text_option("--ngw-tag", "ngw_tag",
                                  "Tag used to filter NAT gateways. The format should be "
                                  "key:value."));
    parser.add_option(
        text_option("--network-domain", "network_domain", "Network domain for Corvane gateway"));
    parser.add_option(text_option("--profile", "profile", "AWS Credentials Profile Name", true));
    parser.add_option(
        text_option("--public-subnet", "public_subnet", "Public subnet for Corvane Gateway"));
    parser.add_option(text_option("--region", "region", "Region", true));
    parser.add_option(text_option("--spoke-gw-name", "spoke_gw_name", "Spoke gateway name"));
    parser.add_option(text_option("--spoke-gw-size", "spoke_gw_size", "Spoke gateway size"));
    parser.add_option(
        flag_option("--replace-ngw-only", "replace_ngw_only",
                    "Free up EIPs by replacing existing NAT gateways with temporary ones"));
    parser.add_option(
        text_option("--transit-gw", "transit_gw", "The transit gateway to attach to"));
    parser.add_option(text_option("--vpc", "vpc", "VPC", true));
    return parser;
}

// Walks the set-aside arguments with a second cursor over the set-aside options. With extras
// "--dry-run", "--region", "us-east-1" and options "--dry-run", "--region", the first is reported,
// the second is known and takes the third as its value, so the result is just "--dry-run". An
// unknown option given twice is listed twice.
std::vector<std::string> unknown_options(const OptionParser::Parsed& first_parse,
                                         const OptionParser& parser) {
    // The set-aside options stand in the set-aside arguments in their order.
    const auto& options = first_parse.unknown_options;
    std::size_t next_option = 0;
    // Moves the cursor on a match, so it must be called at most once per argument and in ascending
    // order.
    const auto is_option = [&](std::size_t i) {
        if (next_option < options.size() && first_parse.extras[i] == options[next_option]) {
            ++next_option;
            return true;
        }
        return false;
    };
    std::vector<std::string> unknown;
    const auto& extras = first_parse.extras;
    for (std::size_t i = 0; i < extras.size(); ++i) {
        const std::string& arg = extras[i];
        if (!is_option(i)) {
            continue;
        }
        if (!parser.knows_option(arg)) {
            unknown.push_back(arg);
            continue;
        }
        // A legacy option's value goes with it, even one that begins with
        // "-" (a password may): it is never named as an option of its own.
        const Option* option =
            arg.find('=') == std::string::npos ? parser.resolve_long(arg) : nullptr;
        // A value written after "=" is part of the argument itself, so `option` is null then and
        // the next argument is not skipped.
        if (option != nullptr &&
            (option->action == Action::Store || option->action == Action::Append) &&
            i + 1 < extras.size()) {
            // Called for its effect on the cursor. If the value "-x1" is itself among the
            // set-aside options, the cursor must pass it too; otherwise it would stay there and no
            // later option would match.
            is_option(++i);
        }
    }
    return unknown;
}

std::string command_line_text(const std::vector<std::string>& args, const OptionParser& parser) {
    // Any spelling the parser reads as the password option hides its value,
    // abbreviations included.
    auto is_password_option = [&parser](std::string_view name) {
        const Option* option = parser.resolve_long(name);
        return option != nullptr && option->dest == kPasswordDest;
    };
    std::string text = "gatewarden ";
    bool mask_next = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (i > 0) {
            text += ' ';
        }
        // Comes before any look at the argument, so a password that contains "=" or looks like an
        // option is still hidden whole.
        if (mask_next) {
            text += kMask;
            mask_next = false;
            continue;
        }
        const auto equals = arg.find('=');
        if (equals == std::string::npos) {
            // Stays set without effect when the option is the last argument and has no value.
            mask_next = is_password_option(arg);
            text += arg;
        } else if (is_password_option(std::string_view(arg).substr(0, equals))) {
            // Cuts at the first "=", so "--controller-password=a=b" becomes
            // "--controller-password=**********".
            text += arg.substr(0, equals + 1);
            text += kMask;
        } else {
            text += arg;
        }
    }
    return text;
}

}  // namespace gatewarden::gatewarden
