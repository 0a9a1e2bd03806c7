// What the set-up and the step loops of the workflows share: the run's AWS
// client manager, the controller login, the spoke count, the command-count
// stop and the NAT gateway lookups of a recorded list; and the frame of the
// workflows that replace a VPC's NAT gateways by the gateways of one HS
// spoke, one NAT gateway after the other. Their steps run through the step
// runner (commands/step_runner.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "aws/client.hpp"
#include "base/logging.hpp"
#include "base/value.hpp"
#include "commands/entry_checks.hpp"
#include "commands/history.hpp"
#include "commands/memento.hpp"
#include "commands/step_runner.hpp"
#include "core/ConfigShaper.hpp"
#include "lib/aws_auth.hpp"
#include "lib/spoke.hpp"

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
// How many entries of a recorded list of `ngw_count` the spoke workflows
// replace, from the first: as many as the spoke takes gateways (numOfSpoke),
// and with `hs_mode` 1 the first two. They are the entries the discovery
// sized; a NAT gateway past them keeps its place.
std::size_t handledEntryCount(const Json& hs_mode, std::size_t ngw_count);
// An alert line on `logger_name` naming the entries of `ngwInfos` past the
// handled ones, when there are any.
void alertUnhandledEntries(const Json& ngwInfos, const Json& hs_mode,
                           const std::string& logger_name);

// Whether the step loop ends before the entry at `index`: Globals::cmdcnt is
// 0 or more and `index` reaches it. Logs "- Terminate with command count "
// and the count at INFO on `logger_name` when it does.
bool stopsAtCommandCount(std::size_t index, const std::string& logger_name);

// The id of the first available NAT gateway of the subnet, in EC2's order, or
// None after the INFO line "  No Ngw found in <vpc>::<subnet>" on
// `logger_name`.
Json get_ngw_id_by_subnet(aws::ServiceClient& ec2_client, const std::string& subnet_id,
                          const std::string& vpc_id, const std::string& logger_name);
// The NAT gateway that holds a recorded entry now: the available one in the
// entry's subnet on the entry's Elastic IP (two NAT gateways of one subnet
// are told apart by their addresses); for an entry without an Elastic IP the
// subnet's only one. Its description, or None after the INFO line "  No Ngw
// found in <vpc>::<subnet>" on `logger_name`. A subnet of several NAT
// gateways and an entry without an address is an error naming the subnet.
Json ngw_of_entry(aws::ServiceClient& ec2_client, const Json& entry, const std::string& vpc_id,
                  const std::string& logger_name);
// The discovered NAT gateways of the open command history, each entry's
// `ngw_id` replaced by that of the NAT gateway that holds it now
// (ngw_of_entry; an entry without one keeps its id). One lookup per entry;
// nothing is written back to the history.
Json get_ngw_infos(aws::ServiceClient& ec2_client, const std::string& vpc_id,
                   const std::string& logger_name);

// A discovery of a VPC's NAT gateways before anything records or changes it:
// the entries in the order of the sizing, and the backed-up route tables the
// discovery tags (those without the tag yet).
struct Discovery {
    Json entries = Json::array();
    Json untagged = Json::array();
    Json rt_tag;  // None: no tag
};
// The VPC's available NAT gateways; every route table with a route to one of
// them backed up into the folder "rt" of `folder`; then `after_backup`; then
// the gateways sized for numOfSpoke(hs_mode, count) spoke gateways, in
// ascending order of traffic. Nothing is tagged or recorded yet: the
// refusals before a run's first change come first (recordFound).
Discovery findNgws(const std::shared_ptr<aws::ServiceClient>& ec2_client,
                   const std::shared_ptr<aws::ServiceClient>& cw_client, const std::string& folder,
                   const std::string& vpc_id, const Json& hs_mode, const Json& rt_tag,
                   const std::function<void()>& after_backup = {});
// Tags the discovery's route tables with its tag, then records its entries as
// command 0 of the open command history.
void recordFound(aws::ServiceClient& ec2_client, const Discovery& found);
// findNgws, then recordFound: the discovery recorded as command 0 of the
// open command history. Returns the recorded entries.
Json recordDiscovery(const std::shared_ptr<aws::ServiceClient>& ec2_client,
                     const std::shared_ptr<aws::ServiceClient>& cw_client,
                     const std::string& folder, const std::string& vpc_id, const Json& hs_mode,
                     const Json& rt_tag, const std::function<void()>& after_backup = {});
