// The route table library: route table backups and snapshots, moving the
// backed-up routes of a NAT gateway to another one, and the clean-up of NAT
// gateway routes, each change with the memento that undoes it.
//
// Every move of routes works from the backup files, never from the live
// tables: a backup keeps naming the NAT gateway each route pointed to when it
// was taken, so moving traffic away and moving it back are one operation.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "aws/client.hpp"
#include "base/value.hpp"
#include "commands/command_base.hpp"
#include "commands/memento.hpp"
#include "lib/ngw.hpp"

namespace gatewarden::lib::rtbl {

inline constexpr const char* kLoggerName = "gatewarden.lib.rtbl";

// ---------------------------------------------------------------------------
// Single routes

// The request members that name a route of table `rt_id`: the route's own
// destination member (DestinationCidrBlock, DestinationIpv6CidrBlock or
// DestinationPrefixListId) and RouteTableId. TypeError for a route without
// any of them.
Json route_key(const Json& route, const Json& rt_id);
// The members of a route request that points the route at `ngw_id`: its
// destination member, NatGatewayId and RouteTableId.
Json route_to_ngw(const Json& route, const Json& rt_id, const std::string& ngw_id);
// Whether a ReplaceRoute failed because the route is not in its table:
// InvalidRoute.NotFound, or the InvalidParameterValue with which EC2 answers
// a ReplaceRoute of a missing route ("There is no route defined for ...").
bool route_is_missing(const std::exception& error);
// Points a route at its new target in place (one ReplaceRoute, so the route
// never disappears); only when it is missing from its table is it created.
// Any other failure (throttling included) is raised.
void replace_or_create_route(aws::ServiceClient& ec2_client, const Json& params);

// Joins path parts with "/", adding none behind a part that already ends with
// one: ("b", "rt", "") gives "b/rt/", the folder "rt" itself.
std::string join_path(std::string path, const std::string& part);

// The folder of a route table snapshot: backupdir/rt/tag, or for version
// "v1" backupdir/vpc/rt/tag. A non-empty tag must be a safe path component.
std::string snapshot_folder(const std::string& backupdir, const std::string& vpc,
                            const std::string& tag, const std::string& version);

// ---------------------------------------------------------------------------
// Route table backups: "<folder>/<RouteTableId>.txt", the EC2 description as
// JSON indented by two blanks, pure ASCII, written once.

// Writes the backup file of one route table unless it exists (nothing in a
// dry run). A failure after the folder exists is logged at ERROR and its text
// returned.
std::optional<std::string> backup_rt(const std::string& rt_id, aws::ServiceClient& ec2_client,
                                     const std::string& backup_dir);
// The route table backup file at `path`, checked for what the route moves
// read: a mapping with RouteTableId and Routes, a list of mappings. A file
// that is not JSON or not of that kind is a ValueError naming it.
Json read_rt_backup(const std::string& path);
// While one lives, the backup files this process writes are also kept in
// memory, and a pass over their folder (the route moves that follow a
// snapshot) takes each record from there instead of reading and parsing the
// file again. A file written or removed through the file helpers meanwhile is
// read from disk again. Scopes may nest; the records go with the outermost.
class KeepWrittenBackups {
  public:
    KeepWrittenBackups();
    ~KeepWrittenBackups();
    KeepWrittenBackups(const KeepWrittenBackups&) = delete;
    KeepWrittenBackups& operator=(const KeepWrittenBackups&) = delete;
};

// Tags the listed route tables with {"key", "value"}; a failure is logged.
void tagRtbs(aws::ServiceClient& ec2_client, const Json& rtbIds, const Json& tag);
// Backs up every route table of the VPC with a route to one of `ngw_ids`
// into the snapshot folder of `tag` and `version`, and, when `rt_tag` is not
// None, tags those of them that do not carry it yet. Returns the ids of the
// tables it backed up (a dry run writes none), in listing order.
Json backupAllRtbs(aws::ServiceClient& ec2_client, const std::string& backupdir,
                   const std::string& vpc, const Json& rt_tag, const Json& ngw_ids,
                   const std::string& tag = "", const std::string& version = "v1");
// backupAllRtbs without the tagging: the ids of the backed-up route tables
// that do not carry `rt_tag` yet (none when it is None), for the caller to
// tag (tagRtbs) once nothing may refuse the run any more; the ids of all the
// tables it backed up go to `backed_up_ids` when given.
Json backupRtbsToTag(aws::ServiceClient& ec2_client, const std::string& backupdir,
                     const std::string& vpc, const Json& rt_tag, const Json& ngw_ids,
                     const std::string& tag = "", const std::string& version = "v1",
                     Json* backed_up_ids = nullptr);

// ---------------------------------------------------------------------------
// Route moves

// Points every route that the backups in backupdir/rt/tag record as going to
// `old_ngw_id` at `new_ngw_id`, each by its own destination member (IPv4
// block, IPv6 block or prefix list): replaced in place, created only when it
// is missing from its table. A route that could not be moved gets an ERROR
// line and the others are still moved; returns whether every route was (a
// missing folder moves nothing and counts as done). A route table deleted
// since its backup has nothing left to move: an ERROR line names it, and it
// counts as done.
bool restore_route_to_new_ngw_from_backup(aws::ServiceClient& ec2_client,
                                          const std::string& old_ngw_id,
                                          const std::string& new_ngw_id,
                                          const std::string& backupdir,
                                          const std::string& tag = "");
// Points every route that the backups in backupdir/vpc/rt record as going to
// `ngw_1` at it again (delete, then create, by the route's own destination
// member). Makes its calls in a dry run too.
void restore_route_to_old_ngw_from_backup(aws::ServiceClient& ec2_client, const std::string& vpc,
                                          const std::string& ngw_1, const std::string& backupdir);
// The id of the first available NAT gateway of the VPC in the subnet (on
// `eip` when it is not None), or None.
Json _get_ngw_id_by_subnet(aws::ServiceClient& ec2_client, const std::string& subnet_id,
                           const std::string& vpc_id, const Json& eip = nullptr);
// Deletes every route of the VPC to one of `ngw_ids` except "0.0.0.0/0",
// whatever its destination kind (IPv4 or IPv6 block, prefix list), each by
// its own destination member. Returns how many of them EC2 refused to delete
// (each logged as an alert); a route already gone counts as deleted.
std::size_t retainQuadZeroNgwRoutesInRtbs(aws::ServiceClient& ec2_client, const std::string& vpc,
                                          const Json& ngw_ids);

// ---------------------------------------------------------------------------
// Route snapshots

// What a route snapshot covers, shared by its commands and their mementos:
// the folder below which it lies, the VPC, its NAT gateways (recorded entries
// with ngw_id, subnet_id and eip, or NgwInfo records), the backup bucket
// (carried along, never read), the tag that names its sub-folder, and the
// route tables it backed up (None: not known, a record made before
// snapshots kept them).
template <class Infos>
struct SnapshotScope {
    std::string backupdir;
    std::string vpc_id;
    Infos ngw_infos;
    std::string s3_bucket;
    std::string tag;
    Json rt_ids = nullptr;
};

class SnapshotRTMemento : public commands::Memento, public SnapshotScope<Json> {
  public:
    SnapshotRTMemento(std::string backupdir, std::string vpc_id, Json ngw_infos,
                      std::string s3_bucket, std::string tag, std::string version = "v1",
                      Json rt_ids = nullptr);
    static std::shared_ptr<SnapshotRTMemento> fromDict(const Json& fields);
    std::string className() const override { return "SnapshotRTMemento"; }
    // backupdir, vpc_id, ngw_infos, s3_bucket, tag, version, and rt_ids
    // when known.
    Json toDict() const override;
    // Moves the backed-up routes to the current NAT gateways, then removes
    // the snapshot folder. Not undone when the folder was kept because
    // routes were not restored: the record stays for the next revert.
    Json restore() override;
    // The snapshot folder (removed by the restore unless the tag is empty)
    // and the backup of each table it backed up.
    std::vector<commands::BackupFile> backupFiles(const std::string& stack_folder) const override;
    // Removes the snapshot folder (not "rt" itself).
    void dropBackups(const std::string& stack_folder) override;
    // When the routes left are only those of NAT gateways that no longer
    // serve their subnet on their address: this snapshot for those alone,
    // so that the older steps go on and a later revert moves no route that
    // they moved. None otherwise (a move that failed holds every older step).
    std::shared_ptr<commands::Memento> remainder() const override;

