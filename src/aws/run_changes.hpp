// What this run has changed, counted, and the reads that stay true while it
// changes nothing more. A request that can change something (an AWS call
// that is no Describe*/Get*/List*, any controller request) moves the count
// before it is sent; a read kept for reuse is good only while the count is
// the one it was taken at. Changes made by others are not seen here: only
// reads that would be taken again within the same run use this, never a
// read that guards a deletion, a state poll or a check after a restore.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "aws/client.hpp"

namespace gatewarden::aws {

// The number of changing requests this run has sent so far.
std::uint64_t run_changes();
// Counts one changing request, which is about to be sent; once changes are
// stopped (below), ends the process instead (SystemExit 1), after an ERROR
// line saying why.
void note_change();
// Stops the run before its next change to AWS or the controller: a backup
// the run wrote has no copy in S3, and a change made now could not be
// resumed from any other host. `why` names the backup. Reads, and the S3
// requests of the backup folder's mirror, go on.
void stop_changes(const std::string& why);
// Whether stop_changes was called; cleared for tests only.
bool changes_stopped();
void resume_changes_for_tests();
// Counts the call when `operation` (API name or snake case) is no read.
void note_call(const std::string& operation);
// Describe*/Get*/List*, in either spelling.
bool is_read_operation(const std::string& operation);

// The reply of the read `operation` with `params` on `client`: the one kept
// from the same request when this run has changed nothing since, else a new
// request whose reply is kept. A failed request keeps nothing; an operation
// that is no read is always sent and never kept.
std::shared_ptr<const Json> reusable_read(ServiceClient& client, const std::string& operation,
                                          const Json& params);
// The same for a listing read with its list `member` packed
// (ServiceClient::call_packed); kept apart from reusable_read's replies.
std::shared_ptr<const PackedListing> reusable_listing(ServiceClient& client,
                                                      const std::string& operation,
                                                      const Json& params,
                                                      const std::string& member);
// Drops what is kept for `client` (it is going away).
void forget_reads(const ServiceClient* client) noexcept;

// The EC2 client of a workflow that repeats the same listings step after
// step: the VPC's subnets listed by VPC (and subnets named by id that such a
// listing holds), and its available NAT gateways listed by VPC, state and
// subnet, are served as reusable_read serves them. Every other request and
// every waiter go to the wrapped client, so that the reads that guard a
// deletion, the polls of NAT gateway states and the checks after a restore
// always reach EC2; route table listings are left to their callers, which
// decide when a listing they hold may serve. Only for a workflow that polls
// no state through these listings.
//
// Given `listed_vpc`, subnets asked by id before any listing is kept are
// taken from that VPC's listing, listed for them: for a run that changes
// nothing (a dry run) and lists the VPC's subnets later anyway, so that one
// listing answers both. Ids the listing lacks are still asked of EC2.
class ListingReuseClient : public ServiceClient {
  public:
    explicit ListingReuseClient(std::shared_ptr<ServiceClient> wrapped,
                                std::string listed_vpc = "");

    Json call(const std::string& operation, const Json& params = Json::object()) override;
    PackedListing call_packed(const std::string& operation, const Json& params,
                              const std::string& member) override;
    std::unique_ptr<Waiter> get_waiter(const std::string& name) override;
    std::string region() const override;

    ServiceClient& wrapped() const { return *wrapped_; }
    // Whether the request is one of the listings served.
    static bool isListing(const std::string& operation, const Json& params);

  private:
    std::shared_ptr<ServiceClient> wrapped_;
    std::string listed_vpc_;
};

}  // namespace gatewarden::aws
