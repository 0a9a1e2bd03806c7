#include "commands/replace_ngw_with_new_eip_and_test.hpp"

#include <memory>
#include <optional>
#include <vector>

#include "base/errors.hpp"
#include "commands/entry_checks.hpp"
#include "commands/history.hpp"
#include "commands/run_settings.hpp"
#include "commands/spoke_checks.hpp"
#include "commands/step_runner.hpp"
#include "commands/workflow_support.hpp"
#include "lib/cvn_account.hpp"
#include "lib/ngw.hpp"
#include "lib/s3.hpp"
#include "lib/spoke.hpp"
#include "lib/test.hpp"
#include "lib/utillib.hpp"

namespace gatewarden::commands::replace_ngw_with_new_eip_and_test {

GATEWARDEN_REGISTER_WORKFLOW(Manager, kModuleName);

namespace {

namespace support = workflow_support;
using lib::ngw::id_text;
using lib::spoke::optText;

core::ConfigShaper checkedConfig(const Json& config) {
    const core::ConfigShaper ca = run_settings::shapeConfig(config, kModuleName);
    support::requireSpokeSettings(ca, kModuleName);
    return ca;
}

// What the steps read of an entry: the subnet its spoke gateway goes to and,
// unless a size is configured, its size; the refresh finds its NAT gateway
// by its subnet. The list must be one this workflow works on:
// prepare_ngw_az_affinity's plan is replace_ngw_with_az_affinity's.
std::vector<entry_checks::FieldNeed> entryNeeds(const core::ConfigShaper& ca) {
    using namespace entry_checks;
    std::vector<FieldNeed> needs = discoveredEntryNeeds();
    if (is_none(ca.attr("spoke_gw_size"))) {
        needs.push_back({"size", sizeForm()});
    }
    return needs;
}

// What one run of execute works with. The settings the steps read are
// checked before anything is asked of AWS.
struct Run {
    explicit Run(const Json& config)
        : ca(checkedConfig(config)),
          clients(support::publishClientManager(config)),
          ec2_client(clients->getEc2Client()),
          cw_client(clients->getCwClient()),
          s3_client(clients->getS3Client()) {}

    void upload() const { lib::s3::S3BackupCmdV2(s3_client, ca.backup_layout()).upload(); }