    std::string version;
    // Set by restore(): the NAT gateways of the routes it left (see remainder).
    mutable Json lacking = Json::array();
};

// Its restore only removes the snapshot folder: other mementos of the group
// put the routes back.
class SnapshotRTOnlyMemento : public SnapshotRTMemento {
  public:
    using SnapshotRTMemento::SnapshotRTMemento;
    static std::shared_ptr<SnapshotRTOnlyMemento> fromDict(const Json& fields);
    std::string className() const override { return "SnapshotRTOnlyMemento"; }
    Json restore() override;
};

class SnapshotRTCmd : public SnapshotScope<Json> {
  public:
    SnapshotRTCmd(std::shared_ptr<aws::ServiceClient> ec2_client, std::string backupdir,
                  std::string vpc_id, Json ngw_infos, std::string s3_bucket, std::string tag,
                  std::string version = "v1");
    virtual ~SnapshotRTCmd() = default;
    virtual std::string className() const { return "SnapshotRTCmd"; }

    virtual std::shared_ptr<commands::Memento> _saveMemento();
    // Backs up every route table of the VPC with a route to one of the
    // entries' NAT gateways into the snapshot folder.
    std::shared_ptr<commands::Memento> execute();
    // Points the backed-up routes of each entry at the NAT gateway that now
    // holds the entry's Elastic IP in its subnet, then removes the snapshot
    // folder (never "rt" itself; kept when a NAT gateway with backed-up
    // routes was not found). False when the folder was kept so.
    virtual bool restore();
    // Removes the snapshot folder; failures are logged as alerts.
    void deleteSnapshot();

