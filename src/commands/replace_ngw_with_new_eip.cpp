/*
 * Runs three separate actions on one VPC: deploying a spoke beside its NAT gateways, taking that
 * spoke away again, and deleting the NAT gateways. Each action checks its own configuration and
 * builds its own AWS clients, so they meet only in what the VPC and the controller hold. Execute
 * passes one listing of the NAT gateways through the quota check, the route table backup and the
 * sizing, and hands the sized entries to deploySpoke. Revert needs a NAT gateway still present in
 * the VPC, so it has to come before cleanup.
 */
#include "commands/replace_ngw_with_new_eip.hpp"

#include <iostream>
#include <memory>
#include <optional>

#include "base/errors.hpp"
#include "base/logging.hpp"
#include "commands/run_settings.hpp"
#include "commands/spoke_checks.hpp"
#include "commands/workflow_support.hpp"
#include "core/ConfigShaper.hpp"
#include "core/Globals.hpp"
#include "lib/cvn_account.hpp"
#include "lib/gw_sizing.hpp"
#include "lib/ngw.hpp"
#include "lib/rtbl.hpp"
#include "lib/s3.hpp"
#include "lib/spoke.hpp"
#include "lib/utillib.hpp"

namespace gatewarden::commands::replace_ngw_with_new_eip {

namespace {

namespace ws = workflow_support;
using lib::ngw::id_text;
using lib::spoke::OptText;

constexpr const char* kRevertRefused = "**Error** cleanup has been done, rollback is not allowed!";

// For settings the caller cannot do without: None gets no special treatment here, unlike in
// optAttr.
std::string textAttr(const core::ConfigShaper& ca, const std::string& name) {
    return id_text(ca.attr(name), name);
}

// A configuration value that may be None.
OptText optAttr(const core::ConfigShaper& ca, const std::string& name) {
    const Json& value = ca.attr(name);
    if (is_none(value)) {
        return std::nullopt;
    }
    return id_text(value, name);
}

// Deploys the spoke: HS gateways for hs_mode 1 and 2, the classic gateway and
// its HA gateway for every other value.
void deploySpoke(const core::ConfigShaper& ca, const lib::ngw::NgwInfos& ngwInfos,
                 std::int64_t num_of_spoke) {
    const Json& hs_mode = ca.attr("hs_mode");
    const OptText account_name = optAttr(ca, "aws_account_name");
    const OptText spoke_gw_name = optAttr(ca, "spoke_gw_name");
    const OptText spoke_gw_size = optAttr(ca, "spoke_gw_size");
    const OptText vpc_id = optAttr(ca, "vpc_id");
    const OptText region = optAttr(ca, "region");
    // An hs_mode of 0 matches neither test and takes the classic branch; revert undoes that value
    // with the same command class.
    if (py_eq(hs_mode, std::int64_t{2}) || py_eq(hs_mode, std::int64_t{1})) {
        lib::spoke::DeployHsSpokeGwCmd(account_name, spoke_gw_name, spoke_gw_size, vpc_id, region,
                                       ngwInfos, num_of_spoke)
            .execute();
    } else {
        // Only the HS command receives num_of_spoke; the classic one works from the entries alone.
        lib::spoke::DeployClassicSpokeGwCmd(account_name, spoke_gw_name, spoke_gw_size, vpc_id,
                                            region, ngwInfos)
            .execute();
    }
}

}  // namespace

void Manager::execute(const Json& config) {
    using run_settings::Setting;
    const core::ConfigShaper ca = run_settings::checkedConfig(
        config,
        {Setting::VpcRegion, Setting::Controller, Setting::Account, Setting::Spoke, Setting::Region,
         Setting::RouteTableTag, Setting::HsModeKey},
        kModulePath);
    const auto clients = ws::makeClientManager(config);
    const auto ec2_client = clients->getEc2Client();
    const auto cw_client = clients->getCwClient();
    const auto s3_client = clients->getS3Client();

    ws::loginController(ca, ws::controllerPassword(ca));

    const std::string vpc_id = textAttr(ca, "vpc_id");
    spoke_checks::refuseSpokeNameOfOtherVpc(textAttr(ca, "spoke_gw_name"), vpc_id, kModulePath);
    // Taken once and reused for the gateway count, the backup and the sizing, so these steps all
    // work from the same set of NAT gateways.
    const Json ngws = lib::ngw::get_existing_ngws(*ec2_client, nullptr, vpc_id);
    const std::int64_t num_of_spoke = ws::numOfSpoke(ca.attr("hs_mode"), ngws.size());
    // Comes before the account registration and the route table tagging, so too few Elastic IPs
    // stop the run before either has happened.
    lib::utillib::Common::checkEipUsage(*ec2_client, num_of_spoke);
    lib::cvn_account::CreateCorvaneAccount(ca).execute();

    const core::BackupLayout& layout = ca.backup_layout();
    lib::rtbl::backupAllRtbs(*ec2_client, layout.getAbsolutePath(), vpc_id, ca.attr("tag_rtbl"),
                             lib::ngw::ngw_ids_of(ngws), "", "v2");
    // Must follow backupAllRtbs, which writes into this folder; uploaded earlier, the folder would
    // lack this run's route tables.
    lib::s3::S3BackupCmdV2(s3_client, layout).upload();

    lib::gw_sizing::DetermineGwSizeCmd sizing(ec2_client, cw_client, num_of_spoke, ngws);
    sizing.execute();
    // A missing sizing result becomes an empty list, so the single check below covers both cases.
    const lib::ngw::NgwInfos ngwInfos = sizing.getNgwInfo().value_or(lib::ngw::NgwInfos{});
    // Without a NAT gateway there is no subnet to put the spoke in.
    if (ngwInfos.empty()) {
        logger(kModulePath)
            .error("  **Error** no available NAT gateway in " + vpc_id +
                   ", no spoke gateway "
                   "deployed");
        // By now the account is registered and the backup uploaded; the exit prevents only the
        // deployment and SNAT.
        throw SystemExit{1};
    }
    deploySpoke(ca, ngwInfos, num_of_spoke);
    // SNAT stays on until the revert turns it off: its memento is not kept.
    lib::spoke::SnatCmd(textAttr(ca, "spoke_gw_name")).enable();
}

void Manager::revert(const Json& config) {
    using run_settings::Setting;
    const core::ConfigShaper ca =
        run_settings::checkedConfig(config,
                                    {Setting::VpcRegion, Setting::Controller, Setting::Account,
                                     Setting::Spoke, Setting::HsModeKey},
                                    kModulePath);
    const std::optional<std::string> password = ws::controllerPassword(ca);
    const auto clients = ws::makeClientManager(config);
    const auto ec2_client = clients->getEc2Client();

    ws::loginController(ca, password);
    lib::cvn_account::CreateCorvaneAccount(ca).execute();

    // After the clean-up the spoke carries the VPC's egress: it must stay.
    if (lib::ngw::get_existing_ngws(*ec2_client, nullptr, textAttr(ca, "vpc_id")).empty()) {
        // The refusal precedes the SNAT and undo calls, so a refused revert leaves the spoke as it
        // was.
        std::cout << kRevertRefused << std::endl;
        throw SystemExit{1};
    }

    const std::string spoke_gw_name = textAttr(ca, "spoke_gw_name");
    // Named with the VPC: a spoke of that name in another VPC stays untouched.
    const std::string vpc_id = textAttr(ca, "vpc_id");
    // SNAT is turned off while the gateway still exists, since the undo below removes it.
    lib::spoke::SnatCmd(spoke_gw_name, vpc_id).disable();
    if (py_eq(ca.attr("hs_mode"), std::int64_t{0})) {
        // Account and size are left empty because the undo is directed by spoke name and VPC.
        lib::spoke::DeployClassicSpokeGwCmd(std::nullopt, spoke_gw_name, std::nullopt, vpc_id)
            .undo();
    } else {
        lib::spoke::DeployHsSpokeGwCmd(std::nullopt, spoke_gw_name, std::nullopt, vpc_id).undo();
    }
}

void Manager::cleanup(const Json& config) {
    // No controller or account setting is asked for, as this action talks to AWS alone and never
    // logs in.
    const core::ConfigShaper ca = run_settings::checkedConfig(
        config, {run_settings::Setting::VpcRegion, run_settings::Setting::Region}, kModulePath);
    const auto clients = ws::makeClientManager(config);
    lib::ngw::CleanupNgwCmd(clients->getEc2Client(), nullptr, textAttr(ca, "vpc_id"),
                            textAttr(ca, "region"))
        .execute();
}

GATEWARDEN_REGISTER_WORKFLOW(Manager, kModulePath);

}  // namespace gatewarden::commands::replace_ngw_with_new_eip
