// Zone cloning: every availability zone of a NAT-gateway route table gets a
// route table of its own. The first zone keeps the table; every further zone
// gets a copy created in EC2 and its subnets move to the copy. Each copy is
// written down in a change record, kept as one memento on the current
// memento stack while the pass runs, so a split can be resumed and undone.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "aws/client.hpp"
#include "base/value.hpp"
#include "commands/memento.hpp"
#include "lib/rtbl_az_affinity/routetbl.hpp"

namespace gatewarden::lib::rtbl_az_affinity {

// Creates a route table in `vpcId` with the tags (populateTags) and routes of
// `rtb`, each route under its own destination and target members; a gateway
// endpoint's route by adding the table to the endpoint's route tables
// (ModifyVpcEndpoint); the propagation of each of its VGWs
// (EnableVgwRoutePropagation), which brings their routes. The new table's
// id, or None when none was made (dry run, or a failure, which is logged).
Json clone_rtbl(aws::ServiceClient& ec2_client, const std::string& vpcId, const RouteTbl& rtb);

// Points the subnet at `rtbId`: a new association when `assocId` is None, else
// the association `assocId` is moved. The resulting association id, or None
// in a dry run or after a failure (logged as an alert).
Json associate_rtbl(aws::ServiceClient& ec2_client, const Json& rtbId, const Json& assocId,
                    const std::string& subnetId);

// Removes the association; the subnet falls back to the main route table.
// A failure is logged as an alert.
void disassociate_rtbl(aws::ServiceClient& ec2_client, const Json& assocId);

// The record of one zone-clone pass: its change records and whether the pass
// met no failure.
class RouteTblAzCloneMemento : public commands::Memento {
  public:
    RouteTblAzCloneMemento(Json rtbChanges, bool completed)
        : rtbChanges(std::move(rtbChanges)), completed(completed) {}
    static std::shared_ptr<RouteTblAzCloneMemento> fromDict(const Json& fields);

    std::string className() const override { return "RouteTblAzCloneMemento"; }
    // {"rtbChanges": [...], "completed": bool}
    Json toDict() const override;
    // Undoes the recorded clones with the run's EC2 client; returns None.
    // What could not be undone is left in `unrestored`.
    Json restore() override;
    // After restore(): the records whose undo failed, as an incomplete
    // split, when there are any.
    std::shared_ptr<commands::Memento> remainder() const override;

    Json rtbChanges;
    bool completed;
    // After restore(): the records whose undo failed, with what is left of
    // each (the subnets still on the copy, the copy itself); to be kept.
    Json unrestored = Json::array();
};

// Undoes every memento of the current stack, newest first. A zone split
// whose undo failed in part goes back on the stack with what is left of it,
// marked incomplete; so does a memento whose restore raised (the error then
// reaches the caller). True when the stack ended empty.
bool restoreAllKeepingUndone();

class RouteTblAzCloneCmd {
  public:
    explicit RouteTblAzCloneCmd(std::shared_ptr<aws::ServiceClient> ec2_client)
        : ec2_client(std::move(ec2_client)) {}

    // One pass over the VPC, on the memento stack the caller selected. A pass
    // that fails on the way still leaves the records it holds on the stack.
    // A zone whose copy could not be made with every route of its table, or
    // whose subnets did not all move, makes the memento incomplete (ERROR
    // lines); a later pass moves the rest of the zone onto the recorded copy.
    void clone(const std::string& vpcId);
    std::shared_ptr<RouteTblAzCloneMemento> _saveMemento(bool completed) const;
    // Moves every subnet a clone received back, takes the clone out of its
    // gateway endpoints and deletes it, record by record in the order they
    // were made. Returns the records whose undo failed, each holding what is
    // left to undo (an id that no longer exists counts as undone).
    Json restore(const Json& rtbChanges);

    std::shared_ptr<aws::ServiceClient> ec2_client;
    // Change records: {"rtbId", "cloneRtbId", "associations": [{"assocId",
    // "subnetId", "explicit"}, ...], "vpcEndpointIds": [...] (when the copy
    // joined gateway endpoints), "az" (once the copy carries every route)}.
    // Each is stored before EC2 is asked for what it records: a copy
    // still to be made holds "pendingCopy" (the CreateRouteTable request,
    // with its client token) in place of "cloneRtbId", and a move still to
    // be made has "assocId" None. The next pass or revert asks EC2 what
    // became of them.
    Json rtbChanges = Json::array();

  private:
    // Stores the records on the stack as this pass's memento: in place of
    // the one it resumes or wrote already, else as a new top entry.
    void record(bool completed);
    // Discovers, groups and splits; false when a zone's split failed.
    bool splitZones(const std::string& vpcId);
    // Gives the zone of `rtb` its copy (made from `_rtbc`, or the one an
    // earlier pass recorded) and moves the subnets; false when the zone is
    // not fully split.
    bool moveZone(const std::string& vpcId, const RouteTbl& rtb, const RouteTbl& _rtbc,
                  const std::string& az, const std::vector<std::string>& subnetIds);

    // The stack position of this pass's memento, once it has one.
    std::optional<std::size_t> entry_;
};

}  // namespace gatewarden::lib::rtbl_az_affinity
