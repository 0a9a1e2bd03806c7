// The option-driven road: one VPC migrated from its NAT gateways to a spoke
// gateway by command-line options alone. It swaps the NAT gateways for two
// temporary ones so that their Elastic IPs come free, replaces the VPC's spoke
// gateway, and after the operator's confirmation reprograms the VPC's route
// tables and attaches the new gateway.
//
// The road prints its progress on standard output (console lines: the local
// time, a blank, the message), logs nothing, keeps no mementos and ignores the
// dry-run setting. Its refusals end the process with status 0; a spoke
// gateway or HA gateway the controller refused to make ends it with status 1
// before the route tables are reprogrammed; any other error reaches `main`
// (status 1) and leaves every change made before it.
// It writes JSON backups of what it changes under --backupdir, each once.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "aws/client.hpp"
#include "base/clock.hpp"
#include "base/value.hpp"

namespace gatewarden::gatewarden {

// --- the operator's terminal ------------------------------------------------

// How the road asks the operator. Tests answer through their own.
class Terminal {
  public:
    virtual ~Terminal() = default;
    // Shows `prompt` and reads one line without echoing it; nothing at the end
    // of the input.
    virtual std::optional<std::string> read_password(const std::string& prompt) = 0;
    // Shows `prompt` and reads one line, without its line end; nothing at the
    // end of the input.
    virtual std::optional<std::string> read_line(const std::string& prompt) = 0;
};

// The process's terminal: lines come from standard input. The password prompt
// goes to `err` and, when standard input is a terminal, the typed password is
// not echoed; the other prompts go to `out`.
std::unique_ptr<Terminal> standard_terminal(std::ostream& out, std::ostream& err);

// --- the road -----------------------------------------------------------------

// The EC2 client of a credentials profile in a region.
using Ec2Factory = std::function<std::shared_ptr<aws::ServiceClient>(const std::string& profile,
                                                                     const std::string& region)>;

// What the road needs from outside besides the controller transport.
struct LegacyServices {
    Terminal& terminal;
    Ec2Factory ec2;
};

// Runs the road with the values of the strict parse (by destination name),
// the process's terminal and AWS sessions of named profiles. It returns at its
// planned end or ends the process itself (throws SystemExit).
void legacy_road(const Json& args, std::ostream& out, std::ostream& err);
void legacy_road(const Json& args, std::ostream& out, const LegacyServices& services);

// Asks whether to reprogram the route tables and attach the spoke gateway.
// Returns on the exact answer "yes"; any other answer, or the end of the
// input, prints "Exiting" and ends the process with status 0.
void prompt_attach_spoke(Terminal& terminal, std::ostream& out);

// --- console lines --------------------------------------------------------------

// The local time as the road's lines show it: "2024-05-01 13:45:07.123456",
// without the point and the fraction when the microseconds are zero.
std::string console_time(clock::TimePoint time);
// Prints console_time(now), a blank and `message` as one line.
void console_line(std::ostream& out, const std::string& message);

// --- controller actions -----------------------------------------------------------

// The session that every action after the login carries: the API address
// ("https://" + address + "/v1/api"), the session id and the credentials,
// which the controller wants with every action. Never printed.
struct LegacyController {
    std::string api_url;
    std::string CID;
    std::string username;
    std::string password;
};

// Logs in and returns the session id. A reply that is not a JSON object
// holding a session id prints "Login failed" and ends the process with
// status 0; a request that gets no answer reaches the caller.
std::string get_corvane_cid(const std::string& controller_ip, const std::string& username,
                            const std::string& password, std::ostream& out);

// The one-action operations: each prints its action line, sends one request
// and prints the controller's reply, refused or not. A reply that is not
// JSON reaches the caller as ValueError. Names that are None show as None
// and are left out of the request.
void detach_spoke_from_transit_gw(const LegacyController& ctl, const Json& spoke,
                                  const Json& transit, std::ostream& out);
void disable_spoke_ha(const LegacyController& ctl, const Json& spoke, std::ostream& out);
void delete_existing_spoke(const LegacyController& ctl, const Json& spoke, std::ostream& out);
// Without an `eip` (None) the request asks for no particular address. Both
// return the controller's reply, which the road checks: nothing is
// reprogrammed for a gateway the controller did not make.
Json create_spoke_gw(const LegacyController& ctl, const Json& account_name, const Json& gw_name,
                     const Json& gw_size, const Json& public_subnet, const Json& vpc_id,
                     const Json& region, const Json& eip, const Json& turbo_mode,
                     std::ostream& out);
Json enable_spoke_ha(const LegacyController& ctl, const Json& account_name, const Json& gw_name,
                     const Json& public_subnet, const Json& eip, std::ostream& out);
void enable_single_ip_snat(const LegacyController& ctl, const Json& account_name,
                           const Json& gw_name, std::ostream& out);
void enable_egress_fqdn_discovery(const LegacyController& ctl, const Json& gw_name,
                                  std::ostream& out);
void attach_spoke_to_transit_gw(const LegacyController& ctl, const Json& gw_name,
                                const Json& transit_gw, std::ostream& out);
void attach_spoke_to_domain(const LegacyController& ctl, const Json& gw_name, const Json& domain,
                            std::ostream& out);

// --- spoke gateway lookup and backup ------------------------------------------------

// The VPC's spoke gateway among those the controller lists (the last match
// wins), with its transit gateway and the records of the gateway and of its
// "-hagw" peer: {"spoke_to_detach", "transit_to_detach_from",
// "existing_spoke_gw_info", "existing_spoke_hagw_info"}; the HA record is
// None when the controller refused its lookup. Without one it prints
// "Couldn't find a spoke gateway in the VPC" and ends the process with
// status 0.
Json get_existing_gw_info(const LegacyController& ctl, const std::string& vpc, std::ostream& out);
// The same lookup, with nothing for a VPC without a spoke gateway.
std::optional<Json> find_existing_gw_info(const LegacyController& ctl, const std::string& vpc,
                                          std::ostream& out);

// The record of the gateway `name`, or nothing when the controller refused
// the lookup or answered no record (a gateway that does not stand).
std::optional<Json> gateway_record(const LegacyController& ctl, const std::string& name);

// Fetches the records of `spoke_gw` and of its "-hagw" peer and writes each
// into `gw_backupdir` ("<name>.txt", "<name>-hagw.txt") unless a file of that
// name is there. A refused lookup of an HA gateway backed up already is no
// error: a run after a stop finds it gone.
void backup_spoke_gw(const LegacyController& ctl, const std::string& spoke_gw,
                     const std::string& gw_backupdir, std::ostream& out);

// --- EC2 steps ------------------------------------------------------------------------

// The VPC's available NAT gateways, only those tagged key:value when
// `ngw_tag` is given and not empty.
Json get_ngws(aws::ServiceClient& client, const std::optional<std::string>& ngw_tag,
              const std::string& vpc, std::ostream& out);

// Creates a NAT gateway in the subnet on the allocated address with the tags;
// returns its record without waiting for it.
Json create_nat_gateway(aws::ServiceClient& client, const std::string& subnetid,
                        const std::string& allocationid, const Json& tags, std::ostream& out);

// Moves every route of `rt_list` that targets `old_ngwid` to `new_ngwid`
// (one ReplaceRoute each, by its own destination member; created only when it
// is missing), backing up each table into `rt_backupdir` before its first
// change. A route that cannot be moved stops the road with the error.
void update_routes_to_new_ngw(const Json& rt_list, const std::string& old_ngwid,
                              const std::string& new_ngwid, const std::string& rt_backupdir,
                              aws::ServiceClient& client, std::ostream& out);

// Deletes the routes to 10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16,
// backing up each table into <backupdir>/<vpc>/rt before its first change.
// Routes a VGW propagates are left to the propagation, which EC2 removes
// them with: DeleteRoute refuses them.
void delete_rfc1918_routes(const Json& routetbls, const std::string& backupdir,
                           const std::string& vpc, aws::ServiceClient& client, std::ostream& out);

// Turns off the propagation of every VGW that propagates into the tables.
void disable_vgw_propagation(const Json& routetbls, aws::ServiceClient& client, std::ostream& out);

// The zone of the subnet of the backed-up NAT gateway whose first address is
// `eip`, or nothing when no backup in the folder holds it.
std::optional<std::string> get_az_from_ngw(const std::string& eip, const std::string& ngw_backupdir,
                                           aws::ServiceClient& client);

// --- backup files ----------------------------------------------------------------------

// Save the route table or NAT gateway as EC2 describes it now into
// "<id>.txt" in the folder (made when missing), unless that file exists.
void backup_rt(const std::string& rt_id, aws::ServiceClient& client, const std::string& backup_dir,
               std::ostream& out);
void backup_ngw(const std::string& ngwid, const std::string& backupdir, aws::ServiceClient& client,
                std::ostream& out);

}  // namespace gatewarden::gatewarden
