// The common library: class-level operations that most modules call.
//
// Log levels and log files of a run, log banners, the VPC filter of
// multi-account runs, spoke gateway tags, the Elastic IP quota check and the
// readers of the multi-account configuration's options. Every operation logs
// through the logger "gatewarden.lib.utillib", fetched at each call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "aws/client.hpp"
#include "base/value.hpp"

namespace gatewarden::lib::utillib {

inline constexpr const char* kLoggerName = "gatewarden.lib.utillib";

class Common {
  public:
    Common() = delete;

    // The global switches of a multi-account configuration's `config`
    // section and their kinds, in order: key → "boolean".
    static const Json GLOBAL_ATTRIBUTE_LIST;
    // Longest spoke gateway name the VPC option reader hands on.
    static constexpr std::size_t VPC_NAME_MAX_LENGTH = 50;

    // ---- spoke gateway tags ----
    // The tag text in the pair form "k1:v1,k2:v2". Null or "" gives nothing; a
    // text holding ":" is returned unchanged; a flat list (leading commas
    // dropped) is paired up. An odd item count logs "spoke_gw_tag: <tag>
    // mismatched" at ERROR and ends the process with status 1. TypeError for
    // a value that is neither text nor null.
    static std::optional<std::string> extractSpokeGwTag(const Json& tag);
    // `text` without a leading `prefix`; unchanged when it has none.
    static std::string remove_prefix(const std::string& text, const std::string& prefix);

    // ---- VPC filter ----
    // Narrows the `vpcs` of every region of a multi-account configuration,
    // in place, to the entries that the `--vpcs` values select ("vpc-1" or
    // "<account id>:vpc-1", comma-separated). Unmatched selectors are logged
    // at ERROR and end the process with status 1.
    static void filterVpcInConfig(Json& config, const std::vector<std::string>& vpcs);

    // ---- Elastic IP quota ----
    // Logs the account's Elastic IP limit, use and need in the client's
    // region; ends the process with status 1 when fewer than `num_of_spoke`
    // addresses are left. (Built beside the AWS access code.)
    static void checkEipUsage(aws::ServiceClient& ec2_client, std::int64_t num_of_spoke);

    // ---- log levels and log files ----
    // Adds a named level with a logging operation of its own (`methodName`,
    // by default the lower-cased name). AttributeError "<name> already
    // defined in logging module" / "... in logger class" when a name is
    // taken; nothing changes then.
    static void addLoggingLevel(const std::string& levelName, int levelNum,
                                const std::optional<std::string>& methodName = std::nullopt);
    // Adds DETAIL (15), puts the run log into "<log_output_path>/log", lowers
    // the console and run log thresholds to DETAIL and configures logging.
    static void initLogLocation(const Json& config);
    // Adds (or moves) the per-VPC log "<folder>/gatewarden.log" and
    // configures logging again.
    static void initLogPerVpc(const std::string& vpc_backup_folder);

    // ---- banners ----
    static void logCommandOptions(const Json& command);
    static void logOperation(const Json& command);
    static void logAccountHeader(const Json& account);
    static void logRegionHeader(const Json& regionObj);
    // Returns the VPC's name as shown, or "" when it has none.
    static std::string logVpcHeader(const Json& vpc);

    // ---- option readers of the multi-account configuration ----
    static void validateBoolean(const std::string& scope, const std::string& name,
                                const Json& input);
    static void validateString(const std::string& scope, const std::string& name,
                               const Json& input);
    // Fill `YAML` in place. KeyError for a missing required key.
    static void readGlobalConfigOption(const Json& data, Json& YAML);
    static void readAccountOption(const Json& account, Json& YAML);
    // `vpcsInRegionObj`: VPC id → that VPC's option entry.
    static void readVpcOption(const Json& vpcsInRegionObj, const std::string& vpc_id, Json& YAML);
};

}  // namespace gatewarden::lib::utillib
