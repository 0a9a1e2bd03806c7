/*
 * Holds the run's shared settings as static data, with lookups over the command ids and guarded
 * access to the AWS client manager. The changeable values start as reset() leaves them, so a new
 * one needs its starting value both at its definition and in reset().
 */
#include "core/Globals.hpp"

#include <algorithm>

#include "base/errors.hpp"
#include "base/pytext.hpp"

namespace gatewarden::core {

// The fixed values of the run. HS_LIMIT and the default size table are ours
// to choose; README.md ("Run-wide defaults") explains them.
const int Globals::HS_LIMIT = 4;

const std::string Globals::VIRTUAL_NGW = "nat-virtual-";

const std::vector<std::string> Globals::ModeIds = {
    "delete_ngws_release_eips",
    "replace_ngw_with_new_eip",
    "replace_ngw_retain_eip_no_tmp_ngw",
    "replace_ngw_with_new_eip_and_test",
    "keep_one_ngw_per_az",
    "prepare_ngw_az_affinity",
    "replace_ngw_with_az_affinity",
    "gw_sizing_table",
};

const std::vector<std::string> Globals::VPC_MIGRATION_ModeIds = {
    "delete_ngws_release_eips_multiple_account",
};

// Instance sizes with the sustained (baseline) network bandwidth AWS
// publishes for them, in bits per second, ascending.
const std::vector<SizingEntry> Globals::DEFAULT_GW_SIZING_TABLE = {
    {"t3.medium", 256e6}, {"c5.large", 750e6},   {"c5.xlarge", 1.25e9}, {"c5.2xlarge", 2.5e9},
    {"c5n.xlarge", 5e9},  {"c5n.2xlarge", 10e9}, {"c5n.4xlarge", 15e9}, {"c5n.9xlarge", 50e9},
};

// A row with second 5e8 and shown "500000000" gives "500000000"; with shown empty the text is made
// from the double instead.
std::string SizingEntry::throughputText() const {
    return shown.empty() ? float_repr(second) : shown;
}

bool Globals::dry_run = false;
std::int64_t Globals::cmdcnt = -1;
// Must stay below DEFAULT_GW_SIZING_TABLE: statics of one source file are initialised in the order
// of their definitions, so placed above it this would copy a table not yet built.
std::vector<SizingEntry> Globals::GW_SIZING_TABLE = Globals::DEFAULT_GW_SIZING_TABLE;
std::string Globals::CID;
std::string Globals::controller_ip;
std::shared_ptr<lib::aws_auth::AwsClientManager> Globals::aws_client_manager;

namespace {
// Built on the first call, so it can be used whatever the order in which statics are initialised.
std::map<std::string, std::string>& endPointTypes() {
    static std::map<std::string, std::string> types;
    return types;
}
}  // namespace

bool Globals::isModeId(const std::string& id) {
    return std::find(ModeIds.begin(), ModeIds.end(), id) != ModeIds.end();
}

bool Globals::isVpcMigrationModeId(const std::string& id) {
    return std::find(VPC_MIGRATION_ModeIds.begin(), VPC_MIGRATION_ModeIds.end(), id) !=
           VPC_MIGRATION_ModeIds.end();
}

std::string Globals::idsText(const std::vector<std::string>& ids) {
    return py_list_of_texts(ids);
}

// The reference is borrowed from the shared pointer: it stays valid only while some owner keeps
// the manager alive.
lib::aws_auth::AwsClientManager& Globals::awsClientManager() {
    if (!aws_client_manager) {
        throw Error("no AWS client manager is published: the workflow has not set one up");
    }
    return *aws_client_manager;
}

// Replaces the whole map; entries of an earlier discovery are not merged in.
void Globals::setEndPointTypeMap(std::map<std::string, std::string> map) {
    endPointTypes() = std::move(map);
}

const std::map<std::string, std::string>& Globals::endPointTypeMap() {
    return endPointTypes();
}

// Also gives up this struct's share of the client manager, so a reference taken from
// awsClientManager() before must not be used after.
void Globals::reset() {
    dry_run = false;
    cmdcnt = -1;
    GW_SIZING_TABLE = DEFAULT_GW_SIZING_TABLE;
    CID.clear();
    controller_ip.clear();
    aws_client_manager.reset();
    endPointTypes().clear();
}

}  // namespace gatewarden::core