// A discovery whose count check (requireTwoNgws) and `refuse` pass is tagged
// and recorded (recordFound); one of fewer than two NAT gateways is recorded
// untagged before its count check ends the process, so that a later run goes
// on from the record. `refuse` gets the entries: the refusals before the
// run's first change, which end the process with nothing tagged or recorded.
void recordUnlessRefused(aws::ServiceClient& ec2_client, const Discovery& found,
                         const std::string& workflow,
                         const std::function<void(const Json& entries)>& refuse);
// Records the VPC's available NAT gateways as they stand as command 0 of the
// command history of `folder`, which stays selected. First the route tables
// that use them are backed up into `folder`, then `announce` gets the line
// naming the history file. Fewer than two NAT gateways end the process
// (status 1) with an ERROR line on `logger_name`, after the backups and
// before the record. Then `refuse` gets the recorded entries: the refusals
// the record decides, which end the process before any change. Only then are
// the backed-up tables tagged with `tag_rtbl` (when the configuration has it).
void recordNgwsAsFound(aws::ServiceClient& ec2_client, const core::ConfigShaper& ca,
                       const std::string& folder, const std::string& vpc_id,
                       const std::string& logger_name,
                       const std::function<void(const std::string&)>& announce,
                       const std::function<void(const Json& entries)>& refuse = {});

// Whether a step of the workflow takes `route` of table `table_id` off the
// NAT gateway of the recorded `entry`, before that NAT gateway is deleted.
using RouteTakenOff =
    std::function<bool(const Json& entry, const Json& table_id, const Json& route)>;
// Before the first change of a workflow that deletes the NAT gateways of the
// recorded entries `deleted`: every route of the VPC to one of them that
// stands now (available, in the entry's subnet on its Elastic IP) that
// `taken_off` does not take off it would keep that NAT gateway from being
// deleted half-way through the run. Each gets an ERROR line on
// `logger_name` naming its table, its destination and the NAT gateway, and
// then the process ends with status 1, nothing changed. A dry run shows the
// same lines.
void refuseRoutesLeftBehind(aws::ServiceClient& ec2_client, const std::string& vpc_id,
                            const Json& deleted, const RouteTakenOff& taken_off,
                            const std::string& workflow, const std::string& logger_name);
// The default route "0.0.0.0/0", which the controller takes over with SNAT.
bool handedToController(const Json& entry, const Json& table_id, const Json& route);
// What a traffic move takes off an entry's NAT gateway: the routes that the
// route table backups directly in `backup_folder`/rt record (same table,
// same destination) as going to the entry's recorded `ngw_id`. With
// `unwritten` (a dry run's discovery, which writes no backup), a table
// without a backup counts as backed up as it stands.
RouteTakenOff movedFromBackups(const std::string& backup_folder, bool unwritten);

// Whether an available NAT gateway of the VPC stands for one of the recorded
// `entries` (planned ones aside): in the entry's subnet on its Elastic IP,
// or in its subnet for an entry without one.
bool recordedNgwStands(aws::ServiceClient& ec2_client, const std::string& vpc_id,
                       const Json& entries);
// Before the first restore of a revert that gives the recorded NAT gateways
// back their routes: once the clean-up has deleted them (none of `entries`
// stands), the restores could only hand routes to deleted NAT gateways or
// to none, and the revert would drop records while restoring nothing.
// Refused with the ERROR line "**Error** cleanup has been done, rollback is
// not allowed!", then status 1; nothing is changed. A list not recorded
// (empty) refuses nothing.
void refuseRevertAfterCleanup(aws::ServiceClient& ec2_client, const std::string& vpc_id,
                              const Json& entries, const std::string& list_file,
                              const std::string& logger_name);

// Before the first restore of a revert of an earlier stage whose records a
// later workflow's steps build on: while the stack of `vpc_backup_folder`
// (of `vpc_id`) holds steps, refused with the ERROR line "**Error**
// <folder>/memento.json holds N step(s) of <steps_of>: revert <revert_first>
// first; nothing is reverted", then status 1.
void refuseWhileLaterStepsRecorded(const std::string& vpc_backup_folder, const std::string& vpc_id,
                                   const std::string& steps_of, const std::string& revert_first,
                                   const std::string& logger_name);

// Python's `+` of two numbers (booleans count as 0 and 1): whole numbers stay
// whole, a float makes a float; anything else is a TypeError.
Json addNumbers(const Json& a, const Json& b);

