/*
 * Keeps the process-wide registry of workflows by command id and gives every workflow its default
 * S3 actions and its action log. Registration fills the map returned by map(), which later lookups
 * share. Both S3 actions shape the configuration first and then ask s3ClientSource() for a client,
 * so replacing that one function redirects both. Clearing also takes the folder lock before it
 * deletes anything.
 */
#include "commands/base_flow_handler.hpp"

#include <utility>

#include "base/logging.hpp"
#include "base/pytext.hpp"
#include "commands/run_settings.hpp"
#include "core/ConfigShaper.hpp"
#include "lib/aws_auth.hpp"
#include "lib/folder_lock.hpp"
#include "lib/s3.hpp"
#include "lib/utillib.hpp"

namespace gatewarden::commands {

namespace {

constexpr const char* kModule = "gatewarden.commands.base_flow_handler";

}  // namespace

// Built on first call, because the registrars are static objects of other source files and the
// order in which those are initialized is not fixed.
std::map<std::string, std::shared_ptr<BaseFlowHandler>>& BaseFlowHandler::map() {
    static std::map<std::string, std::shared_ptr<BaseFlowHandler>> workflows;
    return workflows;
}

void BaseFlowHandler::register_workflow(const std::string& module_path,
                                        std::shared_ptr<BaseFlowHandler> workflow) {
    // "gatewarden.commands.delete_ngws_release_eips" is stored under "delete_ngws_release_eips".
    const std::size_t dot = module_path.rfind('.');
    const std::string command_id =
        dot == std::string::npos ? module_path : module_path.substr(dot + 1);
    map()[command_id] = std::move(workflow);
}

// Returned by reference, so assigning to the result changes the source for all later S3 actions.
BaseFlowHandler::S3ClientSource& BaseFlowHandler::s3ClientSource() {
    static S3ClientSource source = [](const Json& config) {
        return lib::aws_auth::AwsClientManager(config).getS3Client();
    };
    return source;
}

void BaseFlowHandler::clear_s3(const Json& config) {
    auto& log = logger(kModule);
    const core::ConfigShaper shaped = run_settings::checkedConfig(config, {}, kModule);
    const auto s3_client = s3ClientSource()(config);
    const std::string relative_path = shaped.backup_layout().getRelativePath();
    const Json& bucket = shaped.attr("s3_bucket");
    log.info("- Clear S3 " + py_str(bucket) + "/" + relative_path);
    // The log line above accepts any value through py_str, but a bucket that is not text stops
    // here, before the lock and the deletion.
    if (!bucket.is_string()) {
        throw TypeError("the backup bucket s3_bucket must be text, not " + py_type_name(bucket));
    }
    // Not while another run works on the folder: its copy is that run's resume.
    lib::folder_lock::holdVpcFolder(shaped.backup_layout().getAbsolutePath());
    lib::s3::deleteFolder(s3_client, bucket.get<std::string>(), relative_path);
}

void BaseFlowHandler::s3_download(const Json& config) {
    const core::ConfigShaper shaped = run_settings::checkedConfig(config, {}, kModule);
    lib::s3::S3BackupCmdV2(s3ClientSource()(config), shaped.backup_layout()).download();
}

void openActionLog(const BaseFlowHandler& workflow, const std::string& action_name,
                   const Json& config) {
    const core::ConfigShaper shaped = run_settings::shapeConfig(config, workflow.modulePath());
    // The log is opened first so that the banner lands in it.
    lib::utillib::Common::initLogPerVpc(shaped.backup_layout().getAbsolutePath());
    lib::utillib::Common::logOperation(workflow.modulePath() + "." + workflow.qualifiedName() +
                                       "." + action_name);
}

}  // namespace gatewarden::commands
