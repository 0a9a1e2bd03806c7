#include "commands/replace_ngw_retain_eip_no_tmp_ngw.hpp"

#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <utility>

#include "base/errors.hpp"
#include "base/logging.hpp"
#include "commands/history.hpp"
#include "commands/workflow_support.hpp"
#include "core/Globals.hpp"
#include "lib/cvn_account.hpp"
#include "lib/ngw.hpp"
#include "lib/rtbl.hpp"
#include "lib/s3.hpp"
#include "lib/spoke.hpp"
#include "lib/test.hpp"
#include "lib/utillib.hpp"

namespace gatewarden::commands::replace_ngw_retain_eip_no_tmp_ngw {

namespace {

using core::Globals;
using lib::ngw::id_text;
using lib::spoke::optText;
namespace support = workflow_support;

logging::Logger& log() {
    return logger(kModule);
}

void logError(const std::exception& error) {
    log().error(std::string("  **Error** ") + error.what());
    print_exception(error);
}

// What the set-up hands to the steps.
struct Run {
    std::shared_ptr<aws::ServiceClient> ec2_client;
    std::shared_ptr<aws::S3Client> s3_client;
    std::string folder;
    lib::spoke::OptText spoke_gw_tag;
    Json ngwInfos;
};

// Walks the guarded steps: each takes the next step position and runs only
// when the stack holds no memento there.
class GuardedSteps {
  public:
    explicit GuardedSteps(MementoExistIterator positions) : positions_(std::move(positions)) {}

    template <class Step>
    void run(Step&& step, bool mark_begin = false) {
        if (positions_.next()) {
            return;
        }
        const std::shared_ptr<Memento> memento = std::forward<Step>(step)();
        MementoHistory::append(*memento, mark_begin);
    }

    // A step that takes a position only while `applies`.
    template <class Step>
    void runIf(bool applies, Step&& step) {
        if (applies) {
            run(std::forward<Step>(step));
        }
    }

