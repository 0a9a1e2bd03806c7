// The command line of the program: both parsers, their texts and the mend
// that refuses unknown options on the configuration road.
#include <gtest/gtest.h>

#include <sstream>

#include "base/errors.hpp"
#include "gatewarden/command_line.hpp"
#include "gatewarden/option_parser.hpp"

namespace {

using gatewarden::Json;
using gatewarden::SystemExit;
using namespace gatewarden::gatewarden;
using option_parser::OptionParser;

// Texts as operators have always seen them at these terminal widths.
const std::string kArgfileUsage80 = R"(usage: gatewarden [--yaml_file YAML_FILE]
                  [--cmdcnt CMDCNT | --revert | --cleanup | --s3_download_only]
                  [--dry_run] [--clear_s3] [--gw_sizing_table GW_SIZING_TABLE]
                  [--vpcs VPCS]
)";

// Compared whole with format_help(), so option order, wording and every space count. Brackets mark
// optional arguments; --controller-ip, --controller-user, --profile, --region and --vpc stand bare
// because the strict parser demands them. Continuation lines start at column 18, which is "usage:
// " (7) plus "gatewarden" (10) plus a space. The nine options of the first parser come right after
// -h, before the strict parser's own.
const std::string kHelp80 = R"(usage: gatewarden [-h] [--yaml_file YAML_FILE]
                  [--cmdcnt CMDCNT | --revert | --cleanup | --s3_download_only]
                  [--dry_run] [--clear_s3] [--gw_sizing_table GW_SIZING_TABLE]
                  [--vpcs VPCS] [--account-name ACCOUNT_NAME]
                  [--backupdir BACKUPDIR] --controller-ip CONTROLLER_IP
                  --controller-user CONTROLLER_USER
                  [--controller-password CONTROLLER_PASSWORD] [--fqdn]
                  [--greenfield] [--ha-public-subnet HA_PUBLIC_SUBNET]
                  [--boost] [--ngw-tag NGW_TAG]
                  [--network-domain NETWORK_DOMAIN] --profile PROFILE
                  [--public-subnet PUBLIC_SUBNET] --region REGION
                  [--spoke-gw-name SPOKE_GW_NAME]
                  [--spoke-gw-size SPOKE_GW_SIZE] [--replace-ngw-only]
                  [--transit-gw TRANSIT_GW] --vpc VPC

Gatewarden

options:
  -h, --help            show this help message and exit
  --yaml_file YAML_FILE
  --cmdcnt CMDCNT       limit number of commands to 1, 2, and etc. Default to
                        0, means unlimited.
  --revert
  --cleanup
  --s3_download_only
  --dry_run
  --clear_s3
  --gw_sizing_table GW_SIZING_TABLE
                        YAML file of gateway sizes and their throughput
  --vpcs VPCS           list of vpcs in a single string separated by comma,
                        e.g., "<account_id>:<vpc_id1>,<vpc_id2>"
  --account-name ACCOUNT_NAME
                        Corvane account name
  --backupdir BACKUPDIR
                        Directory to save backups to, defaults to backups
  --controller-ip CONTROLLER_IP
                        Controller IP
  --controller-user CONTROLLER_USER
                        Controller user
  --controller-password CONTROLLER_PASSWORD
                        Controller password
  --fqdn                Enable Egress FQDN Discovery on the Spoke Gateways
  --greenfield          Existing environment doesn't have any Spoke or
                        Standalone Gateways
  --ha-public-subnet HA_PUBLIC_SUBNET
                        Public subnet for HA gateway
  --boost               Enable BOOST on the Spoke Gateways
  --ngw-tag NGW_TAG     Tag used to filter NAT gateways. The format should be
                        key:value.
  --network-domain NETWORK_DOMAIN
                        Network domain for Corvane gateway
  --profile PROFILE     AWS Credentials Profile Name
  --public-subnet PUBLIC_SUBNET
                        Public subnet for Corvane Gateway
  --region REGION       Region
  --spoke-gw-name SPOKE_GW_NAME
                        Spoke gateway name
  --spoke-gw-size SPOKE_GW_SIZE
                        Spoke gateway size
  --replace-ngw-only    Free up EIPs by replacing existing NAT gateways with
                        temporary ones
  --transit-gw TRANSIT_GW
                        The transit gateway to attach to
  --vpc VPC             VPC
)";

