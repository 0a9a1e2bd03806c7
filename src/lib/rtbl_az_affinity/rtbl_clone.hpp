// Zone cloning: every availability zone of a NAT-gateway route table gets a
// route table of its own. The first zone keeps the table; every further zone
// gets a copy created in EC2 and its subnets move to the copy. Each copy is
// written down in a change record, and each pass ends by pushing one memento
// on the current memento stack, so a split can be resumed and undone.
#pragma once

#include <memory>
#include <string>

#include "aws/client.hpp"
#include "base/value.hpp"
#include "commands/memento.hpp"
#include "lib/rtbl_az_affinity/routetbl.hpp"

namespace gatewarden::lib::rtbl_az_affinity {

// Creates a route table in `vpcId` with the tags (populateTags) and routes of
// `rtb`. The new table's id, or None when none was made (dry run, or a
// failure, which is logged).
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
    Json restore() override;

    Json rtbChanges;
    bool completed;
};

class RouteTblAzCloneCmd {
  public:
    explicit RouteTblAzCloneCmd(std::shared_ptr<aws::ServiceClient> ec2_client)
        : ec2_client(std::move(ec2_client)) {}

    // One pass over the VPC, on the memento stack the caller selected. A pass
    // that fails on the way still leaves the records it holds on the stack.
    void clone(const std::string& vpcId);
    std::shared_ptr<RouteTblAzCloneMemento> _saveMemento(bool completed) const;
    // Moves every subnet a clone received back and deletes the clone, record
    // by record in the order they were made.
    void restore(const Json& rtbChanges);

    std::shared_ptr<aws::ServiceClient> ec2_client;
    // Change records: {"rtbId", "cloneRtbId", "associations": [{"assocId",
    // "subnetId", "explicit"}, ...]}.
    Json rtbChanges = Json::array();

  private:
    // Discovers, groups and splits; false when a zone's split failed.
    bool splitZones(const std::string& vpcId);
};

}  // namespace gatewarden::lib::rtbl_az_affinity
