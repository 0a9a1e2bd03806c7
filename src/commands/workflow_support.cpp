#include "commands/workflow_support.hpp"

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "base/errors.hpp"
#include "base/logging.hpp"
#include "base/pytext.hpp"
#include "commands/history.hpp"
#include "core/Globals.hpp"
#include "lib/corvane_backend.hpp"
#include "lib/gw_sizing.hpp"
#include "lib/ngw.hpp"
#include "lib/rtbl.hpp"

namespace gatewarden::commands::workflow_support {

std::string textAttr(const core::ConfigShaper& ca, const std::string& name) {
    const Json& value = ca.attr(name);
    if (!value.is_string()) {
        throw TypeError(name + " must be text, not " + py_type_name(value));
    }
    return value.get<std::string>();
}

ClientManagerSource& clientManagerSource() {
    static ClientManagerSource source = [](const Json& config) {
        return std::make_shared<lib::aws_auth::AwsClientManager>(config);
    };
    return source;
}

ClientManagerPtr makeClientManager(const Json& config) {
    return clientManagerSource()(config);
}

ClientManagerPtr publishClientManager(const Json& config) {
    auto manager = makeClientManager(config);
    core::Globals::aws_client_manager = manager;
    return manager;
}

std::optional<std::string> controllerPassword(const core::ConfigShaper& ca) {
    const char* value = std::getenv(textAttr(ca, "controller_password_env").c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

void loginController(const core::ConfigShaper& ca, const std::optional<std::string>& password) {
    const std::string controller_ip = textAttr(ca, "controller_ip");
    const auto [version, cid] =
        lib::corvane_backend::getCid(controller_ip, textAttr(ca, "controller_user"), password);
    core::Globals::CID = cid;
    core::Globals::controller_ip = controller_ip;
}

std::int64_t numOfSpoke(const Json& hs_mode, std::size_t ngw_count) {
    const auto count = static_cast<std::int64_t>(ngw_count);
    if (py_eq(hs_mode, std::int64_t{2})) {
        return count;
    }
    return std::min<std::int64_t>(count, core::Globals::HS_LIMIT);
}

Json discoverNgws(const lib::aws_auth::AwsClientManager& clients, const std::string& folder,
                  const std::string& vpc_id, const Json& hs_mode, const Json& rt_tag) {
    return recordDiscovery(clients.getEc2Client(), clients.getCwClient(), folder, vpc_id, hs_mode,
                           rt_tag);
}

bool stopsAtCommandCount(std::size_t index, const std::string& logger_name) {
    const std::int64_t cmdcnt = core::Globals::cmdcnt;
    if (cmdcnt < 0 || static_cast<std::int64_t>(index) < cmdcnt) {
        return false;
    }
    logger(logger_name).info("- Terminate with command count " + std::to_string(cmdcnt));
    return true;
}

Json get_ngw_id_by_subnet(aws::ServiceClient& ec2_client, const std::string& subnet_id,
                          const std::string& vpc_id, const std::string& logger_name) {
    const Json ngws = lib::ngw::get_ngw_by_subnet(ec2_client, subnet_id, vpc_id);
    if (ngws.empty()) {
        logger(logger_name).info("  No Ngw found in " + vpc_id + "::" + subnet_id);
        return nullptr;
    }
    return at(ngws.front(), "NatGatewayId");
}

Json get_ngw_infos(aws::ServiceClient& ec2_client, const std::string& vpc_id,
                   const std::string& logger_name) {
    Json ngwInfos = CommandHistory::get_discovered_ngws();
    for (auto& entry : ngwInfos) {
        const std::string subnet_id = lib::ngw::id_text(at(entry, "subnet_id"), "subnet_id");
        Json found = get_ngw_id_by_subnet(ec2_client, subnet_id, vpc_id, logger_name);
        if (!found.is_null()) {
            entry["ngw_id"] = std::move(found);
        }
    }
    return ngwInfos;
}

Json recordDiscovery(const std::shared_ptr<aws::ServiceClient>& ec2_client,
                     const std::shared_ptr<aws::ServiceClient>& cw_client,
                     const std::string& folder, const std::string& vpc_id, const Json& hs_mode,
                     const Json& rt_tag, const std::function<void()>& after_backup) {
    const Json ngws = lib::ngw::get_existing_ngws(*ec2_client, nullptr, vpc_id);
    const std::int64_t num_of_spoke = numOfSpoke(hs_mode, ngws.size());
    Json ngw_ids = Json::array();
    for (const auto& ngw : ngws) {
        ngw_ids.push_back(at(ngw, "NatGatewayId"));
    }
    lib::rtbl::backupAllRtbs(*ec2_client, folder, vpc_id, rt_tag, ngw_ids, "", "v2");
    if (after_backup) {
        after_backup();
    }
    lib::gw_sizing::DetermineGwSizeCmd sizing(ec2_client, cw_client, num_of_spoke, ngws);
    sizing.execute();
    Json entries = Json::array();
    for (const auto& info : sizing.getNgwInfo().value_or(lib::ngw::NgwInfos{})) {
        entries.push_back(lib::ngw::ngw_info_to_entry(*info));
    }
    CommandHistory::log_discover_ngw_cmd(entries);
    return entries;
}

void requireTwoNgws(std::size_t count, const std::string& workflow) {
    if (count >= 2) {
        return;
    }
    if (count == 0) {
        std::cout << "**Error** cleanup has been done, rollback is not allowed!" << std::endl;
    } else {
        std::cout << "**Error** " << workflow << " requires two Ngw, only 1 is found" << std::endl;
    }
    throw SystemExit{1};
}

void rollbackGroup() {
    while (!MementoHistory::isEmpty()) {
        const bool begin = MementoHistory::isCmdBegin();
        MementoHistory::pop()->restore();
        if (begin) {
            break;
        }
    }
}

void restoreAll() {
    while (!MementoHistory::isEmpty()) {
        MementoHistory::pop()->restore();
    }
}

void runGuardedSteps(const std::function<void()>& steps, const std::function<void()>& upload,
                     const std::string& logger_name) {
    try {
        steps();
        return;
    } catch (const CorvaneRollbackException&) {
        rollbackGroup();
    } catch (const std::exception& error) {
        logger(logger_name).error(std::string("  **Error** ") + error.what());
        print_exception(error);
    }
    upload();
    throw SystemExit{1};
}

}  // namespace gatewarden::commands::workflow_support