// At 50 columns the help text has 24 columns left after the 24-column indent and a margin of 2.
// The 34-character word beginning "<account_id> cannot fit in that, so it is cut where the line
// fills up: 'comma, e.g., ' takes 13 columns and 11 more characters make 24. In the usage, a
// bracketed option stays in one piece even when it runs past the edge, while the bare
// --controller-user may part from its value name, as 18 + 33 columns is more than 50.
const std::string kHelp50 = R"(usage: gatewarden [-h] [--yaml_file YAML_FILE]
                  [--cmdcnt CMDCNT | --revert | --cleanup | --s3_download_only]
                  [--dry_run] [--clear_s3]
                  [--gw_sizing_table GW_SIZING_TABLE]
                  [--vpcs VPCS]
                  [--account-name ACCOUNT_NAME]
                  [--backupdir BACKUPDIR]
                  --controller-ip CONTROLLER_IP
                  --controller-user
                  CONTROLLER_USER
                  [--controller-password CONTROLLER_PASSWORD]
                  [--fqdn] [--greenfield]
                  [--ha-public-subnet HA_PUBLIC_SUBNET]
                  [--boost] [--ngw-tag NGW_TAG]
                  [--network-domain NETWORK_DOMAIN]
                  --profile PROFILE
                  [--public-subnet PUBLIC_SUBNET]
                  --region REGION
                  [--spoke-gw-name SPOKE_GW_NAME]
                  [--spoke-gw-size SPOKE_GW_SIZE]
                  [--replace-ngw-only]
                  [--transit-gw TRANSIT_GW]
                  --vpc VPC

Gatewarden

options:
  -h, --help            show this help message
                        and exit
  --yaml_file YAML_FILE
  --cmdcnt CMDCNT       limit number of commands
                        to 1, 2, and etc.
                        Default to 0, means
                        unlimited.
  --revert
  --cleanup
  --s3_download_only
  --dry_run
  --clear_s3
  --gw_sizing_table GW_SIZING_TABLE
                        YAML file of gateway
                        sizes and their
                        throughput
  --vpcs VPCS           list of vpcs in a single
                        string separated by
                        comma, e.g., "<account_i
                        d>:<vpc_id1>,<vpc_id2>"
  --account-name ACCOUNT_NAME
                        Corvane account name
  --backupdir BACKUPDIR
                        Directory to save
                        backups to, defaults to
                        backups
  --controller-ip CONTROLLER_IP
                        Controller IP
  --controller-user CONTROLLER_USER
                        Controller user
  --controller-password CONTROLLER_PASSWORD
                        Controller password
  --fqdn                Enable Egress FQDN
                        Discovery on the Spoke
                        Gateways
  --greenfield          Existing environment
                        doesn't have any Spoke
                        or Standalone Gateways
  --ha-public-subnet HA_PUBLIC_SUBNET
                        Public subnet for HA
                        gateway
  --boost               Enable BOOST on the
                        Spoke Gateways
  --ngw-tag NGW_TAG     Tag used to filter NAT
                        gateways. The format
                        should be key:value.
  --network-domain NETWORK_DOMAIN
                        Network domain for
                        Corvane gateway
  --profile PROFILE     AWS Credentials Profile
                        Name
  --public-subnet PUBLIC_SUBNET
                        Public subnet for
                        Corvane Gateway
  --region REGION       Region
  --spoke-gw-name SPOKE_GW_NAME
                        Spoke gateway name
  --spoke-gw-size SPOKE_GW_SIZE
                        Spoke gateway size
  --replace-ngw-only    Free up EIPs by
                        replacing existing NAT
                        gateways with temporary
                        ones
  --transit-gw TRANSIT_GW
                        The transit gateway to
                        attach to
  --vpc VPC             VPC
)";

