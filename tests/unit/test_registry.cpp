// Every memento class and every workflow the program defines, against the
// registries that the program fills at load time.
//
// One table each. `landed` says that the module defining the name is part of
// the program: such a name must be registered. A registered name is checked
// whether or not its row says so yet, so a class is tested from the day it
// lands; set `landed` then, so that losing it later fails.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/errors.hpp"
#include "commands/base_flow_handler.hpp"
#include "commands/history.hpp"
#include "commands/memento.hpp"
#include "core/Globals.hpp"

namespace gatewarden::commands {
namespace {

// The two Json fields work together: the sample is rebuilt whole, then once more for each of its
// fields with that field left out, and defaults decides whether the gap must be filled or refused.
struct MementoClass {
    const char* name;
    bool landed;
    Json sample;    // the fields of a stored entry, in the order toDict() gives them
    Json defaults;  // the fields an entry may lack, with the value they then take
};

// Mixes texts, a fraction and a null, so a class that drops or converts nested values changes the
// dumped text and fails.
const Json kNgwEntry = {
    {"ngw_id", "nat-0a1"}, {"subnet_id", "subnet-1"}, {"subnet_cidr", "10.0.1.0/24"},
    {"eip", "3.3.3.1"},    {"size", "t3.small"},      {"initial_size", "t3.small"},
    {"bps", 1250.5},       {"az", "us-east-1a"},      {"target_spoke", nullptr}};
const Json kSpokeInfo = {{"gw_name", "spoke-1"},
                         {"gw_private_ip", "10.0.1.10"},
                         {"gw_public_ip", "3.3.3.1"},
                         {"gw_subnet_id", "subnet-1"},
                         {"gw_subnet_cidr", "10.0.1.0/24"}};
const char* const kBackupDir = "/var/backups/ngw/111122223333/vpc-1";

// Built on the first call and kept for the whole run, so the tests loop over one table by
// reference.
const std::vector<MementoClass>& mementoClasses() {
    // Where a version has a default, the sample holds "v2" and the default is "v1": a stored
    // version that was ignored would show in the round trip, and a missing one is told apart from
    // a stored one. An empty defaults object makes all fields of the row required. Json::array
    // around a single entry keeps it a list of one, which plain braces do not reliably do.
    static const std::vector<MementoClass> classes = {
        {"StateSaverMemento", true, {{"state", Json::array({kNgwEntry})}}, Json::object()},
        {"NgwDeleteMemento",
         true,
         {{"ngw_id", "nat-0a1"}, {"vpc_id", "vpc-1"}, {"backupdir", kBackupDir}, {"version", "v2"}},
         {{"version", "v1"}}},
        {"NgwDeleteV2Memento",
         true,
         {{"ngw_id", "nat-0a1"},
          {"vpc_id", "vpc-1"},
          {"backupdir", kBackupDir},
          {"version", "v2"},
          {"subnet_id", "subnet-1"},
          {"az", "us-east-1a"}},
         {{"version", "v1"}}},
        {"SnapshotRTMemento",
         true,
         {{"backupdir", kBackupDir},
          {"vpc_id", "vpc-1"},
          {"ngw_infos", Json::array({kNgwEntry})},
          {"s3_bucket", "backups"},
          {"tag", "s1"},
          {"version", "v2"}},
         {{"version", "v1"}}},
        {"SnapshotRTOnlyMemento",
         true,
         {{"backupdir", kBackupDir},
          {"vpc_id", "vpc-1"},
          {"ngw_infos", Json::array({kNgwEntry})},
          {"s3_bucket", "backups"},
          {"tag", "us-east-1a"},
          {"version", "v2"}},
         {{"version", "v1"}}},
        {"SnapshotRTMementoV2",
         true,
         {{"backupdir", kBackupDir},
          {"vpc_id", "vpc-1"},
          {"ngw_infos", Json::array({kNgwEntry})},
          {"s3_bucket", "backups"},
          {"tag", "s2"}},
         Json::object()},
        {"NgwTrafficMemento",
         true,
         {{"ngw_id", "nat-0a1"},
          {"subnet_id", "subnet-1"},
          {"vpc_id", "vpc-1"},
          {"backupdir", kBackupDir},
          {"tag", "s1"}},
         Json::object()},
        {"RouteTblCleanupMemento",
         true,
         {{"ngw_ids", {"nat-0a1", "nat-0b2"}}, {"vpc_id", "vpc-1"}},
         Json::object()},
        {"HsSpokeCreateMemento", true, {{"spoke_info", kSpokeInfo}}, Json::object()},
        {"HsSpokeCreateRequestMemento",
         true,
         {{"spoke_gw_name", "spoke-1"},
          {"subnet_cidr", "10.0.1.0/24"},
          {"eip", "3.3.3.1"},
          {"vpc_id", "vpc-1"},
          {"primary", false}},
         Json::object()},
        {"SnatEnableMemento", true, {{"spoke_gw_name", "spoke-1"}}, Json::object()},
        {"ResizeSpokeGatewayMemento",
         true,
         {{"spoke_gw_name", "spoke-1"}, {"from_gw_size", "t3.small"}, {"to_gw_size", "c5.large"}},
         Json::object()},
        {"TestBaselineMemento",
         true,
         {{"input_test_config", "test.config"},
          {"output_test_config", "config.json"},
          {"gateways", Json::array({{{"ngw_id", "nat-0a1"},
                                     {"gw_name", "nat-0a1"},
                                     {"gw_public_ip", "3.3.3.1"},
                                     {"gw_private_ip", "10.0.1.5"},
                                     {"gw_subnet_id", "subnet-1"}}})}},
         Json::object()},
        {"RouteTblAzCloneMemento",
         true,
         {{"rtbChanges", Json::array({{{"rtbId", "rtb-1"},
                                       {"cloneRtbId", "rtb-2"},
                                       {"associations", Json::array({{{"assocId", "rtbassoc-1"},
                                                                      {"subnetId", "subnet-1"},
                                                                      {"explicit", true}}})}}})},
          {"completed", true}},
         Json::object()},
    };
    return classes;
}

struct Workflow {
    // Serves as the key in the handler map, as the last part of the module path and as a mode id,
    // so the three must agree.
    const char* command_id;
    bool landed;
};

const std::vector<Workflow>& workflows() {
    static const std::vector<Workflow> all = {
        {"delete_ngws_release_eips", true},
        {"replace_ngw_with_new_eip", true},
        {"replace_ngw_retain_eip_no_tmp_ngw", true},
        {"replace_ngw_with_new_eip_and_test", true},
        {"delete_ngws_release_eips_multiple_account", true},
        {"keep_one_ngw_per_az", true},
        {"prepare_ngw_az_affinity", true},
        {"replace_ngw_with_az_affinity", true},
    };
    return all;
}

// A lookup by name alone; nothing is built, so it can guard the tests that go on to rebuild the
// row.
bool registered(const MementoClass& row) {
    return Memento::class_map().contains(row.name);
}

TEST(Registry, EveryLandedMementoClassIsRegistered) {
    for (const auto& row : mementoClasses()) {
        if (row.landed) {
            EXPECT_TRUE(registered(row)) << row.name;
        }
    }
    // The name Memento itself is no stored kind and must not become a key of the map.
    EXPECT_FALSE(Memento::class_map().contains("Memento"));
}

// Checks two things for each row: the full sample comes back unchanged, and each field missing on
// its own is either filled with its default or reported by name.
TEST(Registry, EveryRegisteredMementoClassRoundTrips) {
    for (const auto& row : mementoClasses()) {
        if (!registered(row)) {
            // A missing class is not a failure here; the test above reports it when its row has
            // landed.
            continue;
        }
        SCOPED_TRACE(row.name);
        const auto memento = Memento::rebuild(row.name, row.sample);
        // Fatal, unlike the other checks, because the next lines dereference the pointer.
        ASSERT_NE(memento, nullptr);
        // The name an object reports must be the one it was registered under, or an entry saved
        // with it could not be matched to its class again.
        EXPECT_EQ(memento->className(), row.name);
        // dump() compares the key order too.
        EXPECT_EQ(memento->toDict().dump(), row.sample.dump());

        for (const auto& [field, value] : row.sample.items()) {
            // A fresh copy for each field, so exactly one is missing at a time. For
            // NgwDeleteMemento, leaving out "version" must give "v1", while leaving out "vpc_id"
            // must throw a KeyError whose key is "vpc_id".
            Json lacking = row.sample;
            lacking.erase(field);
            if (has_key(row.defaults, field)) {
                // Looks at the filled field alone; key order was settled by the dump of the full
                // sample.
                EXPECT_EQ(Memento::rebuild(row.name, lacking)->toDict().at(field),
                          at(row.defaults, field));
                continue;
            }
            try {
                Memento::rebuild(row.name, lacking);
                // Reached only when rebuild returns normally. The failure is not fatal, so the
                // remaining fields are still tried.
                ADD_FAILURE() << "rebuilt without the required field " << field;
            } catch (const KeyError& error) {
                // The key is compared so that an error about some other field does not pass for
                // the expected one.
                EXPECT_EQ(error.key(), field);
            }
        }
    }
}

TEST(Registry, EveryRegisteredMementoClassSurvivesTheMementoStack) {
    // The dry run's in-memory stack: the same entry form, no file.
    core::Globals::dry_run = true;
    // Comes after dry_run is set, since the test counts on the in-memory stack; the path is not
    // meant to exist.
    MementoHistory::init("/nonexistent/registry-test");
    for (const auto& row : mementoClasses()) {
        if (!registered(row)) {
            continue;
        }
        SCOPED_TRACE(row.name);
        // Each row goes through the full cycle of append, read, pop and empty before the next is
        // added, so the entry read back is the row's own.
        MementoHistory::append(*Memento::rebuild(row.name, row.sample), true);
        auto entries = MementoHistory::get_memento();
        // Reading must leave the entry in place, because the pop below expects to get the same
        // one.
        const auto entry = entries.next();
        ASSERT_TRUE(entry.has_value());
        // An entry has two parts, the class name and the fields from toDict(), which are just what
        // rebuild needs.
        EXPECT_EQ(entry->at("class"), row.name);
        EXPECT_EQ(entry->at("attributes").dump(), row.sample.dump());
        const auto popped = MementoHistory::pop();
        EXPECT_EQ(popped->className(), row.name);
        EXPECT_EQ(popped->toDict().dump(), row.sample.dump());
        // An entry left behind would be mixed up with the next row's, so the stack is checked
        // after each pop.
        EXPECT_TRUE(MementoHistory::isEmpty());
    }
    // The history and the globals are shared by the whole process; without these resets later
    // tests would still run as a dry run.
    resetHistoriesForTests();
    core::Globals::reset();
}

TEST(Registry, EveryLandedWorkflowIsRegisteredUnderItsModule) {
    for (const auto& workflow : workflows()) {
        const auto found = BaseFlowHandler::map().find(workflow.command_id);
        // A missing handler is accepted only for a row that has not landed. The continue is needed
        // as well, since found then points at no element.
        if (found == BaseFlowHandler::map().end()) {
            EXPECT_FALSE(workflow.landed) << workflow.command_id << " is not registered";
            continue;
        }
        SCOPED_TRACE(workflow.command_id);
        // For keep_one_ngw_per_az this expects "gatewarden.commands.keep_one_ngw_per_az".
        EXPECT_EQ(found->second->modulePath(),
                  std::string("gatewarden.commands.") + workflow.command_id);
        // The same for all workflows, so it is the module path that tells them apart.
        EXPECT_EQ(found->second->qualifiedName(), "Manager");
        // Being known to either of the two mode lists is enough.
        EXPECT_TRUE(core::Globals::isModeId(workflow.command_id) ||
                    core::Globals::isVpcMigrationModeId(workflow.command_id));
    }
}

}  // namespace
}  // namespace gatewarden::commands