    std::shared_ptr<aws::ServiceClient> ec2_client;
    std::string version;
    // Set by restore(): the NAT gateways whose backed-up routes it left only
    // because none serves their subnet on their address now; none when a
    // move failed.
    Json lacking = Json::array();
    // Set by its memento: restore() leaves the folder, which goes once the
    // record has left the stack, so that a revert stopped in between still
    // finds the backups its record names.
    bool keeps_folder = false;
};

class SnapshotRTOnlyCmd : public SnapshotRTCmd {
  public:
    using SnapshotRTCmd::SnapshotRTCmd;
    std::string className() const override { return "SnapshotRTOnlyCmd"; }
    std::shared_ptr<commands::Memento> _saveMemento() override;
    bool restore() override;
};

// Over NgwInfo records, always in the "v2" layout.
class SnapshotRTMementoV2 : public commands::Memento, public SnapshotScope<ngw::NgwInfos> {
  public:
    SnapshotRTMementoV2(std::string backupdir, std::string vpc_id, ngw::NgwInfos ngw_infos,
                        std::string s3_bucket, std::string tag, Json rt_ids = nullptr);
    // `ngw_infos` is stored as history entries and rebuilt from them.
    static std::shared_ptr<SnapshotRTMementoV2> fromDict(const Json& fields);
    std::string className() const override { return "SnapshotRTMementoV2"; }
    Json toDict() const override;
    // Not undone when it keeps its folder, as SnapshotRTMemento.
    Json restore() override;
    // As SnapshotRTMemento.
    std::vector<commands::BackupFile> backupFiles(const std::string& stack_folder) const override;
    void dropBackups(const std::string& stack_folder) override;
    std::shared_ptr<commands::Memento> remainder() const override;

    Json lacking = Json::array();  // as SnapshotRTMemento's
};

class SnapshotRTCmdV2 : public SnapshotScope<ngw::NgwInfos> {
  public:
    SnapshotRTCmdV2(std::shared_ptr<aws::ServiceClient> ec2_client, std::string backupdir,
                    std::string vpc_id, ngw::NgwInfos ngw_infos, std::string s3_bucket,
                    std::string tag);
    std::shared_ptr<commands::Memento> _saveMemento();
    std::shared_ptr<commands::Memento> execute();
    // As SnapshotRTCmd::restore; a record's Elastic IP is the public IP of
    // its first address.
    bool restore();
    void deleteSnapshot();

    std::shared_ptr<aws::ServiceClient> ec2_client;
    bool keeps_folder = false;     // as SnapshotRTCmd's
    Json lacking = Json::array();  // as SnapshotRTCmd's
};

// ---------------------------------------------------------------------------
// Full backup in the "v1" layout

class BackupAllRouteTblCmd : public commands::CommandBase {
  public:
    BackupAllRouteTblCmd(std::shared_ptr<aws::ServiceClient> ec2_client, std::string backupdir,
                         std::string vpc, Json rt_tag, Json ngw_ids, std::string s3_bucket);
    Json execute() override;
    void undo() override {}

    std::shared_ptr<aws::ServiceClient> ec2_client;
    std::string backupdir;
    std::string vpc;
    Json rt_tag;
    Json ngw_ids;
    std::string s3_bucket;
};

// ---------------------------------------------------------------------------
// Traffic moves between NAT gateways

// Restoring moves the backed-up routes of `ngw_id` back to the NAT gateway
// available in its subnet `subnet_id` on its Elastic IP `eip` (a re-created
// one keeps it; another NAT gateway of the subnet is not it), or, when `eip`
// is None (a record written before moves kept it) or no NAT gateway holds it
// any more, to whatever NAT gateway is available in the subnet.
class NgwTrafficMemento : public commands::Memento {
  public:
    NgwTrafficMemento(std::string ngw_id, std::string subnet_id, std::string vpc_id,
                      std::string backupdir, std::string tag, Json eip = nullptr,
                      Json rt_ids = nullptr);
    static std::shared_ptr<NgwTrafficMemento> fromDict(const Json& fields);
    std::string className() const override { return "NgwTrafficMemento"; }
    Json toDict() const override;
    // Not undone when a route could not be moved back (an ERROR line): the
    // record stays for the next revert, which moves the backed-up routes again.
    Json restore() override;
    // The folder of the backups the move read, and the backup of each table
    // whose routes it moved.
    std::vector<commands::BackupFile> backupFiles(const std::string& stack_folder) const override;

