// What the set-up and the step loops of the workflows share: the run's AWS
// client manager, the controller login, the spoke count, the command-count
// stop, the NAT gateway lookups of a recorded list, and the guarded steps with
// their rollback.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "aws/client.hpp"
#include "base/value.hpp"
#include "core/ConfigShaper.hpp"
#include "lib/aws_auth.hpp"

namespace gatewarden::commands::workflow_support {

using ClientManagerPtr = std::shared_ptr<lib::aws_auth::AwsClientManager>;
using ClientManagerSource = std::function<ClientManagerPtr(const Json& config)>;

// Where the workflows take the client manager of a run: by default one built
// from the run configuration mapping. Tests put fakes here.
ClientManagerSource& clientManagerSource();
// The run's client manager, from the source above.
ClientManagerPtr makeClientManager(const Json& config);
// The same, published as Globals::aws_client_manager, which the mementos'
// restores read.
ClientManagerPtr publishClientManager(const Json& config);

// A configuration attribute that must be text; TypeError naming it otherwise.
std::string textAttr(const core::ConfigShaper& ca, const std::string& name);

// The controller password: the value of the environment variable that
// `controller_password_env` names; nothing when it is not set.
std::optional<std::string> controllerPassword(const core::ConfigShaper& ca);
// Logs into the controller with `controller_ip`, `controller_user` and
// `password`, then publishes Globals::CID and Globals::controller_ip. A
// refused login ends the process inside the login.
void loginController(const core::ConfigShaper& ca, const std::optional<std::string>& password);

// The number of spoke gateways for `ngw_count` NAT gateways: all of them when
// `hs_mode` is 2, else at most Globals::HS_LIMIT.
std::int64_t numOfSpoke(const Json& hs_mode, std::size_t ngw_count);

// Whether the step loop ends before the entry at `index`: Globals::cmdcnt is
// 0 or more and `index` reaches it. Logs "- Terminate with command count "
// and the count at INFO on `logger_name` when it does.
bool stopsAtCommandCount(std::size_t index, const std::string& logger_name);

// The id of the first available NAT gateway of the subnet, in EC2's order, or
// None after the INFO line "  No Ngw found in <vpc>::<subnet>" on
// `logger_name`.
Json get_ngw_id_by_subnet(aws::ServiceClient& ec2_client, const std::string& subnet_id,
                          const std::string& vpc_id, const std::string& logger_name);
// The discovered NAT gateways of the open command history, each entry's
// `ngw_id` replaced by the NAT gateway now available in its subnet (an entry
// whose subnet has none keeps its id). One lookup per entry; nothing is
// written back to the history.
Json get_ngw_infos(aws::ServiceClient& ec2_client, const std::string& vpc_id,
                   const std::string& logger_name);

// The discovery of a VPC's NAT gateways, recorded as command 0 of the open
// command history: the VPC's available NAT gateways; every route table with
// a route to one of them backed up into the folder "rt" of `folder` (and
// tagged with `rt_tag` unless it is None); then `after_backup`; then the
// gateways sized for numOfSpoke(hs_mode, count) spoke gateways and recorded
// in ascending order of traffic. Returns the recorded entries.
Json recordDiscovery(const std::shared_ptr<aws::ServiceClient>& ec2_client,
                     const std::shared_ptr<aws::ServiceClient>& cw_client,
                     const std::string& folder, const std::string& vpc_id, const Json& hs_mode,
                     const Json& rt_tag, const std::function<void()>& after_backup = {});
// recordDiscovery with the client manager's EC2 and CloudWatch clients and
// nothing between the backup and the sizing.
Json discoverNgws(const lib::aws_auth::AwsClientManager& clients, const std::string& folder,
                  const std::string& vpc_id, const Json& hs_mode, const Json& rt_tag);
// The count checks of a recorded discovery, printed on standard output: no
// entry ends the process (status 1) with "**Error** cleanup has been done,
// rollback is not allowed!", one entry with "**Error** <workflow> requires
// two Ngw, only 1 is found".
void requireTwoNgws(std::size_t count, const std::string& workflow);

// Restores the stored mementos newest first, up to and including the newest
// one marked as the beginning of a group (all of them when none is marked).
// Each memento leaves the stack before its restore runs.
void rollbackGroup();
// Restores every stored memento, newest first, whatever the marks.
void restoreAll();

// Runs the guarded steps of a workflow. A CorvaneRollbackException rolls back
// the newest group of steps (rollbackGroup) without a log line; any other
// error is logged at ERROR on `logger_name` ("  **Error** " and its text)
// with its trace on standard error, and leaves the stack as it is. Either way
// `upload` stores the backup folder and the process ends with status 1. An
// error inside the rollback or the upload, and an exit asked for by a step,
// pass through untouched.
void runGuardedSteps(const std::function<void()>& steps, const std::function<void()>& upload,
                     const std::string& logger_name);

}  // namespace gatewarden::commands::workflow_support