  private:
    MementoExistIterator positions_;
};

bool enable_test(const core::ConfigShaper& ca) {
    return py_eq(ca.attr("enable_test"), true);
}

// The NAT gateways as the baseline egress test sees them.
Json baseline_gateways(const Json& ngwInfos) {
    Json gateways = Json::array();
    for (const Json& entry : ngwInfos) {
        const Json& ngw_id = at(entry, "ngw_id");
        gateways.push_back({{"ngw_id", ngw_id},
                            {"gw_name", ngw_id},
                            {"gw_public_ip", at(entry, "eip")},
                            // A NAT gateway not found in the lookups has no
                            // recorded private address.
                            {"gw_private_ip", get_or(entry, "private_ip", nullptr)},
                            {"gw_subnet_id", at(entry, "subnet_id")}});
    }
    return gateways;
}

Run set_up(const core::ConfigShaper& ca, const Json& config) {
    Run run;
    const auto manager = support::publishClientManager(config);
    run.ec2_client = manager->getEc2Client();
    run.s3_client = manager->getS3Client();

    support::loginController(ca, support::controllerPassword(ca));
    lib::cvn_account::CreateCorvaneAccount(ca).execute();

    lib::s3::S3BackupCmdV2(run.s3_client, ca.backup_layout()).download();
    run.folder = ca.backup_layout().getAbsolutePath();
    const std::string vpc_id = support::textAttr(ca, "vpc_id");
    CommandHistory::init(run.folder, vpc_id, "v2");
    run.spoke_gw_tag = lib::utillib::Common::extractSpokeGwTag(ca.attr("spoke_gw_tag"));

    if (!CommandHistory::is_command_i_done(0)) {
        // Recorded before the checks: a later run goes on with this list.
        const Json entries = support::discoverNgws(*manager, run.folder, vpc_id, ca.attr("hs_mode"),
                                                   ca.attr("tag_rtbl"));
        if (entries.empty()) {
            std::cout << "**Error** cleanup has been done, rollback is not allowed!" << std::endl;
            throw SystemExit{1};
        }
        if (entries.size() == 1) {
            std::cout << "**Error** replace_ngw_retain_eip_no_tmp_ngw requires two Ngw, only 1 is "
                         "found"
                      << std::endl;
            throw SystemExit{1};
        }
    }

    run.ngwInfos = Manager::get_ngw_infos(*run.ec2_client, ca);
    return run;
}

// Deletes the entry's NAT gateway, keeping its Elastic IP allocated.
std::shared_ptr<Memento> delete_ngw(const Run& run, const std::string& vpc_id, const Json& entry) {
    return lib::ngw::NgwCmd(run.ec2_client, vpc_id, run.folder, "v2").delete_(entry);
}

// Puts a gateway of the spoke on the entry's Elastic IP: the primary at the
// first entry's initial size, an HA gateway at its entry's size.
std::shared_ptr<Memento> create_spoke(const core::ConfigShaper& ca, const Run& run,
                                      const Json& entry, bool primary,
                                      std::shared_ptr<Json>& spoke_info) {
    const auto memento =
        lib::spoke::HsSpokeCmd(optText(ca.attr("aws_account_name")),
                               optText(ca.attr("spoke_gw_name")), optText(ca.attr("spoke_gw_size")),
                               support::textAttr(ca, "vpc_id"), optText(ca.attr("region")), primary)
            .create(id_text(at(entry, "subnet_cidr"), "subnet_cidr"), optText(at(entry, "eip")),
                    optText(at(entry, primary ? "initial_size" : "size")), std::nullopt,
                    run.spoke_gw_tag);
    spoke_info = memento->getSpokeInfo();
    return memento;
}

// The steps of the first NAT gateway: its traffic goes to the NAT gateway of
// the second entry's subnet before it is deleted and its Elastic IP taken by
// the primary spoke gateway.
void first_entry_steps(GuardedSteps& steps, const core::ConfigShaper& ca, const Run& run,
                       std::shared_ptr<Json>& spoke_info) {
    const Json& entry = at(run.ngwInfos, 0);
    const std::string vpc_id = support::textAttr(ca, "vpc_id");
    const auto snapshot = [&](const char* tag) {
        return lib::rtbl::SnapshotRTCmd(run.ec2_client, run.folder, vpc_id, run.ngwInfos,
                                        support::textAttr(ca, "s3_bucket"), tag, "v2")
            .execute();
    };
    steps.run([&] { return snapshot("s1"); }, true);
    steps.run([&] {
        return lib::rtbl::NgwTrafficCmd(run.ec2_client, id_text(at(entry, "ngw_id"), "ngw_id"),
                                        id_text(at(entry, "subnet_id"), "subnet_id"), vpc_id,
                                        run.folder, "s1")
            .moveTraffic(id_text(at(at(run.ngwInfos, 1), "subnet_id"), "subnet_id"));
    });
    steps.run([&] { return delete_ngw(run, vpc_id, entry); });
    steps.run([&] { return create_spoke(ca, run, entry, true, spoke_info); });
    steps.run([&] { return snapshot("s2"); });
    steps.run([&] { return lib::spoke::SnatCmd(support::textAttr(ca, "spoke_gw_name")).enable(); });
}

// The steps of a later NAT gateway: deleted, and its Elastic IP taken by an
// HA gateway of the spoke.
void later_entry_steps(GuardedSteps& steps, const core::ConfigShaper& ca, const Run& run,
                       const Json& entry, std::shared_ptr<Json>& spoke_info) {
    const std::string vpc_id = support::textAttr(ca, "vpc_id");
    steps.run([&] { return delete_ngw(run, vpc_id, entry); }, true);
    steps.run([&] { return create_spoke(ca, run, entry, false, spoke_info); });
}

// The protected section: baseline test, the steps of each entry with the
// test of each new spoke gateway, the final resize.
void run_steps(const core::ConfigShaper& ca, const Run& run) {
    GuardedSteps steps(MementoHistory::is_memento_exist());
    if (enable_test(ca)) {
        steps.run([&] {
            return lib::test::TestCmd(ca.attr("input_test_config"), ca.attr("output_test_config"),
                                      baseline_gateways(run.ngwInfos))
                .execute();
        });
    }

    for (std::size_t i = 0; i < run.ngwInfos.size(); ++i) {
        if (py_eq(ca.attr("hs_mode"), std::int64_t{1}) && i > 1) {
            continue;
        }
        if (support::stopsAtCommandCount(i, kModule)) {
            break;
        }
        std::shared_ptr<Json> spoke_info;
        if (i == 0) {
            first_entry_steps(steps, ca, run, spoke_info);
        } else {
            later_entry_steps(steps, ca, run, run.ngwInfos[i], spoke_info);
        }
        if (enable_test(ca) && spoke_info) {
            lib::test::Test::generate_test_config(ca.attr("input_test_config"),
                                                  ca.attr("output_test_config"), *spoke_info);
            if (!lib::test::Test::run_test()) {
                throw CorvaneRollbackException("EC2 test failure");
            }
        }
    }

    const Json& first = at(run.ngwInfos, 0);
    steps.runIf(
        is_none(ca.attr("spoke_gw_size")) && !py_eq(at(first, "size"), at(first, "initial_size")),
        [&] {
            return lib::spoke::ResizeSpokeGatewayCmd(
                       support::textAttr(ca, "spoke_gw_name"),
                       id_text(at(first, "initial_size"), "initial_size"),
                       id_text(at(first, "size"), "size"))
                .execute();
        });
}

}  // namespace

Json Manager::get_ngw_id_by_subnet(aws::ServiceClient& ec2_client, const std::string& subnet_id,
                                   const std::string& vpc_id) {
    const Json ngws = lib::ngw::get_ngw_by_subnet(ec2_client, subnet_id, vpc_id);
    if (ngws.empty()) {
        log().info("  No Ngw found in " + vpc_id + "::" + subnet_id);
        return nullptr;
    }
    return ngws.front();
}

Json Manager::get_ngw_infos(aws::ServiceClient& ec2_client, const core::ConfigShaper& ca) {
    Json ngwInfos = CommandHistory::get_discovered_ngws();
    const std::string vpc_id = support::textAttr(ca, "vpc_id");
    for (Json& entry : ngwInfos) {
        const Json ngw =
            get_ngw_id_by_subnet(ec2_client, id_text(at(entry, "subnet_id"), "subnet_id"), vpc_id);
        if (is_none(ngw)) {
            continue;
        }
        const Json& address = at(at(ngw, "NatGatewayAddresses"), 0);
        entry["ngw_id"] = at(ngw, "NatGatewayId");
        entry["private_ip"] = at(address, "PrivateIp");
        entry["eip"] = at(address, "PublicIp");
    }
    return ngwInfos;
}

void Manager::execute(const Json& config) {
    logged(*this, "execute", config, [&] {
        const core::ConfigShaper ca(config);
        const Run run = set_up(ca, config);

        MementoHistory::init(run.folder);
        try {
            run_steps(ca, run);
        } catch (const std::exception& error) {
            // Every error of a step undoes the group under way, not only a
            // rollback request; an error of the roll-back itself ends it.
            logError(error);
            try {
                support::rollbackGroup();
            } catch (const std::exception& rollback_error) {
                logError(rollback_error);
            }
            lib::s3::S3BackupCmdV2(run.s3_client, ca.backup_layout()).upload();
            throw SystemExit{1};
        }
        lib::s3::S3BackupCmdV2(run.s3_client, ca.backup_layout()).upload();
    });
}

void Manager::revert(const Json& config) {
    logged(*this, "revert", config, [&] {
        const core::ConfigShaper ca(config);
        const auto password = support::controllerPassword(ca);
        const auto s3_client = support::publishClientManager(config)->getS3Client();
        support::loginController(ca, password);
        lib::cvn_account::CreateCorvaneAccount(ca).execute();

        lib::s3::S3BackupCmdV2(s3_client, ca.backup_layout()).download();
        MementoHistory::init(ca.backup_layout().getAbsolutePath());
        support::restoreAll();
        lib::s3::S3BackupCmdV2(s3_client, ca.backup_layout()).upload();
    });
}

void Manager::cleanup(const Json&) {
    log().info("Not implemented");
}

GATEWARDEN_REGISTER_WORKFLOW(Manager, kModule);

}  // namespace gatewarden::commands::replace_ngw_retain_eip_no_tmp_ngw