    std::string ngw_id;
    std::string subnet_id;
    std::string vpc_id;
    std::string backupdir;
    std::string tag;
    Json eip;  // left out of toDict() while None
    // The route tables whose backups hold routes to `ngw_id` (None: not
    // known, a record made before moves kept them); left out while None.
    Json rt_ids;
};

// Raised by a traffic move that found no target or left a route unmoved
// (the ERROR lines are logged): no memento is recorded, so a re-run moves
// again, and the origin NAT gateway must not be deleted.
class TrafficNotMoved : public Error {
  public:
    explicit TrafficNotMoved(const std::string& ngw_id);
};

// Using the route tables backed up in backupdir/rt/tag, switches every route
// that references `org_ngw_id` to the NAT gateway found in a target subnet
// (never the origin NAT gateway itself).
class NgwTrafficCmd {
  public:
    // `org_eip`: the origin NAT gateway's Elastic IP, by which moving back
    // tells it from another NAT gateway of its subnet (None: not known).
    NgwTrafficCmd(std::shared_ptr<aws::ServiceClient> ec2_client, std::string org_ngw_id,
                  std::string org_subnet_id, std::string vpc_id, std::string backupdir,
                  std::string tag, Json org_eip = nullptr);
    virtual ~NgwTrafficCmd() = default;
    virtual std::string className() const { return "NgwTrafficCmd"; }

    std::shared_ptr<commands::Memento> _saveMemento();
    // The memento of a complete move. TrafficNotMoved when no NAT gateway was
    // found or a route could not be moved (after the ERROR lines); in the
    // latter case, as the cause of a ChangedBeforeFailure carrying the
    // memento that moves back the routes that did move.
    std::shared_ptr<commands::Memento> moveTraffic(const std::string& subnet_id);
    // Moves the backed-up routes back to the NAT gateway now available in
    // the origin subnet; false (after the ERROR lines) when not all could be.
    bool moveBack();

    std::shared_ptr<aws::ServiceClient> ec2_client;
    std::string org_ngw_id;
    std::string org_subnet_id;
    std::string vpc_id;
    std::string backupdir;
    std::string tag;
    Json org_eip;
    // Set by a move: the tables whose backups hold routes to org_ngw_id.
    Json rt_ids = nullptr;

  protected:
    std::shared_ptr<commands::Memento> move(const std::string& subnet_id, const Json& eip);
    // `reached` (when given) tells whether a NAT gateway to move to was found
    // (else no route was touched).
    bool moveRoutes(const std::string& subnet_id, const Json& eip, bool away,
                    bool* reached = nullptr);
};

// The target NAT gateway must also hold the Elastic IP `eip`; the memento
// does not record it.
class NgwTrafficCmdV2 : public NgwTrafficCmd {
  public:
    using NgwTrafficCmd::NgwTrafficCmd;
    std::string className() const override { return "NgwTrafficCmdV2"; }
    std::shared_ptr<commands::Memento> moveTraffic(const std::string& subnet_id,
                                                   const std::string& eip);
};

// ---------------------------------------------------------------------------
// Clean-up of NAT gateway routes; undone only by the snapshot taken before

class RouteTblCleanupMemento : public commands::Memento {
  public:
    RouteTblCleanupMemento(std::string vpc_id, Json ngw_ids);
    static std::shared_ptr<RouteTblCleanupMemento> fromDict(const Json& fields);
    std::string className() const override { return "RouteTblCleanupMemento"; }
    // ngw_ids first, then vpc_id.
    Json toDict() const override;
    Json restore() override { return nullptr; }

    Json ngw_ids;
    std::string vpc_id;
};

class RouteTblCleanupCmd {
  public:
    // Logs the operation banner "RouteTblCleanupCmd".
    RouteTblCleanupCmd(std::shared_ptr<aws::ServiceClient> ec2_client, std::string vpc_id,
                       Json ngw_ids);
    std::shared_ptr<commands::Memento> _saveMemento();
    // Deletes every route to the listed NAT gateways but "0.0.0.0/0". When
    // a route stays (EC2 refused its deletion), logs an ERROR line and
    // returns nullptr: the step is not done, and a later run does it again
    // (the memento undoes nothing; the snapshot taken before brings the
    // routes back).
    std::shared_ptr<commands::Memento> execute();

    std::shared_ptr<aws::ServiceClient> ec2_client;
    std::string vpc_id;
    Json ngw_ids;
};

}  // namespace gatewarden::lib::rtbl
