// Translation of a multi-account (VPC migration) configuration into the run
// configuration of one of its VPCs, for the command "delete_ngws_release_eips".
//
// The produced mapping is new throughout: nothing of the source becomes part
// of it and the source is not changed. Each value is read when its key is
// built, in the order of the run configuration, so the first missing key is
// the one reported (KeyError naming it; IndexError for a position past the end
// of its list; TypeError for a section of the wrong kind). The values the
// VPC's backup folder is made of are checked as a run configuration's are
// (core/validation.hpp), with the names this file gives them.
#pragma once

#include <cstdint>

#include "base/value.hpp"

namespace gatewarden::core {

// The VPC at the given positions of `account_info`, `regions` and `vpcs`.
class ConfigShaperMultipleVpcMigration {
  public:
    // Error "Invalid config <id>, expecting [...]!" when `id` is no
    // VPC-migration command id.
    ConfigShaperMultipleVpcMigration(const Json& config, std::int64_t aindex, std::int64_t rindex,
                                     std::int64_t vindex);

    // The object's own mapping, not a copy: a change made through it is seen
    // by every later call. A temporary object hands its mapping over instead.
    Json& getConfig() & { return config_; }
    Json getConfig() && { return std::move(config_); }

  private:
    Json config_;
};

// The first VPC entry of the file, in the order of accounts, regions and
// VPCs: an account or region without VPCs is passed over. A file that lists
// no VPC at all yields `log_output_path` alone, which is all the entry point
// reads of it. The account and VPC ids of every entry of the file are
// checked too, before the run works on any of them.
class ConfigShaperVpcMigration {
  public:
    explicit ConfigShaperVpcMigration(const Json& config);

    Json& getConfig() & { return config_; }
    Json getConfig() && { return std::move(config_); }

  private:
    Json config_;
};

}  // namespace gatewarden::core
