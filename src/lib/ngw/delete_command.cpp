// The command that deletes a NAT gateway (NgwCmd) and its memento, whose
// restore re-creates the gateway from its backup; and their forms that also
// take planned gateways, which have nothing to delete or re-create (NgwCmdV2).
#include <exception>
#include <utility>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/pytext.hpp"
#include "commands/step_runner.hpp"
#include "core/Globals.hpp"
#include "lib/aws_auth.hpp"
#include "lib/ngw.hpp"
#include "lib/ngw/internal.hpp"
#include "lib/utillib.hpp"

namespace gatewarden::lib::ngw {

using core::Globals;
using namespace detail;

// ---------------------------------------------------------------------------
// The delete command and its memento

NgwCmd::NgwCmd(std::shared_ptr<aws::ServiceClient> client, std::string vpc, std::string folder,
               std::string layout)
    : NgwCmd("NgwCmd", std::move(client), std::move(vpc), std::move(folder), std::move(layout)) {}

NgwCmd::NgwCmd(const char* class_name, std::shared_ptr<aws::ServiceClient> client, std::string vpc,
               std::string folder, std::string layout) {
    utillib::Common::logOperation(class_name);
    ec2_client = std::move(client);
    vpc_id = std::move(vpc);
    backupdir = std::move(folder);
    version = std::move(layout);
}

std::string NgwCmd::natBackupDir() const {
    return nat_backup_folder(backupdir, vpc_id, version);
}

std::shared_ptr<commands::Memento> NgwCmd::delete_(const Json& ngw) {
    const std::string subnet = id_text(at(ngw, "subnet_id"), "subnet_id");
    const Json& eip = at(ngw, "eip");
    const Json found = get_ngw_by_subnet(*ec2_client, subnet, vpc_id, eip);
    if (found.empty()) {
        // A run stopped once it had asked for the deletion recorded it: the
        // NAT gateway went, and that record brings it back.
        if (auto ahead = std::dynamic_pointer_cast<NgwDeleteMemento>(commands::recordedAhead())) {
            return ahead;
        }
        const Json& id = at(ngw, "ngw_id");
        if (files::exists(ngw_backup_file(natBackupDir(), id_text(id, "ngw_id")))) {
            // Backed up before its deletion by an earlier run that left no
            // record of it: the backup brings it back.
            return _saveMemento(id);
        }
        log().info("  nothing is deleted: " + subnet + " holds no NAT gateway on " + py_str(eip) +
                   ", and the revert has none to re-create");
        return _saveNoDeletion(id);
    }
    const Json& target = found.front();
    const std::string id = id_text(at(target, "NatGatewayId"), "NatGatewayId");
    backup_ngw(id, natBackupDir(), *ec2_client);
    // Recorded before the deletion is asked for: a run stopped after EC2
    // took it leaves the re-creation to the revert.
    commands::recordAhead(*_saveMemento(id));
    bool accepted = false;
    try {
        delete_nat_gateway(*ec2_client, id, at(first_address(target), "PublicIp"),
                           [&accepted] { accepted = true; });
    } catch (const std::exception&) {
        if (!accepted) {
            throw;
        }
        // Deleted, though its end was not seen: the step changed the VPC.
        throw commands::ChangedBeforeFailure(_saveMemento(id));
    }
    return _saveMemento(id);
}

Json NgwCmd::create(const std::string& ngw_id) {
    Json result = restore_ngw(*ec2_client, ngw_id, vpc_id, natBackupDir());
    if (result.is_null()) {
        return Json{{"NatGatewayId", nullptr}};
    }
    return result;
}

namespace {

// " (<id> is <state>: <failure code> <failure message>)" of the NAT gateway
// a re-creation made or took, when it is not available; empty when it is,
// or when EC2 does not describe it.
std::string not_available_because(aws::ServiceClient& ec2_client, const Json& result) {
    const Json id = result.is_object() ? get_or(result, "NatGatewayId", nullptr) : result;
    if (!id.is_string()) {
        return "";
    }
    try {
        const Json reply =
            ec2_client.call("describe_nat_gateways", Json{{"NatGatewayIds", Json::array({id})}});
        const Json& ngw = at(at(reply, "NatGateways"), 0);
        const Json state = get_or(ngw, "State", nullptr);
        if (state == "available") {
            return "";
        }
        std::string why = " (" + py_str(id) + " is " + py_str(state);
        if (const auto code = get(ngw, "FailureCode")) {
            why += ": " + py_str(*code) + " " + py_str(get_or(ngw, "FailureMessage", ""));
        }
        return why + ")";
    } catch (const std::exception&) {
        return "";  // only the reason is missing from the line
    }
}

}  // namespace

namespace {

// " on <Elastic IP> (<allocation>) in <subnet>" of a backed-up NAT gateway,
// as far as its backup tells.
std::string address_of(const std::string& path) {
    try {
        const Json record = read_ngw_backup(path);
        const Json& address = first_address(record);
        return " on " + py_str(at(address, "PublicIp")) + " (" +
               py_str(at(address, "AllocationId")) + ") in " + py_str(at(record, "SubnetId"));
    } catch (const std::exception&) {
        return "";
    }
}

}  // namespace

bool NgwCmd::recreate(const std::string& ngw_id) {
    const std::string folder = natBackupDir();
    const std::string path = ngw_backup_file(folder, ngw_id);
    const std::string kept = "; its record stays for the next revert";
    Json result;
    try {
        result = create(ngw_id);
    } catch (const std::exception& error) {
        // Its backup is damaged, or EC2 refused (an Elastic IP released by
        // hand): the other steps of the revert go on without it.
        log().error("  **Error** NAT gateway " + ngw_id + address_of(path) +
                    " is not restored: " + error.what() + kept);
        return false;
    }
    if (Globals::dry_run) {
        return true;  // a dry run creates nothing: nothing to judge
    }
    if (!files::exists(path)) {
        log().error("  **Error** NAT gateway " + ngw_id + " is not restored: no backup of it in " +
                    folder + kept);
        return false;
    }
    try {
        const Json record = read_ngw_backup(path);
        if (holder_of_backed_up_address(*ec2_client, vpc_id, record, Json::array({"available"}))) {
            return true;
        }
        log().error("  **Error** NAT gateway " + ngw_id + " is not restored: no available NAT " +
                    "gateway holds " + py_str(at(first_address(record), "PublicIp")) + " in " +
                    py_str(at(record, "SubnetId")) + not_available_because(*ec2_client, result) +
                    kept);
    } catch (const std::exception& error) {
        log().error("  **Error** NAT gateway " + ngw_id + address_of(path) +
                    " is not known to be restored: " + error.what() + kept);
    }
    return false;
}

std::shared_ptr<commands::Memento> NgwCmd::_saveMemento(const Json& ngw_id) {
    return std::make_shared<NgwDeleteMemento>(ngw_id, vpc_id, backupdir, version);
}

std::shared_ptr<commands::Memento> NgwCmd::_saveNoDeletion(const Json& ngw_id) {
    auto memento = std::dynamic_pointer_cast<NgwDeleteMemento>(_saveMemento(ngw_id));
    memento->deleted = false;
    return memento;
}

NgwDeleteMemento::NgwDeleteMemento(Json id, std::string vpc, std::string folder, std::string layout)
    : ngw_id(std::move(id)),
      vpc_id(std::move(vpc)),
      backupdir(std::move(folder)),
      version(std::move(layout)) {}

namespace {

// The "deleted" field of a stored deletion: true when left out.
bool deleted_of(const Json& fields) {
    const Json deleted = get_or(fields, "deleted", true);
    if (!deleted.is_boolean()) {
        throw TypeError("deleted must be true or false, not " + py_type_name(deleted));
    }
    return deleted.get<bool>();
}

}  // namespace

std::shared_ptr<NgwDeleteMemento> NgwDeleteMemento::fromDict(const Json& fields) {
    auto memento = std::make_shared<NgwDeleteMemento>(
        at(fields, "ngw_id"), id_text(at(fields, "vpc_id"), "vpc_id"),
        id_text(at(fields, "backupdir"), "backupdir"),
        id_text(get_or(fields, "version", "v1"), "version"));
    memento->deleted = deleted_of(fields);
    return memento;
}

Json NgwDeleteMemento::toDict() const {
    Json fields = Json{
        {"ngw_id", ngw_id}, {"vpc_id", vpc_id}, {"backupdir", backupdir}, {"version", version}};
    if (!deleted) {
        fields["deleted"] = false;
    }
    return fields;
}

bool NgwDeleteMemento::deletedNothing() const {
    if (deleted) {
        return false;
    }
    log().info("- NAT gateway " + py_str(ngw_id) +
               " was not deleted by its step: nothing to re-create");
    return true;
}

Json NgwDeleteMemento::restore() {
    NgwCmd cmd(Globals::awsClientManager().getEc2Client(), vpc_id, memento_backupdir(backupdir),
               version);
    undone_ = deletedNothing() || cmd.recreate(id_text(ngw_id, "ngw_id"));
    return nullptr;
}

std::vector<commands::BackupFile> NgwDeleteMemento::backupFiles(
    const std::string& stack_folder) const {
    const std::string folder =
        nat_backup_folder(rooted_backupdir(backupdir, stack_folder), vpc_id, version);
    const std::string path = ngw_backup_file(folder, id_text(ngw_id, "ngw_id"));
    if (!deleted) {
        return {};
    }
    return {commands::BackupFile{path, false, false,
                                 [](const std::string& file) { read_ngw_backup(file); }}};
}

GATEWARDEN_REGISTER_MEMENTO(NgwDeleteMemento);

// ---------------------------------------------------------------------------
// The delete command with planned gateways

NgwCmdV2::NgwCmdV2(std::shared_ptr<aws::ServiceClient> client, std::string vpc, std::string folder,
                   std::string layout)
    : NgwCmd("NgwCmdV2", std::move(client), std::move(vpc), std::move(folder), std::move(layout)) {}

std::shared_ptr<commands::Memento> NgwCmdV2::delete_(const Json& ngw) {
    az = at(ngw, "az");
    subnet_id = at(ngw, "subnet_id");
    const Json& id = at(ngw, "ngw_id");
    if (is_planned_ngw(id)) {
        log().info("- no Ngw in " + py_str(subnet_id) + " " + py_str(az));
        return _saveMemento(id);
    }
    return NgwCmd::delete_(ngw);
}

Json NgwCmdV2::create(const std::string& ngw_id, const Json& subnet, const Json& zone) {
    if (is_planned_ngw(ngw_id)) {
        log().info("  no need to create Ngw in " + py_str(subnet) + " " + py_str(zone));
        return Json{{"NatGatewayId", ngw_id}};
    }
    return NgwCmd::create(ngw_id);
}

std::shared_ptr<commands::Memento> NgwCmdV2::_saveMemento(const Json& ngw_id) {
    return std::make_shared<NgwDeleteV2Memento>(ngw_id, vpc_id, subnet_id, az, backupdir, version);
}

NgwDeleteV2Memento::NgwDeleteV2Memento(Json id, std::string vpc, Json subnet, Json zone,
                                       std::string folder, std::string layout)
    : NgwDeleteMemento(std::move(id), std::move(vpc), std::move(folder), std::move(layout)),
      subnet_id(std::move(subnet)),
      az(std::move(zone)) {}

std::shared_ptr<NgwDeleteV2Memento> NgwDeleteV2Memento::fromDict(const Json& fields) {
    const auto common = NgwDeleteMemento::fromDict(fields);
    auto memento = std::make_shared<NgwDeleteV2Memento>(common->ngw_id, common->vpc_id,
                                                        at(fields, "subnet_id"), at(fields, "az"),
                                                        common->backupdir, common->version);
    memento->deleted = common->deleted;
    return memento;
}

Json NgwDeleteV2Memento::toDict() const {
    Json fields = NgwDeleteMemento::toDict();
    fields.erase("deleted");  // last, as in NgwDeleteMemento
    fields["subnet_id"] = subnet_id;
    fields["az"] = az;
    if (!deleted) {
        fields["deleted"] = false;
    }
    return fields;
}

std::vector<commands::BackupFile> NgwDeleteV2Memento::backupFiles(
    const std::string& stack_folder) const {
    if (is_planned_ngw(ngw_id)) {
        rooted_backupdir(backupdir, stack_folder);
        return {};
    }
    return NgwDeleteMemento::backupFiles(stack_folder);
}

Json NgwDeleteV2Memento::restore() {
    // The client is taken first, also for a planned gateway.
    NgwCmdV2 cmd(Globals::awsClientManager().getEc2Client(), vpc_id, memento_backupdir(backupdir),
                 version);
    const std::string id = id_text(ngw_id, "ngw_id");
    if (is_planned_ngw(id)) {
        cmd.create(id, subnet_id, az);  // nothing to re-create
        undone_ = true;
    } else {
        undone_ = deletedNothing() || cmd.recreate(id);
    }
    return nullptr;
}

GATEWARDEN_REGISTER_MEMENTO(NgwDeleteV2Memento);

}  // namespace gatewarden::lib::ngw
