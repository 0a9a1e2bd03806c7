// The NAT gateway library: the NAT gateway record, the lookups of a VPC's NAT
// gateways, their backup files, and the commands that delete, re-create and
// clean them up with the mementos that undo the deletions.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "aws/client.hpp"
#include "base/value.hpp"
#include "commands/command_base.hpp"
#include "commands/memento.hpp"

namespace gatewarden::lib::ngw {

inline constexpr const char* kLoggerName = "gatewarden.lib.ngw";

// The record of one NAT gateway, passed between discovery, sizing, spoke
// deployment, the workflows and the command history.
//
// Built from either an EC2 NAT gateway description or a mapping rebuilt from a
// history entry (ngw_source_from_entry); the constructor does not tell them
// apart. Values are kept as they stand in the source (None where a key is
// missing), and every field is public: the sizing and the workflows fill them.
class NgwInfo {
  public:
    // The source mapping is held, not copied. KeyError when "NatGatewayId",
    // "SubnetId" or "NatGatewayAddresses" is missing.
    explicit NgwInfo(std::shared_ptr<Json> ngw);
    // Holds a copy of `ngw` as the source mapping.
    explicit NgwInfo(const Json& ngw);

    // Links the planned record whose subnet and sizes the replacing spoke
    // gateway takes (the same object, no check).
    void setTargetSpoke(std::shared_ptr<NgwInfo> target_spoke);

