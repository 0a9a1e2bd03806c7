// Workflow classes and their registry by command id.
//
// Each workflow module defines `class Manager : public BaseFlowHandler` in its
// own namespace and registers one instance under its command id (the module's
// name) with GATEWARDEN_REGISTER_WORKFLOW. Workflows hold no state: every
// action takes the run configuration mapping as loaded.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "aws/client.hpp"
#include "base/value.hpp"

namespace gatewarden::commands {

class BaseFlowHandler {
  public:
    virtual ~BaseFlowHandler() = default;

    virtual void execute(const Json& config) = 0;
    virtual void revert(const Json& config) = 0;
    virtual void cleanup(const Json& config) = 0;
    // Deletes the VPC's backup folder in the S3 bucket, after the line
    // "- Clear S3 <bucket>/<relative path>" (in a dry run the line only).
    virtual void clear_s3(const Json& config);
    // Fetches the VPC's backup folder from the S3 bucket (see lib/s3.hpp).
    virtual void s3_download(const Json& config);

    // The module path of the workflow ("gatewarden.commands.<command id>")
    // and its class's qualified name ("Manager"), for the action banners.
    virtual std::string modulePath() const = 0;
    virtual std::string qualifiedName() const { return "Manager"; }

    // Command id → workflow. A later registration under an id replaces it.
    static std::map<std::string, std::shared_ptr<BaseFlowHandler>>& map();
    // Registers under the last component of `module_path` (all of it when it
    // has no ".").
    static void register_workflow(const std::string& module_path,
                                  std::shared_ptr<BaseFlowHandler> workflow);

    // Where the S3 actions take their S3 client: by default from a client
    // manager built from the run configuration. Tests put a fake here.
    using S3ClientSource = std::function<std::shared_ptr<aws::S3Client>(const Json& config)>;
    static S3ClientSource& s3ClientSource();
};

// Opens the per-VPC log in the VPC's backup folder (shaped from `config`) and
// writes the banner "<module path>.<qualified name>.<action name>" to it.
void openActionLog(const BaseFlowHandler& workflow, const std::string& action_name,
                   const Json& config);

// Runs `action` of `workflow` the way the logging wrapper does: opens the
// per-VPC log and writes the banner (openActionLog), then runs the action and
// passes its result or error through unchanged. When the log cannot be
// opened, the action does not run. A workflow wraps its action so:
//   void execute(const Json& config) override {
//       logged(*this, "execute", config, [&] { run(config); });
//   }
template <class Action>
decltype(auto) logged(const BaseFlowHandler& workflow, const std::string& action_name,
                      const Json& config, Action&& action) {
    openActionLog(workflow, action_name, config);
    return std::forward<Action>(action)();
}

template <class Workflow>
struct WorkflowRegistrar {
    explicit WorkflowRegistrar(const char* module_path) {
        BaseFlowHandler::register_workflow(module_path, std::make_shared<Workflow>());
    }
};

#define GATEWARDEN_REGISTER_WORKFLOW(Class, module_path) \
    static const ::gatewarden::commands::WorkflowRegistrar<Class> workflow_registrar(module_path)

}  // namespace gatewarden::commands