// "usage: " and this 37-character name fill 44 of the 60 columns, too many to put options beside
// them. The options therefore start on the next line, indented by 7, the width of "usage: ",
// instead of by the width of the name. The exclusive group is 61 columns wide and is still not
// broken, so its line overruns the terminal.
const std::string kLongProgUsage60 = R"(usage: a-very-long-program-name-for-wrapping
       [--yaml_file YAML_FILE]
       [--cmdcnt CMDCNT | --revert | --cleanup | --s3_download_only]
       [--dry_run] [--clear_s3]
       [--gw_sizing_table GW_SIZING_TABLE] [--vpcs VPCS]
)";

// Both parsers of the program, writing to string streams in place of the terminal. The parsers are
// given the addresses of out and err, so those must be declared first and outlive them: members
// are built in order of declaration and destroyed in reverse. Each case makes a new one, since
// text left by an earlier parse would spoil the checks on the streams.
struct Parsers {
    std::ostringstream out;
    std::ostringstream err;
    OptionParser argfile;
    // Built from argfile, so it must stay declared after it. It accepts the options of argfile as
    // well as its own.
    OptionParser full;

    // The width is passed in, so the expected texts do not depend on the terminal the tests run
    // in. The program name goes only to the argfile parser; the full parser gets it by way of
    // argfile, as its usage text shows.
    explicit Parsers(int columns = 80, const std::string& prog = "gatewarden")
        : argfile(make_argfile_parser(prog, output(columns))),
          full(make_parser(argfile, output(columns))) {}

    option_parser::Output output(int columns) { return {&out, &err, columns}; }

    // An error is written as several usage lines followed by one message line; this picks out the
    // message, so most cases need not repeat the usage.
    std::string last_error_line() const {
        std::string text = err.str();
        // Without dropping the final newline, the search below would stop at it and return an
        // empty string.
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        // With no newline left, rfind gives npos, and npos + 1 wraps to 0, so a single line comes
        // back whole. Empty text gives an empty string the same way.
        return text.substr(text.rfind('\n') + 1);
    }
};

Json argfile_defaults() {
    // Null stands for an option that was not given, which differs from one given as an empty
    // string: --yaml_file= must yield "". A given --vpcs turns its null into an array with one
    // element for each time the option appears.
    return Json::parse(R"({"yaml_file": null, "cmdcnt": -1, "revert": false, "cleanup": false,
        "s3_download_only": false, "dry_run": false, "clear_s3": false,
        "gw_sizing_table": null, "vpcs": null})");
}

// Starts from the first parser's defaults because the strict parser returns the values of both
// tables in one object. The required options are null here too; an accepted case must replace all
// five of them, or the parse would have been refused.
Json full_defaults() {
    Json values = argfile_defaults();
    values.update(Json::parse(R"({"account_name": null, "backupdir": "backups",
        "controller_ip": null, "controller_user": null, "controller_password": null,
        "fqdn": false, "greenfield": false, "ha_public_subnet": null, "boost": false,
        "ngw_tag": null, "network_domain": null, "profile": null, "public_subnet": null,
        "region": null, "spoke_gw_name": null, "spoke_gw_size": null,
        "replace_ngw_only": false, "transit_gw": null, "vpc": null})"));
    return values;
}