    std::shared_ptr<Json> ngw;  // the source mapping
    Json ngw_id;                // "NatGatewayId"
    Json subnet_id;             // "SubnetId"
    Json addresses;             // "NatGatewayAddresses"; the first PublicIp is the Elastic IP
    Json subnet_cidr;           // "subnet_cidr" or None
    Json gw_sizing;             // "gw_sizing" or None
    Json initial_gw_sizing;     // "initial_gw_sizing" or None
    Json bps;                   // "bps" or 0.0
    Json az;                    // "az" or None
    std::shared_ptr<NgwInfo> target_spoke;
};

using NgwInfoPtr = std::shared_ptr<NgwInfo>;
using NgwInfos = std::vector<NgwInfoPtr>;

// The Elastic IP of a record: the "PublicIp" of its first address, or None
// when it has no address or the first one has no public IP (a private NAT
// gateway).
Json ngw_info_eip(const NgwInfo& info);

// One record per element of `ngws` (a list of source mappings), each with
// `subnet_cidr` and `az` set from one describe_subnets request; returned
// subnet by subnet in the order of first appearance, and within a subnet in
// input order. No request for an empty list.
NgwInfos extract_ngw_infos(aws::ServiceClient& ec2_client, const Json& ngws);

// The command history entry of a record: ngw_id, subnet_id, subnet_cidr, eip,
// size, initial_size, bps, az and target_spoke (an entry of the same form, or
// None).
Json ngw_info_to_entry(const NgwInfo& info);
// The command history entries of records, in order.
Json ngw_infos_to_entries(const NgwInfos& infos);

// The source mapping a workflow rebuilds from a history entry: NatGatewayId,
// SubnetId, NatGatewayAddresses (one address holding the entry's eip),
// subnet_cidr, gw_sizing, initial_gw_sizing, bps and az. target_spoke is not
// carried over. KeyError naming a missing entry key.
Json ngw_source_from_entry(const Json& entry);

// Text of an id or name read from a record, an entry or a reply; TypeError
// naming `what` when it is not text.
std::string id_text(const Json& value, std::string_view what);

// The NatGatewayId of each NAT gateway description, in order.
Json ngw_ids_of(const Json& descriptions);

// ---------------------------------------------------------------------------
// Lookups. None of them changes anything, so they run in a dry run as well.

// Whether a NAT gateway description is of a private NAT gateway
// (ConnectivityType "private", or no public IP on its first address): it
// gives no internet egress and holds no Elastic IP, so no workflow moves,
// replaces or deletes it.
bool is_private_ngw(const Json& description);

// The descriptions of the VPC's available public NAT gateways (one request,
// first page), optionally only those carrying the tag {"key", "value"}; a
// None or empty `ngw_tag` means no tag filter. Private NAT gateways are left
// out with an alert line naming them.
Json get_existing_ngws(aws::ServiceClient& ec2_client, const Json& ngw_tag, const std::string& vpc);

// The descriptions of the available public NAT gateways of one subnet of
// the VPC. With `eip` (not None; an empty text counts as given), only those
// whose first address has that public IP.
Json get_ngw_by_subnet(aws::ServiceClient& ec2_client, const std::string& subnet_id,
                       const std::string& vpc, const Json& eip = nullptr);

// One record per subnet that holds an available NAT gateway of the VPC (the
// later gateway of a subnet wins), with subnet_cidr set.
NgwInfos get_ngw_infos(aws::ServiceClient& ec2_client, const std::string& vpc);

class NgwInfoManager {
  public:
    // Brings the recorded entries (history entries) up to date, in place, with
    // the available NAT gateway that now holds each entry's Elastic IP in its
    // subnet: ngw_id, private_ip and eip. Planned entries and entries without
    // such a gateway stay as they are. Returns `ngwInfos` itself.
    Json& refresh_ngw_infos(aws::ServiceClient& ec2_client, const std::string& vpc_id,
                            Json& ngwInfos);
};

// ---------------------------------------------------------------------------
// The deletion guard. A route that targets a deleted NAT gateway is a
// blackhole: the subnets behind it lose egress. So no NAT gateway is deleted
// while a route table still sends traffic to it.

// The routes that still target `ngw_id`, as {"RouteTableId", "Destination"}
// mappings in the order EC2 lists them: one describe_route_tables request
// with the "route.nat-gateway-id" filter. Runs in a dry run as well.
Json routes_to_ngw(aws::ServiceClient& ec2_client, const std::string& ngw_id);

// Raised when a NAT gateway is not deleted because routes still target it;
// the ERROR lines naming them have been logged.
class NgwStillRouted : public Error {
  public:
    explicit NgwStillRouted(const std::string& ngw_id);
};

// Logs one ERROR line per route of `routes` (those of routes_to_ngw) naming
// the table and the destination that still go to `ngw_id`. In a dry run,
// where the moves before the deletion were not made, the lines are INFO.
void report_routes_to_ngw(const std::string& ngw_id, const Json& routes);

// ---------------------------------------------------------------------------
// Creation, waits and deletion. No operation releases an Elastic IP.

// Creates a NAT gateway on the allocation and waits until it is available (a
// failed wait is logged at ERROR, not raised). Sends the tags only when there
// are some. Returns the create reply's NatGateway, or None in a dry run.
Json create_nat_gateway(aws::ServiceClient& client, const std::string& subnetid,
                        const std::string& allocationid, const Json& tags);
// Waits until every listed NAT gateway is available; any failure is logged at
// ERROR with its trace and swallowed.
void wait_for_nat_gateway_availability(aws::ServiceClient& ec2_client, const Json& ngwIds);
// Deletes one NAT gateway and waits until it is deleted; `publicIp` serves
// the log line only. Right before the deletion the guard looks up the routes
// that still target it (also in a dry run); when there are some, nothing is
// deleted: the routes are reported and NgwStillRouted is raised (in a dry
// run they are only reported). `accepted`, when given, runs once EC2 has
// taken the deletion, before the wait.
void delete_nat_gateway(aws::ServiceClient& ec2_client, const std::string& ngw_id,
                        const Json& publicIp, const std::function<void()>& accepted = {});
// Deletes every available NAT gateway of the VPC (with the tag, when given),
// one at a time, each awaited before the next. Every one is checked by the
// guard before the first is deleted: when routes still target any of them,
// none is deleted and the routes are reported at ERROR (the run fails).
void delete_all_ngws(aws::ServiceClient& ec2_client, const Json& ngw_tag, const std::string& vpc);

// Deletes a VPC's available NAT gateways for good; nothing to undo.
class CleanupNgwCmd : public commands::CommandBase {
  public:
    CleanupNgwCmd(std::shared_ptr<aws::ServiceClient> ec2_client, Json ngw_tag, std::string vpc_id,
                  std::string region);
    Json execute() override;
    void undo() override {}

