#include "core/ConfigShaperVpcMigration.hpp"

#include <array>

#include "base/errors.hpp"
#include "base/pytext.hpp"
#include "core/Globals.hpp"
#include "core/validation.hpp"

namespace gatewarden::core {

namespace {

// The output folder as text: a text as it is, a number as its digits. Any
// other value would name a folder "None" or the like.
std::string outputFolder(const Json& config) {
    const Json& value = at(at(config, "terraform"), "terraform_output");
    if (value.is_string() || (value.is_number() && !value.is_boolean())) {
        std::string folder = config_text(value);
        validation::checkFolderPath("terraform_output", folder, true);
        return folder;
    }
    throw TypeError("terraform_output must be a folder path, not " + py_type_name(value));
}

void checkId(const Json& config) {
    const Json& id = at(config, "id");
    if (!id.is_string() || !Globals::isVpcMigrationModeId(id.get<std::string>())) {
        throw Error("Invalid config " + config_text(id) + ", expecting " +
                    Globals::idsText(Globals::VPC_MIGRATION_ModeIds) + "!");
    }
}

// The values the VPC's backup folder and S3 prefix are made of, named as the
// multi-account file names them.
void checkLayoutValues(const Json& out) {
    const auto text = [](const char* key, const Json& value) {
        if (!value.is_string() && !value.is_number_integer()) {
            throw TypeError(std::string(key) + " must be a text, not " + py_type_name(value));
        }
        return config_text(value);
    };
    const Json& vpc = at(out, "vpc");
    validation::checkVpcId("vpc_id", text("vpc_id", at(vpc, "vpc_id")));
    validation::checkAccountId("account_id", text("account_id", at(vpc, "aws_account_id")));
    const Json& backup_dir = at(at(out, "backup"), "ngw_backup_dir");
    validation::checkFolderPath("ngw_backup_dir", text("ngw_backup_dir", backup_dir), false);
}

Json translate(const Json& config, std::int64_t a, std::int64_t r, std::int64_t v) {
    checkId(config);
    // Entries are looked up afresh for each key, so that what is reported
    // missing is the first key of the run configuration that needs it.
    const auto account = [&]() -> const Json& { return at(at(config, "account_info"), a); };
    const auto region = [&]() -> const Json& { return at(at(account(), "regions"), r); };
    const auto vpc_entry = [&]() -> const Json& { return at(at(region(), "vpcs"), v); };
    const auto corvane = [&](std::string_view key) -> const Json& {
        return at(at(config, "corvane"), key);
    };
    const auto s3 = [&](std::string_view key) -> const Json& {
        return at(at(at(config, "aws"), "s3"), key);
    };

    Json out = Json::object();
    out["id"] = "delete_ngws_release_eips";
    out["hs_mode"] = 2;
    out["log_output_path"] = outputFolder(config);

    Json vpc = Json::object();
    vpc["vpc_id"] = at(vpc_entry(), "vpc_id");
    vpc["aws_account_id"] = at(account(), "account_id");
    vpc["role_name"] = at(account(), "role_name");
    vpc["spoke_gw_size"] = at(vpc_entry(), "spoke_gw_size");
    vpc["spoke_gw_name"] = at(vpc_entry(), "spoke_gw_name");
    vpc["region"] = at(region(), "region");
    vpc["tag_rtbl"] = {{"key", "Corvane-Created-Resource"},
                       {"value", "Do-Not-Delete-Corvane-Created-Resource"}};
    out["vpc"] = std::move(vpc);

    Json controller = Json::object();
    controller["controller_ip"] = corvane("controller_ip");
    controller["controller_user"] = at(corvane("tf_controller_access"), "username");
    controller["controller_password_env"] = "CONTROLLER_PASSWORD";
    controller["aws_account_name"] = at(account(), "account_name");
    for (const char* role :
         {"ctrl_role_app", "ctrl_role_ec2", "gateway_role_app", "gateway_role_ec2"}) {
        controller[role] = corvane(role);
    }
    out["controller"] = std::move(controller);

    Json backup = Json::object();
    backup["backup_folder"] = outputFolder(config);
    backup["s3_bucket"] = s3("name");
    backup["ngw_backup_dir"] = at(at(config, "config"), "ngw_backup_dir");
    out["backup"] = std::move(backup);

    out["test"] = {{"input_test_config", "test.config"},
                   {"output_test_config", "config.json"},
                   {"enable_test", false}};

    Json workflow_account = Json::object();
    workflow_account["role_name"] = s3("role_name");
    workflow_account["aws_account_id"] = s3("account");
    workflow_account["region"] = s3("region");
    out["workflow_account"] = std::move(workflow_account);
    checkLayoutValues(out);
    return out;
}

// The positions of the first VPC entry of the file, in the order of work. A
// list of the wrong kind is left to the translation, which names it.
std::array<std::int64_t, 3> firstVpc(const Json& config) {
    const Json& accounts = at(config, "account_info");
    for (std::int64_t a = 0; accounts.is_array() && a < std::ssize(accounts); ++a) {
        const Json* regions = &at(at(accounts, a), "regions");
        for (std::int64_t r = 0; regions->is_array() && r < std::ssize(*regions); ++r) {
            const Json& vpcs = at(at(*regions, r), "vpcs");
            if (!vpcs.is_array() || !vpcs.empty()) {
                return {a, r, 0};
            }
        }
        if (!regions->is_array()) {
            return {a, 0, 0};
        }
    }
    return {accounts.is_array() ? -1 : 0, 0, 0};
}

// The account ids and VPC ids of every entry of the file, checked before
// the walk works on the first VPC: a bad one further down would otherwise be
// met after the VPCs before it were changed. Entries of the wrong kind or
// without the key are left to the walk, which names them.
void checkEveryEntry(const Json& config) {
    static const Json kNone = Json::array();
    const auto list = [](const Json& mapping, const char* key) -> const Json& {
        const auto value = mapping.is_object() ? mapping.find(key) : mapping.end();
        return value != mapping.end() && value->is_array() ? *value : kNone;
    };
    const auto check = [](const Json& entry, const char* key, auto checker) {
        const auto value = entry.is_object() ? entry.find(key) : entry.end();
        if (value != entry.end() && (value->is_string() || value->is_number_integer())) {
            checker(key, config_text(*value));
        }
    };
    for (const Json& account : list(config, "account_info")) {
        check(account, "account_id", validation::checkAccountId);
        for (const Json& region : list(account, "regions")) {
            for (const Json& vpc : list(region, "vpcs")) {
                check(vpc, "vpc_id", validation::checkVpcId);
            }
        }
    }
}

Json translateFirst(const Json& config) {
    checkId(config);
    // Read first, as the translation reads it: a missing output folder is
    // reported before anything of the accounts.
    std::string output = outputFolder(config);
    const auto [a, r, v] = firstVpc(config);
    if (a < 0) {
        return Json{{"log_output_path", std::move(output)}};
    }
    Json translated = translate(config, a, r, v);
    checkEveryEntry(config);
    return translated;
}

}  // namespace

ConfigShaperMultipleVpcMigration::ConfigShaperMultipleVpcMigration(const Json& config,
                                                                   std::int64_t aindex,
                                                                   std::int64_t rindex,
                                                                   std::int64_t vindex)
    : config_(translate(config, aindex, rindex, vindex)) {}

ConfigShaperVpcMigration::ConfigShaperVpcMigration(const Json& config)
    : config_(translateFirst(config)) {}

}  // namespace gatewarden::core
