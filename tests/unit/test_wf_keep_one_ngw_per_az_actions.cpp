// The actions of the zone-merge workflow as the entry point calls them: the
// controller login and account check before the folder is fetched, the merge
// between download and upload, the revert of every merge step, and the
// clean-up that deletes the NAT gateways.
#include "test_wf_keep_one_ngw_per_az_fixture.hpp"

#include "lib/state_saver.hpp"

namespace gatewarden::commands::keep_one_ngw_per_az {
namespace {

using core::Globals;

// Gives the seven log lines of one framed title. The text stands at index 3, so a caller that
// wants the title and what follows it skips the first three.
Texts banner(const std::string& text) {
    const std::string rule(45, '-');
    return {"", rule, "", text, "", rule, ""};
}

// Runs the workflow's actions in sequence against the fake EC2, S3 and controller. As the per-VPC
// log grows over the actions of a test, the helpers here cut out one action's part and filter it
// by prefix.
class ActionTest : public KeepOneTest {
  protected:
    // The per-VPC log lines of one action: from its banner to the next one.
    Texts actionLog(const std::string& name) const {
        // The cut starts at the title line, so the three frame lines above the title are not in
        // it, while the three that open the next action's banner are. Two runs of the same action
        // both end up in the result.
        const Texts all = vpcLog();
        const std::string title = std::string(kModulePath) + ".Manager." + name;
        Texts out;
        bool inside = false;
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (all[i].find(std::string(kModulePath) + ".Manager.") == 0) {
                // Only a Manager title line can switch the state: the wanted title turns it on,
                // the title of another action turns it off, and the lines between keep it as it
                // is.
                inside = all[i] == title;
            }
            if (inside) {
                out.push_back(all[i]);
            }
        }
        return out;
    }
    // A merge of `zones`, the migration's take-over of the routes, the
    // clean-up, then the revert: refused, and nothing changed in EC2, the
    // merged list or the bucket.
    void refusedAfterCleanup(const Texts& zones) {
        seed(zones);
        ASSERT_EQ(action(&Manager::execute), 0) << traced;
        // The routes leave the NAT gateways before the clean-up deletes them, which is the order
        // the real workflows run in.
        ec2->pointNatRoutesAt("eni-spoke");
        ASSERT_EQ(action(&Manager::cleanup), 0) << traced;
        ASSERT_TRUE(ec2->natGatewaysIn("available").empty());
        const Json merged = recorded(folder);
        ASSERT_FALSE(merged.empty());
        std::map<std::string, std::string> before = stored();
        // The log is left out of the comparison because the refused revert writes its own error
        // lines to it. The other stored objects must match by name and content.
        before.erase("gatewarden.log");
        // Counted after the clean-up, so its deletions are already in the number and any rise
        // comes from the revert.
        const std::size_t changed = changes();

        ASSERT_EQ(action(&Manager::revert), 1) << traced;
        // Both lines are expected, in this order: the notice that the clean-up was done, then the
        // reason that nothing can take the routes back. The filter drops the banner and other
        // lines.
        EXPECT_EQ(only(actionLog("revert"), {"**Error** "}),
                  (Texts{"**Error** cleanup has been done, rollback is not allowed!",
                         "**Error** none of the NAT gateways of " + merge +
                             "/history.json stands to take its routes back; nothing is reverted"}));
        EXPECT_EQ(changes(), changed);
        EXPECT_EQ(recorded(folder), merged);
        std::map<std::string, std::string> now = stored();
        now.erase("gatewarden.log");
        EXPECT_EQ(now, before);
    }
    // Keeps the lines that start with one of the prefixes, in log order and with repeats. The
    // break stops a line that matches two prefixes from being added twice.
    static Texts only(const Texts& lines, const Texts& prefixes) {
        Texts out;
        for (const auto& line : lines) {
            for (const auto& prefix : prefixes) {
                if (line.starts_with(prefix)) {
                    out.push_back(line);
                    break;
                }
            }
        }
        return out;
    }
};

TEST_F(ActionTest, ExecuteLogsInAndRegistersBeforeItFetchesAndMergesAndStoresTheFolder) {
    seed({"a", "a", "b"});
    // Starts at 99 so that a registration handler that never ran fails the check for 0 below
    // instead of passing it by default.
    std::size_t s3_calls_at_registration = 99;
    // The count is taken inside the handler, at the moment of registration. Looking at the S3
    // journal after the run could not tell whether a fetch came before or after it.
    controller->on("setup_account_profile", [&](const testing::Received&) {
        s3_calls_at_registration = s3->calls().size();
        return testing::ok("created");
    });

    ASSERT_EQ(action(&Manager::execute), 0) << traced;

    // The order matters here as well as the set: the token comes before the login, and the account
    // is looked up in the list before its profile is created.
    EXPECT_EQ(controller->actions(), (Texts{"get_api_token", "login", "get_ctrl_aws_acct_num",
                                            "list_accounts", "setup_account_profile"}));
    const auto login = controller->of("login").front();
    EXPECT_EQ(login.field("username"), "admin");
    EXPECT_EQ(login.field("password"), kPassword);
    EXPECT_EQ(s3_calls_at_registration, 0u);
    EXPECT_EQ(Globals::CID, "cid-1");
    EXPECT_EQ(Globals::controller_ip, "ctl.example:8443");
    ASSERT_NE(Globals::aws_client_manager, nullptr);
    EXPECT_EQ(Globals::aws_client_manager->getEc2Client(), ec2);

    EXPECT_EQ(target(1), ngws[0]);
    // Three NAT gateways in two zones leave two in the merged list, the first of zone a and the
    // one of zone b.
    EXPECT_EQ(recorded(folder).size(), 2u);
    const Texts log_lines = vpcLog();
    ASSERT_GE(log_lines.size(), 7u);
    EXPECT_EQ(Texts(log_lines.begin(), log_lines.begin() + 7),
              banner("gatewarden.commands.keep_one_ngw_per_az.Manager.execute"));

    // The bucket holds the folder as it stands, the per-VPC log included.
    const auto bucket = stored();
    for (const std::string& name :
         Texts{"history.json", "pre_merge/history.json", "pre_merge/memento.json", "gatewarden.log",
               "pre_merge/rt/" + backupOf(2), "pre_merge/rt/us-east-1a/" + backupOf(1)}) {
        ASSERT_TRUE(bucket.contains(name)) << name;
        // Comparing the whole body also covers the log: a line written to the local file after the
        // upload would make the two differ.
        EXPECT_EQ(bucket.at(name), files::read_file(folder + "/" + name)) << name;
    }
    EXPECT_EQ(core::RunExitStatus().getStatus(), 0);
}

TEST_F(ActionTest, ARefusedLoginEndsTheRunBeforeTheBucketIsRead) {
    struct Case {
        const char* password;  // nullptr: the variable is not set
        const char* sent;
    };
    // An unset variable and a wrong value take the same path: the login request is still sent,
    // without a password field in the first case, and the controller's refusal ends the run with
    // status 1.
    for (const Case c : {Case{nullptr, "<absent>"}, Case{"wrong", "wrong"}}) {
        SCOPED_TRACE(c.sent);
        // Empties the journal between the cases, so that the login read with front() below is the
        // one of this case.
        controller->clear();
        if (c.password == nullptr) {
            ::unsetenv(kPasswordEnv);
        } else {
            ::setenv(kPasswordEnv, c.password, 1);
        }
        seed({"a", "b"});

        EXPECT_EQ(action(&Manager::execute), 1);
        EXPECT_EQ(controller->actions(), (Texts{"get_api_token", "login"}));
        EXPECT_EQ(controller->of("login").front().field("password"), c.sent);
        const Texts log_lines = vpcLog();
        ASSERT_FALSE(log_lines.empty());
        EXPECT_EQ(log_lines.back(), "  Check your Controller password");
        // The journals hold reads too, so empty ones show that the run stopped before it even
        // looked at the bucket or the network.
        EXPECT_TRUE(s3->calls().empty());
        EXPECT_TRUE(ec2->calls().empty());
        EXPECT_TRUE(Globals::CID.empty());
    }
}

TEST_F(ActionTest, RevertUndoesTheZoneMergedLastFirstAndTheNextExecuteMergesAgain) {
    seed({"a", "a", "a", "b", "b"});
    ASSERT_EQ(action(&Manager::execute), 0) << traced;
    // Zone a has entries 0 to 2 and zone b entries 3 and 4. That makes a snapshot and two moves
    // for a, then a snapshot and one move for b: five steps.
    ASSERT_EQ(stack().size(), 5u);
    ec2->clearJournal();
    controller->clear();
    // Clears what the first run left in the globals, so that the empty CID checked below shows
    // that the revert did not log in. The sizing table is given after the reset, for the second
    // execute further down.
    Globals::reset();
    Globals::GW_SIZING_TABLE = {{"small", 100.0}};

    ASSERT_EQ(action(&Manager::revert), 0) << traced;

    for (std::size_t i = 0; i < tables.size(); ++i) {
        EXPECT_EQ(target(i), ngws[i]) << i;
    }
    Texts moved_back;
    for (const auto& call : ec2->calls("ReplaceRoute")) {
        moved_back.push_back(call.params.at("RouteTableId").get<std::string>());
    }
    // The moves were made for entries 1, 2 and 4, so undoing the last first gives 4, 2, 1. Tables
    // 0 and 3 already pointed at the kept NAT gateways and get no call.
    EXPECT_EQ(moved_back, (Texts{tables[4], tables[2], tables[1]}));
    // A zone's snapshot was stored before its moves, so it is undone after them: its backup folder
    // is deleted only once the routes of that zone are back.
    EXPECT_EQ(only(actionLog("revert"), {"NgwTrafficCmd", "SnapshotRTOnlyCmd", "- Delete "}),
              (Texts{"NgwTrafficCmd", "SnapshotRTOnlyCmd", "- Delete " + merge + "/rt/us-east-1b",
                     "NgwTrafficCmd", "NgwTrafficCmd", "SnapshotRTOnlyCmd",
                     "- Delete " + merge + "/rt/us-east-1a"}));
    EXPECT_TRUE(controller->journal().empty());
    EXPECT_TRUE(Globals::CID.empty());

    // The merge's steps and merged list are gone; what it found stays.
    EXPECT_EQ(stack(), Texts{});
    // The merged list is dropped while the first phase's list keeps its five entries and five
    // table backups. The execute below starts from those.
    EXPECT_EQ(recorded(folder), Json::array());
    EXPECT_EQ(recorded(merge).size(), 5u);
    EXPECT_EQ(filesIn(merge + "/rt").size(), 5u);
    EXPECT_FALSE(stdfs::exists(merge + "/rt/us-east-1a"));
    // The deletion must reach the bucket as well, or the next fetch could bring the zone snapshots
    // back.
    for (const auto& [name, body] : stored()) {
        EXPECT_FALSE(name.starts_with("pre_merge/rt/us-east-1")) << name;
    }
    EXPECT_EQ(stored().at("history.json"), files::read_file(folder + "/history.json"));

    // With the steps gone from the stack, the moves are made again rather than skipped, and the
    // same five steps are stored.
    ASSERT_EQ(action(&Manager::execute), 0) << traced;
    EXPECT_EQ(stack().size(), 5u);
    EXPECT_EQ(recorded(folder).size(), 2u);
    EXPECT_EQ(target(2), ngws[0]);
    EXPECT_EQ(target(4), ngws[3]);
}

// Two NAT gateways of one subnet: the revert moves the second's routes back
// to it, told from the first by its Elastic IP, not to the first of the
// subnet.
TEST_F(ActionTest, TheRevertMovesTheRoutesBackToTheirOwnNatGatewayOfASharedSubnet) {
    seed({"a", "b"});
    // The third NAT gateway shares subnet 0 but has its own address, so entries 0 and 2 form zone
    // a although entry 1 of zone b stands between them.
    subnets.push_back(subnets[0]);
    eips.push_back("3.3.3.20");
    ngws.push_back(ec2->addNatGateway(subnets[0], ec2->addAddress(eips.back())));
    tables.push_back(ec2->addRouteTable(kVpc));
    ec2->addRoute(tables.back(), "0.0.0.0/0", ngws.back());
    ec2->addRoute(tables.back(), "10.201.0.0/16", ngws.back());
    ASSERT_EQ(action(&Manager::execute), 0) << traced;
    ASSERT_EQ(target(2), ngws[0]);
    resetProcess();

    ASSERT_EQ(action(&Manager::revert), 0) << traced;
    EXPECT_EQ(stack(), Texts{});
    EXPECT_EQ(target(2), ngws[2]);
    // The table has two routes through the merged NAT gateway, and both have to return to it, not
    // just the default route.
    EXPECT_EQ(ec2->routeTarget(tables[2], "10.201.0.0/16"), ngws[2]);
    EXPECT_EQ(target(0), ngws[0]);
    EXPECT_EQ(target(1), ngws[1]);
}

TEST_F(ActionTest, ARevertWithNothingToUndoStillStoresTheFolder) {
    seed({"a", "a", "b"});

    ASSERT_EQ(action(&Manager::revert), 0) << traced;
    EXPECT_EQ(changes(), 0u);
    EXPECT_TRUE(controller->journal().empty());
    EXPECT_EQ(recorded(folder), Json::array());
    // The banner alone: nothing was restored.
    const Texts title = banner("gatewarden.commands.keep_one_ngw_per_az.Manager.revert");
    // The first three banner lines are skipped because actionLog starts at the title.
    EXPECT_EQ(actionLog("revert"), Texts(title.begin() + 3, title.end()));
    EXPECT_TRUE(stored().contains("gatewarden.log"));
    EXPECT_EQ(core::RunExitStatus().getStatus(), 0);

    // A second revert after a merge pops the merged list once only.
    ASSERT_EQ(action(&Manager::execute), 0) << traced;
    ASSERT_EQ(action(&Manager::revert), 0) << traced;
    // This revert finds neither steps nor a merged list. The first phase's list must still have
    // its three entries afterwards, so a further pop may not reach it.
    ASSERT_EQ(action(&Manager::revert), 0) << traced;
    EXPECT_EQ(stack(), Texts{});
    EXPECT_EQ(recorded(merge).size(), 3u);
}

// No NAT gateway of the recorded list is left to take the routes back:
// nothing is restored, and every record stays for a revert once one serves
// the zone again (with nothing merged, the merged list too).
TEST_F(ActionTest, ARevertAfterTheCleanUpIsRefusedBeforeAnyChange) {
    refusedAfterCleanup({"a", "a", "b"});
    // The snapshot and the one move are still stored after the refusal, so a later revert can undo
    // them.
    EXPECT_EQ(stack(),
              (Texts{"*SnapshotRTOnlyMemento us-east-1a", "NgwTrafficMemento " + ngws[1]}));
}

TEST_F(ActionTest, ARevertAfterTheCleanUpOfNothingMergedIsRefusedToo) {
    // One NAT gateway in each zone means no merge step at all. The refusal therefore has to come
    // from the recorded list and the state of EC2, not from the stack.
    refusedAfterCleanup({"a", "b"});
    EXPECT_EQ(stack(), Texts{});
}

TEST_F(ActionTest, ARevertUnderTheMigrationsStepsIsRefusedBeforeAnyChange) {
    seed({"a", "a", "b"});
    ASSERT_EQ(action(&Manager::execute), 0) << traced;
    // The step goes onto the stack of the VPC folder itself, not the one under pre_merge. That is
    // how the revert tells a migration step from a merge step.
    MementoHistory::init(folder, kVpc);
    MementoHistory::append(lib::state_saver::StateSaverMemento(Json::array()), true,
                           stepIdentity("route snapshot s1", 0));
    // The bucket gets the same file, because the action works on the folder it fetches from there.
    s3->buckets()["backups"][std::string("ngw/") + kAccount + "/" + kVpc + "/memento.json"] =
        files::read_file(folder + "/memento.json");
    resetProcess();
    const Json merged = recorded(folder);
    const Texts merge_steps = stack();
    const std::size_t changed = changes();
    std::map<std::string, std::string> before = stored();
    before.erase("gatewarden.log");

    EXPECT_EQ(action(&Manager::revert), 1) << traced;
    // The count in the message is the one memento appended above. The merge's own two steps are
    // not part of it.
    EXPECT_EQ(only(actionLog("revert"), {"**Error** "}),
              Texts{"**Error** " + folder +
                    "/memento.json holds 1 step(s) of the migration of the merged NAT gateways "
                    "(replace_ngw_retain_eip_no_tmp_ngw or replace_ngw_with_new_eip_and_test): "
                    "revert that workflow first; nothing is reverted"});
    EXPECT_EQ(changes(), changed);
    EXPECT_EQ(target(1), ngws[0]);
    EXPECT_EQ(stack(), merge_steps);
    EXPECT_EQ(recorded(folder), merged);
    std::map<std::string, std::string> now = stored();
    now.erase("gatewarden.log");
    EXPECT_EQ(now, before);
}

// A merge step not undone stays recorded, and so does the merged list it
// belongs to: the next revert finishes and drops it then.
TEST_F(ActionTest, AMergeStepNotUndoneKeepsTheMergedListForTheNextRevert) {
    seed({"a", "a", "b"});
    ASSERT_EQ(action(&Manager::execute), 0) << traced;
    resetProcess();
    const Json merged = recorded(folder);
    // Keeps the fake's working handler, so that it can be put back for the second revert.
    const auto replace = ec2->handler("ReplaceRoute");
    ec2->on("ReplaceRoute", [](const Json&) -> Json {
        throw aws::ClientError("InternalError", "later", "ReplaceRoute", 500);
    });

    // The action itself returns 0 although the route could not be moved back. The failure shows in
    // the run's exit status, 40, so both values have to be checked.
    ASSERT_EQ(action(&Manager::revert), 0) << traced;
    EXPECT_EQ(core::RunExitStatus().getStatus(), 40);
    EXPECT_EQ(target(1), ngws[0]);
    EXPECT_FALSE(stack().empty());
    // The list must outlive the failed revert: the step still on the stack refers to that merge,
    // and the next revert needs both.
    EXPECT_EQ(recorded(folder), merged);
    EXPECT_EQ(stored().at("history.json"), files::read_file(folder + "/history.json"));

    ec2->on("ReplaceRoute", replace);
    resetProcess();
    ASSERT_EQ(action(&Manager::revert), 0) << traced;
    EXPECT_EQ(target(1), ngws[1]);
    EXPECT_EQ(stack(), Texts{});
    EXPECT_EQ(recorded(folder), Json::array());
}

TEST_F(ActionTest, TheCleanUpDeletesEveryAvailableNatGatewayOneAtATime) {
    struct Case {
        Texts zones;
        bool dry_run;
        std::size_t left;
    };
    // The empty case still has the pending NAT gateway added below, so it checks that a network
    // with nothing available ends without a deletion. The dry run leaves its three available ones
    // in place.
    for (const Case& c :
         {Case{{}, false, 0}, Case{{"a", "a", "b"}, true, 3}, Case{{"a", "a", "b"}, false, 0}}) {
        SCOPED_TRACE(std::to_string(c.zones.size()) + (c.dry_run ? " dry" : ""));
        ec2 = std::make_shared<testing::FakeNatNetwork>();
        ngws.clear();
        subnets.clear();
        eips.clear();
        tables.clear();
        log->clear();
        seed(c.zones);
        ec2->addNatGateway(ec2->addSubnet(kVpc, "10.0.9.0/24", kZoneA), ec2->addAddress("3.3.3.99"),
                           "pending");
        Globals::dry_run = c.dry_run;
        ec2->pointNatRoutesAt("eni-spoke");  // the migration took the routes over

        // Not wrapped: called without the run log, as nothing else sets one up.
        ASSERT_EQ(run([&] { Manager().cleanup(config()); }), 0) << traced;
        Texts expected;
        // The dry run is held to the same lines as the real one. The pending NAT gateway is not in
        // ngws, so a line for it would fail the comparison.
        for (const auto& id : ngws) {
            expected.push_back("INFO - Delete NAT gateway " + id);
        }
        EXPECT_EQ(lines(), expected);
        EXPECT_EQ(ec2->natGatewaysIn("available").size(), c.left);
        EXPECT_EQ(ec2->natGatewaysIn("pending").size(), 1u);
        // The clean-up works from what EC2 reports alone: it makes no folder, fetches nothing and
        // does not log in.
        EXPECT_FALSE(stdfs::exists(folder));
        EXPECT_TRUE(controller->journal().empty());
        EXPECT_TRUE(s3->calls().empty());
        EXPECT_EQ(Globals::aws_client_manager, nullptr);
    }
}

// A move that EC2 stopped half-way (the second route refused, and every
// creation) is recorded with its way back before the failure ends the run:
// the revert right after moves the first route back, and ends with status 0
// instead of keeping the zone's snapshot for ever.
TEST_F(ActionTest, AMoveStoppedHalfWayIsUndoneByTheRevertRightAfter) {
    seed({"a", "a", "b"});
    // A second route in the same table gives the move a point between two replacements at which it
    // can be stopped.
    ec2->addRoute(tables[1], "10.201.0.0/16", ngws[1]);
    const auto replace = ec2->handler("ReplaceRoute");
    const auto create = ec2->handler("CreateRoute");
    int replaced = 0;
    // The first replacement goes through to the real handler and the second throws, so one route
    // has moved to the kept NAT gateway and the other has not.
    ec2->on("ReplaceRoute", [&](const Json& params) {
        if (++replaced == 2) {
            throw aws::ClientError("UnauthorizedOperation", "refused", "ReplaceRoute", 400);
        }
        return replace(params);
    });
    ec2->fail("CreateRoute", "UnauthorizedOperation", "refused");

    EXPECT_THROW(action(&Manager::execute), lib::rtbl::TrafficNotMoved);
    // The move is on the stack although it threw. Without that record the revert would not know
    // that the first route has to go back.
    EXPECT_EQ(stack(),
              (Texts{"*SnapshotRTOnlyMemento us-east-1a", "NgwTrafficMemento " + ngws[1]}));
    EXPECT_EQ(recorded(folder), Json::array()) << "no merged list";

    // Both handlers work again, so the revert meets a network where one route needs moving back
    // and the other is already in place.
    ec2->on("ReplaceRoute", replace);
    ec2->on("CreateRoute", create);
    resetProcess();
    ASSERT_EQ(action(&Manager::revert), 0) << traced;
    EXPECT_EQ(core::RunExitStatus().getStatus(), 0);
    EXPECT_EQ(stack(), Texts{});
    for (std::size_t i = 0; i < tables.size(); ++i) {
        EXPECT_EQ(target(i), ngws[i]) << i;
    }
    EXPECT_EQ(ec2->routeTarget(tables[1], "10.201.0.0/16"), ngws[1]);
}

// A merge stack of another recorded list (its zone's NAT gateways recorded
// otherwise) is refused before the first move.
TEST_F(ActionTest, AMergeStackOfAnotherListIsRefusedBeforeTheFirstMove) {
    seed({"a", "a", "b"});
    MementoHistory::init(merge, kVpc);
    // Position 1 is also that of the second NAT gateway of zone a, whose move is the first one
    // due. Only the subnet and address differ, so matching by position alone would wrongly skip
    // that move as done.
    const Json other = {{"ngw_id", "nat-other"}, {"subnet_id", "subnet-other"}, {"eip", "9.9.9.9"}};
    MementoHistory::append(
        lib::rtbl::NgwTrafficMemento("nat-other", "subnet-other", kVpc, merge, kZoneA), false,
        entryStep("traffic move", 1, other));
    s3->buckets()["backups"][std::string("ngw/") + kAccount + "/" + kVpc +
                             "/pre_merge/memento.json"] = files::read_file(merge + "/memento.json");
    // Drops the histories held in memory, so that the execute reads the prepared stack from the
    // stored file.
    resetHistoriesForTests();

    EXPECT_EQ(action(&Manager::execute), 1);
    EXPECT_EQ(changes(), 0u);
    EXPECT_EQ(target(1), ngws[1]);
    // The message names the foreign step and then lists each recorded entry as subnet and address,
    // so that the two lists can be compared from the log.
    EXPECT_EQ(only(actionLog("execute"), {"**Error** "}),
              Texts{"**Error** " + merge +
                    "/memento.json holds the step traffic move of the NAT gateway in "
                    "subnet-other on 9.9.9.9 (entry 1), which is not a step of the NAT gateway "
                    "list recorded in " +
                    merge + "/history.json [" + subnets[0] + " " + eips[0] + ", " + subnets[1] +
                    " " + eips[1] + ", " + subnets[2] + " " + eips[2] +
                    "]: refusing to go on; revert the steps of the other list first"});
}

TEST_F(ActionTest, AFailedMergeLeavesTheFolderUnstored) {
    seed({"a", "a", "b"});
    ec2->fail("DescribeRouteTables", "UnauthorizedOperation", "not allowed");

    // The error leaves the action as an exception instead of a status, and the upload, which comes
    // after the merge, is not reached.
    EXPECT_THROW(action(&Manager::execute), aws::ClientError);
    EXPECT_FALSE(stored().contains("gatewarden.log"));
    EXPECT_FALSE(stored().contains("history.json"));
}

TEST_F(ActionTest, ADryRunTouchesNeitherTheNetworkNorTheBucketNorTheController) {
    seed({"a", "a", "b"});
    Globals::dry_run = true;

    ASSERT_EQ(action(&Manager::execute), 0) << traced;
    EXPECT_EQ(changes(), 0u);
    // Counts writes only, so a dry run may still read the bucket.
    EXPECT_EQ(s3->writeCalls(), 0u);
    EXPECT_FALSE(stdfs::exists(folder + "/history.json"));
    EXPECT_FALSE(stdfs::exists(merge));
    // The same calls as a real execute except setup_account_profile, the one that would change the
    // controller.
    EXPECT_EQ(controller->actions(),
              (Texts{"get_api_token", "login", "get_ctrl_aws_acct_num", "list_accounts"}));
    // The planned move is still logged, so a dry run shows which NAT gateway would be merged into
    // which.
    EXPECT_EQ(only(actionLog("execute"), {"- Add nat-"}),
              Texts{"- Add " + ngws[1] + " bps 0.0 to " + ngws[0]});
}

}  // namespace
}  // namespace gatewarden::commands::keep_one_ngw_per_az
