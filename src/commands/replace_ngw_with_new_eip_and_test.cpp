#include "commands/replace_ngw_with_new_eip_and_test.hpp"

#include <memory>
#include <optional>

#include "base/errors.hpp"
#include "commands/history.hpp"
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

// What one run of execute works with.
struct Run {
    explicit Run(const Json& config)
        : ca(config),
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
    const Json& hs_mode = ca.attr("hs_mode");
    for (std::size_t i = 0; i < ngwInfos.size(); ++i) {
        if (py_eq(hs_mode, std::int64_t{1}) && i > 1) {
            continue;
        }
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
    support::refuseForeignFolder(ca);
    support::loginController(ca, support::controllerPassword(ca));
    lib::cvn_account::CreateCorvaneAccount(ca).execute();
    const std::string vpc_backup_folder = support::fetchBackupFolder(run.s3_client, ca);
    const std::string vpc_id = support::textAttr(ca, "vpc_id");
    CommandHistory::init(vpc_backup_folder, vpc_id, "v2");
    const auto spoke_gw_tag = lib::utillib::Common::extractSpokeGwTag(ca.attr("spoke_gw_tag"));

    // The refusals before the first change: too few Elastic IPs for the
    // spoke gateways still missing, stored steps of another list.
    MementoHistory::init(vpc_backup_folder, vpc_id);
    const auto refuse = [&](const Json& entries) {
        const std::int64_t num_of_spoke = support::numOfSpoke(ca.attr("hs_mode"), entries.size());
        const std::int64_t needed_eip = num_of_spoke - MementoHistory::getDeployedSpokeCount();
        lib::utillib::Common::checkEipUsage(*run.ec2_client, needed_eip);
        requireStepsOfList(entries, vpc_backup_folder + "/history.json", kModuleName);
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
            "replace_ngw_with_new_eip_and_test", refuse);
    }

    // Current NAT gateway ids.
    const Json ngwInfos = get_ngw_infos(*run.ec2_client, ca);
    if (!discovers) {
        refuse(ngwInfos);
    }
    runSteps(
        OnFailure::RollBackOnRollbackException,
        [&](StepRunner& steps) { spokeSteps(steps, ca, ngwInfos, spoke_gw_tag); },
        [&run] { run.upload(); }, kModuleName);
    run.upload();
}

void Manager::revert(const Json& config) {
    const core::ConfigShaper ca(config);
    const auto password = support::controllerPassword(ca);
    const auto s3_client = support::publishClientManager(config)->getS3Client();
    // The login and the account check come before the download: a refused
    // login leaves the backup folder untouched.
    support::refuseForeignFolder(ca);
    support::loginController(ca, password);
    lib::cvn_account::CreateCorvaneAccount(ca).execute();
    MementoHistory::init(support::fetchBackupFolder(s3_client, ca),
                         support::textAttr(ca, "vpc_id"));
    requireSoundStack(kModuleName);
    restoreAll(kModuleName);
    lib::s3::S3BackupCmdV2(s3_client, ca.backup_layout()).upload();
}

void Manager::cleanup(const Json& config) {
    const core::ConfigShaper ca(config);
    const auto ec2_client = support::makeClientManager(config)->getEc2Client();
    lib::ngw::CleanupNgwCmd(ec2_client, nullptr, support::textAttr(ca, "vpc_id"),
                            support::textAttr(ca, "region"))
        .execute();
}

}  // namespace gatewarden::commands::replace_ngw_with_new_eip_and_test