// A case either parses (values that differ from the defaults, and what the
// lenient parse sets aside) or ends with status 2 and this last error line.
struct ParseCase {
    std::vector<std::string> args;
    // An empty object is not the same as null: it says that the command line is accepted and
    // leaves every default in place.
    Json changed;  // null for a rejected command line
    // Filled only for the lenient parse. The strict parse has no leftovers to return, because it
    // treats them as an error.
    std::vector<std::string> extras;
    // The message without its "gatewarden: error: " prefix, which check_case adds. It is not
    // looked at for an accepted case.
    std::string error;
};

// The smallest command line the strict parser accepts: the five required options, each with a
// value. Cases about anything else build on it, so that they do not fail for a missing option
// first.
const std::vector<std::string> kLegacyRequired = {"--controller-ip", "1", "--controller-user", "u",
                                                  "--profile",       "p", "--region",          "r",
                                                  "--vpc",           "v"};

// The additions go at the end, and a repeated option keeps its last value. So legacy({"--vpc",
// "w"}) holds --vpc twice and yields "w".
std::vector<std::string> legacy(std::vector<std::string> more) {
    std::vector<std::string> args = kLegacyRequired;
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

const Json kLegacyValues = Json::parse(
    R"({"controller_ip": "1", "controller_user": "u", "profile": "p", "region": "r", "vpc": "v"})");

// Pairs with legacy(): the values of the required options, overlaid with those a case adds or
// replaces. check_case lays the result over full_defaults().
Json legacy_values(Json more) {
    Json values = kLegacyValues;
    values.update(more);
    return values;
}

// Runs one case against new parsers. The parse argument chooses the parser and must return a pair
// of values and extras, which lets the lenient and the strict parse share these checks although
// their own return types differ.
template <class Parse>
void check_case(const ParseCase& c, const Json& defaults, Parse parse) {
    // Each argument gets its own brackets so that empty ones and inner spaces show up in a
    // failure: "--yaml_file" with an empty value reads as [--yaml_file] [].
    std::string label;
    for (const auto& arg : c.args) {
        label += "[" + arg + "] ";
    }
    // Must come before the checks, as it labels only failures raised while it is in scope. Many
    // cases share one test, and without the label a failure would not tell which one it was.
    SCOPED_TRACE(label);
    Parsers parsers;
    if (c.changed.is_null()) {
        try {
            parse(parsers, c.args);
            // Reached only if no SystemExit was thrown. It records the failure without stopping,
            // so the remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const SystemExit& exit) {
            EXPECT_EQ(exit.status, 2);
            EXPECT_EQ(parsers.last_error_line(), "gatewarden: error: " + c.error);
            // The usage must come first and the message last, and the next check demands that
            // nothing of a refusal reaches standard output.
            EXPECT_TRUE(parsers.err.str().starts_with("usage: gatewarden ")) << parsers.err.str();
            EXPECT_EQ(parsers.out.str(), "");
        }
        return;
    }
    // The whole object is compared, not just the changed keys, so an option that disturbs the
    // value of another one is caught as well.
    Json expected = defaults;
    expected.update(c.changed);
    try {
        const auto [values, extras] = parse(parsers, c.args);
        EXPECT_EQ(values, expected);
        EXPECT_EQ(extras, c.extras);
    } catch (const SystemExit& exit) {
        // A refusal is caught here so that its message appears in the report and the other cases
        // go on; left uncaught, the exception would end the whole test.
        ADD_FAILURE() << "status " << exit.status << ": " << parsers.err.str();
    }
    EXPECT_EQ(parsers.err.str(), "");
}

TEST(FirstParse, ReadsTheNineOptionsAndSetsAsideTheRest) {
    // Columns are arguments, changed values, extras and error. A negative whole number can be a
    // value, so --cmdcnt -3 works, while -1e3 is taken for an option and leaves --cmdcnt without
    // its argument. After "--" nothing is read as an option: in the case with --yaml=x.yaml, the
    // separator and the --dry_run behind it both land in the extras and dry_run stays false.
    // --clear_s3 is outside the exclusive group and combines with its members.
    const std::vector<ParseCase> cases = {
        {{}, Json::object(), {}, ""},
        {{"--yaml_file", "a.yaml", "-h", "--help", "--region", "r", "--controller-ip", "1.2.3.4"},
         {{"yaml_file", "a.yaml"}},
         {"-h", "--help", "--region", "r", "--controller-ip", "1.2.3.4"},
         ""},
        {{"--yaml_file", ""}, {{"yaml_file", ""}}, {}, ""},
        {{"--yaml_file="}, {{"yaml_file", ""}}, {}, ""},
        {{"--yaml_file", "a", "--yaml_file", "b"}, {{"yaml_file", "b"}}, {}, ""},
        // --vpc is no option of this parser but a prefix of --vpcs.
        {{"--yaml_file", "a.yaml", "--vpc", "vpc-1"},
         {{"yaml_file", "a.yaml"}, {"vpcs", {"vpc-1"}}},
         {},
         ""},
        {{"--vpcs", "a", "--vpcs=b,c", "--vp", "d"}, {{"vpcs", {"a", "b,c", "d"}}}, {}, ""},
        // A misspelt flag is set aside: the run is not a dry run.
        {{"--yaml_file", "a.yaml", "--dry-run"}, {{"yaml_file", "a.yaml"}}, {"--dry-run"}, ""},
        {{"--cmdcnt", "-3"}, {{"cmdcnt", -3}}, {}, ""},
        {{"--cmdcnt=-3"}, {{"cmdcnt", -3}}, {}, ""},
        {{"--cmdcnt", "0"}, {{"cmdcnt", 0}}, {}, ""},
        {{"--cmdcnt", " 1_0 "}, {{"cmdcnt", 10}}, {}, ""},
        {{"--cmdcnt", "99999999999999999999999"}, {{"cmdcnt", INT64_MAX}}, {}, ""},
        {{"--revert", "--revert"}, {{"revert", true}}, {}, ""},
        {{"--clear_s3", "--revert", "--dry_run"},
         {{"clear_s3", true}, {"revert", true}, {"dry_run", true}},
         {},
         ""},
        {{"--clear_s3", "--s3_download_only"},
         {{"clear_s3", true}, {"s3_download_only", true}},
         {},
         ""},
        {{"--re"}, {{"revert", true}}, {}, ""},
        {{"--yaml=x.yaml", "--cmd=-2", "a", "b", "--", "--dry_run"},
         {{"yaml_file", "x.yaml"}, {"cmdcnt", -2}},
         {"a", "b", "--", "--dry_run"},
         ""},
        {{"--gw_sizing_table", "t.yaml", "--vpcs", "x y", "-5", "--s3"},
         {{"gw_sizing_table", "t.yaml"}, {"vpcs", {"x y"}}, {"s3_download_only", true}},
         {"-5"},
         ""},
        {{"--cmdcnt", "x"}, nullptr, {}, "argument --cmdcnt: invalid int value: 'x'"},
        {{"--cmdcnt", "1__0"}, nullptr, {}, "argument --cmdcnt: invalid int value: '1__0'"},
        {{"--cmdcnt="}, nullptr, {}, "argument --cmdcnt: invalid int value: ''"},
        {{"--cmdcnt"}, nullptr, {}, "argument --cmdcnt: expected one argument"},
        {{"--cmdcnt", "-1e3"}, nullptr, {}, "argument --cmdcnt: expected one argument"},
        {{"--yaml_file", "--dry_run"}, nullptr, {}, "argument --yaml_file: expected one argument"},
        {{"--gw_sizing_table"}, nullptr, {}, "argument --gw_sizing_table: expected one argument"},
        {{"--vpcs", "--", "x"}, nullptr, {}, "argument --vpcs: expected one argument"},
        {{"--cmdcnt", "3", "--revert"},
         nullptr,
         {},
         "argument --revert: not allowed with argument --cmdcnt"},
        {{"--revert", "--cmdcnt", "3"},
         nullptr,
         {},
         "argument --cmdcnt: not allowed with argument --revert"},
        // Given is given, whatever the value.
        {{"--cmdcnt", "-1", "--revert"},
         nullptr,
         {},
         "argument --revert: not allowed with argument --cmdcnt"},
        {{"--revert", "--cleanup"},
         nullptr,
         {},
         "argument --cleanup: not allowed with argument --revert"},
        {{"--s3_download_only", "--cleanup"},
         nullptr,
         {},
         "argument --cleanup: not allowed with argument --s3_download_only"},
        {{"--c", "1"},
         nullptr,
         {},
         "ambiguous option: --c could match --cmdcnt, --cleanup, --clear_s3"},
        // Every argument is classified before any is taken.
        {{"--cmdcnt", "x", "--cl"},
         nullptr,
         {},
         "ambiguous option: --cl could match --cleanup, --clear_s3"},
        {{"--dry_run=1"}, nullptr, {}, "argument --dry_run: ignored explicit argument '1'"},
    };
    for (const auto& c : cases) {
        // Returns both halves of the lenient result, so a case also pins what is set aside and in
        // which order.
        check_case(c, argfile_defaults(), [](Parsers& p, const std::vector<std::string>& args) {
            auto parsed = p.argfile.parse_known_args(args);
            return std::pair{parsed.values, parsed.extras};
        });
    }
}

TEST(StrictParse, TakesBothTablesAndRejectsEverythingElse) {
    // The errors show the order of the checks. "--cmdcnt x -h" fails on the number although
    // required options are missing too and help is asked for later on the line. Missing options
    // are listed in the order of the table, not of the command line. A prefix is matched against
    // both tables at once: --re is plain --revert for the first parser but ambiguous here, next to
    // --region and --replace-ngw-only.
    const std::vector<ParseCase> cases = {
        {kLegacyRequired, kLegacyValues, {}, ""},
        // Exact names go first: --vpc is its own option here.
        {legacy({"--vpc", "w"}), legacy_values({{"vpc", "w"}}), {}, ""},
        {legacy({"--yaml_file", "", "--dry_run", "--vpcs", "a"}),
         legacy_values({{"yaml_file", ""}, {"dry_run", true}, {"vpcs", {"a"}}}),
         {},
         ""},
        {{"--controller-ip=1", "--controller-user", "u", "--profile", "p", "--region", "r",
          "--vpc=v", "--backupdir="},
         legacy_values({{"backupdir", ""}}),
         {},
         ""},
        {legacy({"--controller-p", "secret", "--greenfield", "--fqdn", "--boost",
                 "--replace-ngw-only", "--ngw-tag", "k:v", "--vpc", "-1"}),
         legacy_values({{"controller_password", "secret"},
                        {"greenfield", true},
                        {"fqdn", true},
                        {"boost", true},
                        {"replace_ngw_only", true},
                        {"ngw_tag", "k:v"},
                        {"vpc", "-1"}}),
         {},
         ""},
        {{},
         nullptr,
         {},
         "the following arguments are required: --controller-ip, --controller-user, "
         "--profile, --region, --vpc"},
        {{"--controller-ip", "1", "--vpc", "v"},
         nullptr,
         {},
         "the following arguments are required: --controller-user, --profile, --region"},
        {legacy({"--vp", "x"}), nullptr, {}, "ambiguous option: --vp could match --vpcs, --vpc"},
        {legacy({"--re", "1"}),
         nullptr,
         {},
         "ambiguous option: --re could match --revert, --region, --replace-ngw-only"},
        {legacy({"--zzz", "zzz"}), nullptr, {}, "unrecognized arguments: --zzz zzz"},
        {legacy({"--dry-run"}), nullptr, {}, "unrecognized arguments: --dry-run"},
        {legacy({"--", "a"}), nullptr, {}, "unrecognized arguments: -- a"},
        {legacy({"-hx"}), nullptr, {}, "argument -h/--help: ignored explicit argument 'x'"},
        {legacy({"--help=x"}), nullptr, {}, "argument -h/--help: ignored explicit argument 'x'"},
        {{"--cmdcnt", "x", "-h"}, nullptr, {}, "argument --cmdcnt: invalid int value: 'x'"},
        {legacy({"--cmdcnt", "3", "--revert"}),
         nullptr,
         {},
         "argument --revert: not allowed with argument --cmdcnt"},
        {legacy({"--region"}), nullptr, {}, "argument --region: expected one argument"},
    };
    for (const auto& c : cases) {
        check_case(c, full_defaults(), [](Parsers& p, const std::vector<std::string>& args) {
            // parse_args returns values alone, so an empty list fills the place of the extras and
            // matches the empty column in the table.
            return std::pair{p.full.parse_args(args), std::vector<std::string>{}};
        });
    }
}

TEST(StrictParse, HelpGoesToStandardOutputWithStatusZero) {
    // Help wins over missing required options, and over a bad value that comes after it: in "-h
    // --cmdcnt x" the x is never converted. In "-hh" the first h is enough, whereas "-hx" is an
    // error in the strict cases because x is no flag.
    const std::vector<std::vector<std::string>> help_lines = {
        {"-h"}, {"--help"}, {"--he"}, {"-h", "--cmdcnt", "x"}, legacy({"-hh"})};
    for (const auto& args : help_lines) {
        Parsers parsers;
        try {
            parsers.full.parse_args(args);
            ADD_FAILURE() << "no help for " << args.front();
        } catch (const SystemExit& exit) {
            EXPECT_EQ(exit.status, 0);
            EXPECT_EQ(parsers.out.str(), kHelp80);
            EXPECT_EQ(parsers.err.str(), "");
        }
    }
}

TEST(FirstParse, HasNoHelp) {
    Parsers parsers;
    // A parser that knew these options would throw SystemExit here and fail the test. They have to
    // pass through as extras so that the strict parser can answer them later.
    const auto parsed = parsers.argfile.parse_known_args({"--help", "-h"});
    EXPECT_EQ(parsed.extras, (std::vector<std::string>{"--help", "-h"}));
    EXPECT_EQ(parsers.out.str(), "");
}

TEST(Texts, UsageAndHelpWrapToTheTerminal) {
    Parsers wide(80);
    EXPECT_EQ(wide.argfile.format_usage(), kArgfileUsage80);
    EXPECT_EQ(wide.full.format_help(), kHelp80);
    Parsers narrow(50);
    EXPECT_EQ(narrow.full.format_help(), kHelp50);
    // The long name needs parsers of its own, since both the name and the width are fixed when
    // they are built.
    Parsers long_name(60, "a-very-long-program-name-for-wrapping");
    EXPECT_EQ(long_name.argfile.format_usage(), kLongProgUsage60);
}

TEST(Texts, ErrorsShowTheUsageOfTheParserThatRejects) {
    Parsers first;
    EXPECT_THROW(first.argfile.parse_known_args({"--revert", "--cleanup"}), SystemExit);
    // The full text is compared here, where check_case looks only at its start and its last line.
    // This usage has no -h and none of the strict parser's options.
    EXPECT_EQ(first.err.str(), kArgfileUsage80 +
                                   "gatewarden: error: argument --cleanup: not allowed with "
                                   "argument --revert\n");
    Parsers strict;
    EXPECT_THROW(strict.full.parse_args(legacy({"--nope"})), SystemExit);
    // The first blank line ends the usage part of the help; adding 1 keeps the newline that closes
    // its last line. An error thus shows the same usage as the help, without the option
    // descriptions.
    EXPECT_EQ(strict.err.str(), kHelp80.substr(0, kHelp80.find("\n\n") + 1) +
                                    "gatewarden: error: unrecognized arguments: --nope\n");
}

TEST(ProgramName, IsTheBaseNameOfTheStartPath) {
    EXPECT_EQ(program_name("/usr/local/bin/gatewarden"), "gatewarden");
    EXPECT_EQ(program_name("./gw"), "gw");
    EXPECT_EQ(program_name("gatewarden"), "gatewarden");
}

TEST(UnknownOptions, OnlyThoseNeitherParserKnows) {
    Parsers parsers;
    // Of what the first parser sets aside, --region and -h belong to the strict parser, and --reg
    // is a prefix of --region. --con fits several of its options and still counts as known. The
    // values r and x, the number -5 and the word stray are not options, and --after follows the
    // separator.
    const auto first = parsers.argfile.parse_known_args(
        {"--yaml_file", "a.yaml", "--dry-run", "--region", "r", "--reg", "--con", "x", "-h",
         "--help", "-x", "--yaml-file=b", "--controller-password=pw", "--dry-run=1", "-5", "stray",
         "--", "--after"});
    // Order and spelling are kept, including an attached value, so --dry-run and --dry-run=1 are
    // reported as two entries.
    EXPECT_EQ(unknown_options(first, parsers.full),
              (std::vector<std::string>{"--dry-run", "-x", "--yaml-file=b", "--dry-run=1"}));
}

TEST(CommandLineText, MasksThePasswordValue) {
    Parsers parsers;
    // The mask is always ten asterisks, so it does not give away the length of the value: s3cret
    // has six characters. Both forms are covered, the value in the next argument and the value
    // after "=". A password option at the end of the line has nothing to mask. Arguments are
    // joined by spaces without quoting, so a path with a space cannot be told from two arguments,
    // and an empty list leaves a space after the name.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--yaml_file", "/tmp/my run.yaml", "--dry_run"},
         "gatewarden --yaml_file /tmp/my run.yaml --dry_run"},
        {{"--yaml_file", "a", "--controller-password", "s3cret", "--region", "r"},
         "gatewarden --yaml_file a --controller-password ********** --region r"},
        {{"--controller-password=s3cret", "--yaml_file", "a"},
         "gatewarden --controller-password=********** --yaml_file a"},
        // Abbreviations that name the password option are masked too.
        {{"--controller-pass", "s3cret"}, "gatewarden --controller-pass **********"},
        {{"--controller-p=s3cret"}, "gatewarden --controller-p=**********"},
        {{"--controller-user", "admin"}, "gatewarden --controller-user admin"},
        {{"--controller-password"}, "gatewarden --controller-password"},
        {{}, "gatewarden "},
    };
    for (const auto& [args, text] : cases) {
        // Takes the full parser because the password option is in its table, not in the first
        // parser's; it is also what resolves abbreviations such as --controller-p.
        EXPECT_EQ(command_line_text(args, parsers.full), text);
    }
}

TEST(ParseInteger, ReadsWhatTheCommandLineAlwaysTook) {
    // Numbers out of range are clamped instead of refused: 9223372036854775808 is one above the
    // largest value and gives INT64_MAX. Blanks are allowed around the number but not between sign
    // and digits, and an underscore must stand between two digits. Only decimal digits count, so
    // 0x10 and 1.0 give no value, while 007 is simply 7.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"0", 0},
        {"-1", -1},
        {"+7", 7},
        {" 12\t", 12},
        {"1_000", 1000},
        {"007", 7},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", INT64_MAX},
        {"-99999999999999999999", INT64_MIN},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"_1", std::nullopt},
        {"1_", std::nullopt},
        {"1.0", std::nullopt},
        {"0x10", std::nullopt},
        {"- 1", std::nullopt},
    };
    for (const auto& [text, value] : cases) {
        // The brackets make blanks and the empty string visible in a failure message.
        EXPECT_EQ(option_parser::parse_integer(text), value) << "[" << text << "]";
    }
}

}  // namespace