    std::shared_ptr<aws::ServiceClient> ec2_client;
    Json ngw_tag;
    std::string vpc_id;
    std::string region;
};

// ---------------------------------------------------------------------------
// NAT gateway backup files: "<folder>/<id>.txt", the EC2 description as one
// line of ASCII JSON, written once.

void backup_ngw(const std::string& ngwid, const std::string& backupdir, aws::ServiceClient& client);
// The NAT gateway backup file at `path`, checked for what a re-creation
// reads: a mapping with SubnetId, a first address with PublicIp and
// AllocationId, and Tags (when there) a list of mappings with a Key. A file
// that is not JSON or not of that kind is a ValueError naming it.
Json read_ngw_backup(const std::string& path);
// The folder of the NAT gateway backup files of a layout: backupdir/nat, or
// for version "v1" backupdir/vpc_id/nat.
std::string nat_backup_folder(const std::string& backupdir, const std::string& vpc_id,
                              const std::string& version);
// Re-creates the backed-up NAT gateway on its Elastic IP allocation, with its
// tags but those whose key begins with "aws:". Returns None when there is no
// backup, the id of an available NAT gateway of the subnet that already holds
// the address or its allocation (a pending one is awaited first: a restore
// stopped during its wait asked for it), or what create_nat_gateway returns.
Json restore_ngw(aws::ServiceClient& ec2_client, const std::string& ngw_id,
                 const std::string& vpc_id, const std::string& backupdir);
// The parsed "<backupdir>/nat/deleted_ngws.txt", or an empty list when it is
// missing.
Json read_deleted_ngws(const std::string& backupdir);

// ---------------------------------------------------------------------------
// The delete command and its memento.

// Deletes the NAT gateway that now serves a recorded entry's subnet on the
// entry's Elastic IP, after backing it up; the memento re-creates it. When
// the subnet holds none on that address, the step deleted nothing: its
// memento re-creates nothing, unless the backup of the entry's NAT gateway
// is there (a run stopped after the deletion was asked for wrote it, and
// the revert re-creates it from it).
class NgwCmd {
  public:
    NgwCmd(std::shared_ptr<aws::ServiceClient> ec2_client, std::string vpc_id,
           std::string backupdir, std::string version = "v1");
    virtual ~NgwCmd() = default;

    // Deletes the entry's NAT gateway (`delete` in the command's vocabulary).
    virtual std::shared_ptr<commands::Memento> delete_(const Json& ngw);
    // Re-creates the NAT gateway `ngw_id` from its backup file; a mapping
    // {"NatGatewayId": None} when there is no backup.
    Json create(const std::string& ngw_id);
    // create(), then whether the NAT gateway is back: an available NAT
    // gateway holds the backed-up Elastic IP in the backed-up subnet. When
    // none does (no backup or a damaged one, a lookup or creation EC2
    // refused, such as an Elastic IP released since, a failed wait, a
    // gateway that went to "failed"), an ERROR line names the NAT gateway
    // and its address, and false tells the caller to keep the record of the
    // deletion for the next try. True in a dry run, which creates nothing.
    bool recreate(const std::string& ngw_id);
    virtual std::shared_ptr<commands::Memento> _saveMemento(const Json& ngw_id);
    // The memento of a deletion step that deleted nothing: its restore
    // re-creates nothing.
    std::shared_ptr<commands::Memento> _saveNoDeletion(const Json& ngw_id);

