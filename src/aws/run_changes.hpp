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
// Counts one changing request.
void note_change();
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
// Drops what is kept for `client` (it is going away).
void forget_reads(const ServiceClient* client) noexcept;

}  // namespace gatewarden::aws