// The description of a zone's kept NAT gateway (a history entry) that the
// sizing measures: its id, subnet, Elastic IP, subnet CIDR, initial size and
// traffic, with no size yet.
Json sizingRecord(const Json& kept);

// The count checks of a recorded discovery, printed on standard output: no
// entry ends the process (status 1) with "**Error** cleanup has been done,
// rollback is not allowed!", one entry with "**Error** <workflow> requires
// two Ngw, only 1 is found".
void requireTwoNgws(std::size_t count, const std::string& workflow);

// ---------------------------------------------------------------------------
// Replacing NAT gateways by the gateways of one HS spoke

// What the set-up hands to the steps.
struct SpokeRun {
    ClientManagerPtr clients;
    std::shared_ptr<aws::ServiceClient> ec2_client;
    std::shared_ptr<aws::S3Client> s3_client;
    std::string folder;  // the VPC's backup folder
    std::string vpc_id;
    lib::spoke::OptText spoke_gw_tag;
};

// In this order: publishes the client manager and takes its EC2 and S3
// clients; logs into the controller with the password of the
// environment; refuses a spoke name the controller lists in another VPC;
// fetches the backup folder from S3; opens its command history; converts the
// configured spoke gateway tag (a malformed one ends the process). The VPC's
// account is registered in the controller later, after the refusals of the
// run's input (registerAccount).
SpokeRun setUpSpokeRun(const core::ConfigShaper& ca, const Json& config,
                       const std::string& logger_name);

// Makes sure the VPC's account is registered in the controller: the first
// change of a run on the controller, made once its input is checked.
void registerAccount(const core::ConfigShaper& ca);

// The settings every spoke workflow's steps read (run_settings): the
// controller and the account registration, the spoke, its region, the route
// table tag, hs_mode, the egress test and the backup bucket. Refused, status
// 1, before any change.
void requireSpokeSettings(const core::ConfigShaper& ca, const std::string& logger_name);

// Before the first change of a run on a NAT gateway list (`entries`: as
// recorded in `list_file`, before the refresh reads them, or as a discovery
// found them): the fields the steps read of each handled entry (`needs`).
// Refused, status 1, with an ERROR line each.
void requireRecordedEntries(const core::ConfigShaper& ca, const Json& entries,
                            const entry_checks::EntryNeeds& needs, const std::string& list_file,
                            const std::string& logger_name);
// Before the first change of a run under the memento stack open now: the
// spoke gateways of the stored steps against the configured `spoke_gw_name`
// (spoke_checks::refuseStepsOfOtherSpoke).
void requireStepsOfSpoke(const core::ConfigShaper& ca, const std::string& logger_name);

// The record of a NAT gateway entry for the baseline egress test: ngw_id and
// gw_name (both its id), gw_public_ip, gw_private_ip (None when the refresh
// found no NAT gateway for it) and gw_subnet_id.
Json baselineGateway(const Json& entry);

// The traffic move of the first entry `entry` of a spoke run: its backed-up
// routes in the snapshot `tag` go to the NAT gateway of the entry `next`,
// found by its subnet and Elastic IP (never `entry`'s own). The memento of a
// complete move; TrafficNotMoved otherwise, so that its NAT gateway stays.
std::shared_ptr<Memento> moveFirstEntryTraffic(const SpokeRun& run, const Json& entry,
                                               const Json& next, const std::string& tag);

// Where and how large a new spoke gateway is: its subnet, its Elastic IP and
// its size (a configured `spoke_gw_size` wins over it).
struct SpokePlace {
    std::string subnet_cidr;
    Json eip;
    Json gw_size;
};

// The spoke gateway step of `entry`, at `index` of the recorded list: creates
// the primary (`primary`) or an HA gateway of the spoke `spoke_gw_name` at the
// `place` read when the step runs, with `tag`; sets `spoke_info` to the new
// gateway's record, then pushes the creation's memento.
void spokeGatewayStep(StepRunner& steps, const core::ConfigShaper& ca, const std::string& vpc_id,
                      const Json& entry, std::size_t index, bool primary,
                      const std::function<SpokePlace()>& place, const lib::spoke::OptText& tag,
                      std::shared_ptr<Json>& spoke_info);