    // The folder of the NAT gateway backup files for this command's layout.
    std::string natBackupDir() const;

    std::shared_ptr<aws::ServiceClient> ec2_client;
    std::string vpc_id;
    std::string backupdir;
    std::string version;

  protected:
    // Logs `class_name` as the operation banner: the class of the object built.
    NgwCmd(const char* class_name, std::shared_ptr<aws::ServiceClient> ec2_client,
           std::string vpc_id, std::string backupdir, std::string version);
};

class NgwDeleteMemento : public commands::Memento {
  public:
    NgwDeleteMemento(Json ngw_id, std::string vpc_id, std::string backupdir,
                     std::string version = "v1");
    static std::shared_ptr<NgwDeleteMemento> fromDict(const Json& fields);

    std::string className() const override { return "NgwDeleteMemento"; }
    // ngw_id, vpc_id, backupdir, version, and "deleted": false for a step
    // that deleted nothing.
    Json toDict() const override;
    // Re-creates the deleted NAT gateway with the published EC2 client.
    // Undone only when the NAT gateway is back (NgwCmd::recreate).
    Json restore() override;
    // The NAT gateway's backup file, unless the step deleted nothing.
    std::vector<commands::BackupFile> backupFiles(const std::string& stack_folder) const override;

    Json ngw_id;
    std::string vpc_id;
    std::string backupdir;
    std::string version;
    // False when the step found no NAT gateway to delete.
    bool deleted = true;

  protected:
    // The record says that the step deleted nothing: nothing to re-create.
    bool deletedNothing() const;
};

// The delete command of workflows whose entries include planned NAT gateways
// (ids beginning with Globals::VIRTUAL_NGW): those are passed over with a log
// line, on deletion and on re-creation.
class NgwCmdV2 : public NgwCmd {
  public:
    NgwCmdV2(std::shared_ptr<aws::ServiceClient> ec2_client, std::string vpc_id,
             std::string backupdir, std::string version = "v1");

    std::shared_ptr<commands::Memento> delete_(const Json& ngw) override;
    Json create(const std::string& ngw_id, const Json& subnet_id, const Json& az);
    std::shared_ptr<commands::Memento> _saveMemento(const Json& ngw_id) override;

    Json subnet_id;  // of the last entry deleted
    Json az;
};

// The memento of NgwCmdV2: also the entry's subnet and zone, which serve the
// log line of a planned NAT gateway.
class NgwDeleteV2Memento : public NgwDeleteMemento {
  public:
    NgwDeleteV2Memento(Json ngw_id, std::string vpc_id, Json subnet_id, Json az,
                       std::string backupdir, std::string version = "v1");
    static std::shared_ptr<NgwDeleteV2Memento> fromDict(const Json& fields);

    std::string className() const override { return "NgwDeleteV2Memento"; }
    // ngw_id, vpc_id, backupdir, version, subnet_id, az (and "deleted" as
    // NgwDeleteMemento).
    Json toDict() const override;
    Json restore() override;
    // None for a planned NAT gateway.
    std::vector<commands::BackupFile> backupFiles(const std::string& stack_folder) const override;

    Json subnet_id;
    Json az;
};

// The backup folder a memento works in when it is restored. A memento stack
// keeps its mementos in the folder they work in, and the folder may have been
// stored on another host or edited; so while a stack is open
// (MementoHistory::folder()), the stored folder is re-rooted to it, and a
// stored folder of another name is a ValueError. Outside a stack the stored
// text is used.
std::string memento_backupdir(const std::string& stored);
// The same for a stack in `stack_folder` (none when empty).
std::string rooted_backupdir(const std::string& stored, const std::string& stack_folder);

// Whether `ngw_id` names a planned NAT gateway (Globals::VIRTUAL_NGW prefix).
bool is_planned_ngw(const Json& ngw_id);

}  // namespace gatewarden::lib::ngw