    core::ConfigShaper ca;
    support::ClientManagerPtr clients;
    std::shared_ptr<aws::ServiceClient> ec2_client;
    std::shared_ptr<aws::ServiceClient> cw_client;
    std::shared_ptr<aws::S3Client> s3_client;
};

// One HS spoke gateway per visited entry (the primary for entry 0), then
// SNAT, then the egress test when enabled. A step whose memento is stored is
// not run again; a stored spoke gateway still joins the test through its
// stored record. SNAT waits for a run that has the primary to enable it on.
void spokeSteps(StepRunner& steps, const core::ConfigShaper& ca, const Json& ngwInfos,
                const std::optional<std::string>& spoke_gw_tag) {
    Json spoke_infos = Json::array();
    // The entries the spoke takes gateways for, which the discovery sized.
    const std::size_t handled = support::handledEntryCount(ca.attr("hs_mode"), ngwInfos.size());
    for (std::size_t i = 0; i < handled; ++i) {
        if (support::stopsAtCommandCount(i, kModuleName)) {
            break;
        }
        const bool primary = i == 0;
        const Json& entry = ngwInfos[i];
        const Json step =
            entryStep(primary ? "primary spoke gateway" : "HA spoke gateway", i, entry);
        if (const std::optional<Json> done = steps.find(step)) {
            spoke_infos.push_back(at(at(*done, "attributes"), "spoke_info"));
            continue;
        }
        steps.run(
            step,
            [&] {
                lib::spoke::HsSpokeCmd command(
                    optText(ca.attr("aws_account_name")), optText(ca.attr("spoke_gw_name")),
                    optText(ca.attr("spoke_gw_size")), optText(ca.attr("vpc_id")),
                    optText(ca.attr("region")), primary);
                auto spokeMemento =
                    command.create(id_text(at(entry, "subnet_cidr"), "subnet_cidr"), std::nullopt,
                                   optText(at(entry, "size")), std::nullopt, spoke_gw_tag);
                spoke_infos.push_back(*spokeMemento->getSpokeInfo());
                return spokeMemento;
            },
            primary);
    }
    // A refused SNAT (an ERROR line) is not recorded: the next run asks again.
    if (MementoHistory::getDeployedSpokeCount() > 0) {
        steps.run(
            stepIdentity("SNAT"),
            [&] { return lib::spoke::SnatCmd(support::textAttr(ca, "spoke_gw_name")).enable(); },
            true);
    }
    if (py_eq(ca.attr("enable_test"), true)) {
        if (!spoke_infos.empty()) {
            lib::test::Test::generate_test_configs(ca.attr("input_test_config"),
                                                   ca.attr("output_test_config"), spoke_infos);
        }
        if (!lib::test::Test::run_test()) {
            throw CorvaneRollbackException("EC2 test failure");
        }
    }
}

}  // namespace

Json Manager::get_ngw_id_by_subnet(aws::ServiceClient& ec2_client, const std::string& subnet_id,
                                   const std::string& vpc_id) {
    return support::get_ngw_id_by_subnet(ec2_client, subnet_id, vpc_id, kModuleName);
}

Json Manager::get_ngw_infos(aws::ServiceClient& ec2_client, const core::ConfigShaper& ca) {
    return support::get_ngw_infos(ec2_client, support::textAttr(ca, "vpc_id"), kModuleName);
}

void Manager::execute(const Json& config) {
    // Set-up, on every run.
    const Run run(config);
    const core::ConfigShaper& ca = run.ca;
    const std::string vpc_id = support::textAttr(ca, "vpc_id");
    support::refuseForeignFolder(ca);
    support::loginController(ca, support::controllerPassword(ca));
    spoke_checks::refuseSpokeNameOfOtherVpc(support::textAttr(ca, "spoke_gw_name"), vpc_id,
                                            kModuleName);
    const std::string vpc_backup_folder = support::fetchBackupFolder(run.s3_client, ca);
    CommandHistory::init(vpc_backup_folder, vpc_id, "v2");
    const auto spoke_gw_tag = lib::utillib::Common::extractSpokeGwTag(ca.attr("spoke_gw_tag"));

    // The refusals before the first change: too few Elastic IPs for the
    // spoke gateways still missing, stored steps of another list or of
    // another spoke.
    const std::string list_file = vpc_backup_folder + "/history.json";
    MementoHistory::init(vpc_backup_folder, vpc_id);
    const auto refuse = [&](const Json& entries) {
        const std::int64_t num_of_spoke = support::numOfSpoke(ca.attr("hs_mode"), entries.size());
        const std::int64_t needed_eip = num_of_spoke - MementoHistory::getDeployedSpokeCount();
        lib::utillib::Common::checkEipUsage(*run.ec2_client, needed_eip);
        requireStepsOfList(entries, list_file, kModuleName);
        support::requireStepsOfSpoke(ca, kModuleName);
    };
    const auto requireEntries = [&](const Json& entries) {
        support::requireRecordedEntries(
            ca, entries, [&](std::size_t, const Json&) { return entryNeeds(ca); }, list_file,
            kModuleName);
    };

    // Discovery, once per backup folder. Its count check follows the record,
    // so a later run goes on from the recorded entries; the other refusals
    // come before it and before the tagging of the route tables.
    const bool discovers = !CommandHistory::is_command_i_done(0);
    if (discovers) {
        support::recordUnlessRefused(
            *run.ec2_client,
            support::findNgws(run.ec2_client, run.cw_client, vpc_backup_folder, vpc_id,
                              ca.attr("hs_mode"), ca.attr("tag_rtbl"), [&run] { run.upload(); }),
            "replace_ngw_with_new_eip_and_test", [&](const Json& found) {
                requireEntries(found);
                refuse(found);
            });
    } else {
        // As recorded, before the refresh reads the entries.
        requireEntries(CommandHistory::get_discovered_ngws());
    }

    // Current NAT gateway ids.
    const Json ngwInfos = get_ngw_infos(*run.ec2_client, ca);
    if (!discovers) {
        refuse(ngwInfos);
    }
    support::alertUnhandledEntries(ngwInfos, ca.attr("hs_mode"), kModuleName);

    support::registerAccount(ca);
    runSteps(
        OnFailure::RollBackOnRollbackException,
        [&](StepRunner& steps) { spokeSteps(steps, ca, ngwInfos, spoke_gw_tag); },
        [&run] { run.upload(); }, kModuleName);
    run.upload();
}

void Manager::revert(const Json& config) {
    using run_settings::Setting;
    const core::ConfigShaper ca = run_settings::checkedConfig(
        config, {Setting::VpcRegion, Setting::Controller, Setting::Account}, kModuleName);
    const auto password = support::controllerPassword(ca);
    const auto clients = support::publishClientManager(config);
    const auto s3_client = clients->getS3Client();
    const std::string vpc_id = support::textAttr(ca, "vpc_id");
    // The login comes before the download: a refused login leaves the backup
    // folder untouched.
    support::refuseForeignFolder(ca);
    support::loginController(ca, password);
    const std::string folder = support::fetchBackupFolder(s3_client, ca);
    MementoHistory::init(folder, vpc_id);
    requireSoundStack(kModuleName);
    // The spoke carries the VPC's egress once the clean-up deleted the NAT
    // gateways that would take it back.
    CommandHistory::init(folder, vpc_id, "v2");
    support::refuseRevertAfterCleanup(*clients->getEc2Client(), vpc_id,
                                      CommandHistory::get_discovered_ngws(),
                                      folder + "/history.json", kModuleName);
    support::registerAccount(ca);
    restoreAll(kModuleName);
    lib::s3::S3BackupCmdV2(s3_client, ca.backup_layout()).upload();
}

void Manager::cleanup(const Json& config) {
    const core::ConfigShaper ca = run_settings::checkedConfig(
        config, {run_settings::Setting::VpcRegion, run_settings::Setting::Region}, kModuleName);
    const auto ec2_client = support::makeClientManager(config)->getEc2Client();
    lib::ngw::CleanupNgwCmd(ec2_client, nullptr, support::textAttr(ca, "vpc_id"),
                            support::textAttr(ca, "region"))
        .execute();
}

}  // namespace gatewarden::commands::replace_ngw_with_new_eip_and_test