// The guarded steps of the entry at `index`; returns the record of the spoke
// gateway created in this run (nullptr when that step was passed over).
using EntrySteps = std::function<std::shared_ptr<Json>(StepRunner& steps, std::size_t index)>;

// Walks the steps of a run over `ngwInfos`:
// - when `enable_test` equals true, the baseline egress test through the
//   gateways that `baseline` gives, as a guarded step;
// - each handled entry in order (handledEntryCount; the walk ends at the
//   command count), its `entry_steps`, then, when a spoke gateway was
//   created and `enable_test` equals true, the egress test through it; a
//   failed test is a CorvaneRollbackException "EC2 test failure";
// - when no `spoke_gw_size` is configured, the first entry's `size` differs
//   from its `initial_size` and the stack holds the primary's creation, the
//   resize of the primary from the one to the other, as a guarded step. A run
//   stopped before the primary exists has nothing to resize: the resize is
//   left to the run that creates it.
void walkSpokeSteps(StepRunner& steps, const core::ConfigShaper& ca, const Json& ngwInfos,
                    const std::function<Json()>& baseline, const EntrySteps& entry_steps,
                    const std::string& logger_name);

// Refuses the VPC's local backup folder when it is another VPC's
// (requireFolderOfVpc): called before the controller login, so that nothing
// changes there either.
void refuseForeignFolder(const core::ConfigShaper& ca);
// Fetches the VPC's backup folder from S3 (see lib/s3.hpp), then refuses it
// when it is another VPC's (requireFolderOfVpc). Returns the folder.
std::string fetchBackupFolder(const std::shared_ptr<aws::S3Client>& s3_client,
                              const core::ConfigShaper& ca);

// Stores the VPC's backup folder in S3.
void uploadFolder(const std::shared_ptr<aws::S3Client>& s3_client, const core::ConfigShaper& ca);

// What a workflow puts into the frame of executeSpokeRun.
struct SpokeWorkflow {
    std::string command_id;  // named by the count check of the discovery
    std::string logger_name;
    // The recorded NAT gateway list of the open command history, brought up
    // to date against EC2.
    std::function<Json(aws::ServiceClient& ec2_client)> ngw_infos;
    // The gateways of the baseline egress test.
    std::function<Json(const Json& ngwInfos)> baseline;
    // The guarded steps of the entry at `index` of `ngwInfos` (see EntrySteps).
    std::function<std::shared_ptr<Json>(StepRunner& steps, const SpokeRun& run,
                                        const Json& ngwInfos, std::size_t index)>
        entry_steps;
    // The subnet (CIDR) where the entry's spoke gateway goes.
    std::function<std::string(const Json& entry)> spoke_subnet;
    // What the steps read of each handled entry of the recorded list.
    entry_checks::EntryNeeds entry_needs;
};

// The execute of the workflows that replace NAT gateways by the gateways of
// one HS spoke: the settings the steps read (requireSpokeSettings); the
// set-up (setUpSpokeRun, with the refusal of a spoke name of another VPC);
// the refusals before the first change: a recorded list whose fields do not
// serve the steps (requireRecordedEntries), stored steps that do not belong
// to the list or to the configured spoke (requireStepsOfList,
// requireStepsOfSpoke), two entries whose spoke gateways would go to one
// subnet (the spoke holds one gateway in a subnet: the second's Elastic IP
// would be left on no gateway), and routes no step takes off a NAT gateway
// that goes (refuseRoutesLeftBehind); while command 0 is not recorded they
// judge the list as discovered, which is recorded, and its route tables
// tagged with `tag_rtbl`, only once they pass (recordUnlessRefused, with the
// count check), else the refreshed list; then the registration of the
// account (registerAccount) and, on the memento stack of the backup folder,
// the steps (walkSpokeSteps) through the step runner, any error of theirs
// logged and the group under way rolled back (OnFailure::LogAndRollBack);
// last, the upload of the folder.
void executeSpokeRun(const core::ConfigShaper& ca, const Json& config,
                     const SpokeWorkflow& workflow);

// The revert: checks the settings it reads, publishes the client manager,
// logs into the controller, fetches the backup folder, checks the stored
// steps as a whole (requireSoundStack), makes sure the account is
// registered, restores every stored memento newest first whatever the marks,
// and stores the folder back. Catches nothing: after an error nothing is
// uploaded. Its lines go to `logger_name`.
void revertSpokeRun(const Json& config, const std::string& logger_name);

}  // namespace gatewarden::commands::workflow_support
