// What the workflows share: spoke count, command-count stop, the refresh of a
// recorded NAT gateway list, rollback and the guarded steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "commands/history.hpp"
#include "commands/workflow_support.hpp"
#include "core/Globals.hpp"
#include "support/ngwrt_fixture.hpp"

namespace gatewarden::commands::workflow_support {
namespace {

constexpr const char* kLog = "gatewarden.commands.support_test";

// Records the order of its restores in a shared journal.
std::vector<std::string>& restored() {
    static std::vector<std::string> journal;
    return journal;
}

class MarkMemento : public Memento {
  public:
    explicit MarkMemento(std::string name) : name_(std::move(name)) {}
    std::string className() const override { return "MarkMemento"; }
    Json toDict() const override { return Json{{"name", name_}}; }
    // "bad" fails every time, "once" its first time only (a run stopped
    // during its restore); "kept" is not undone its first time (the
    // controller refused).
    Json restore() override {
        restored().push_back(name_);
        const bool first = std::count(restored().begin(), restored().end(), name_) == 1;
        if (name_ == "bad" || (name_ == "once" && first)) {
            throw ValueError("restore failed");
        }
        undone_ = !(name_ == "kept" && first);
        return nullptr;
    }
    static std::shared_ptr<MarkMemento> fromDict(const Json& fields) {
        return std::make_shared<MarkMemento>(at(fields, "name").get<std::string>());
    }

  private:
    std::string name_;
};
GATEWARDEN_REGISTER_MEMENTO(MarkMemento);

class WorkflowSupportTest : public testing::LibraryTest {
  protected:
    void SetUp() override {
        LibraryTest::SetUp();
        restored().clear();
        MementoHistory::init(dir);
    }
    // Pushes "name" or, with a leading "*", "name" marked as a beginning.
    void push(const std::vector<std::string>& names) {
        for (const auto& name : names) {
            const bool begin = name.front() == '*';
            MementoHistory::append(MarkMemento(begin ? name.substr(1) : name), begin);
        }
    }
    int stackSize() {
        int size = 0;
        auto exists = MementoHistory::is_memento_exist();
        while (exists.next()) {
            ++size;
        }
        return size;
    }
};

TEST_F(WorkflowSupportTest, RollbackStopsAfterTheNewestMarkedMemento) {
    struct Case {
        std::vector<std::string> stack;
        std::vector<std::string> restored;
        int left;
    };
    const std::vector<Case> cases = {
        {{"*p", "h1", "h2", "*snat"}, {"snat"}, 3},
        {{"*p", "h1", "h2"}, {"h2", "h1", "p"}, 0},
        {{"a", "b", "c"}, {"c", "b", "a"}, 0},
        {{"*old", "x", "*p", "h1"}, {"h1", "p"}, 2},
        {{}, {}, 0},
    };
    for (const auto& c : cases) {
        commands::resetHistoriesForTests();
        MementoHistory::init(dir + "/" + std::to_string(&c - cases.data()));
        restored().clear();
        push(c.stack);
        rollbackGroup();
        EXPECT_EQ(restored(), c.restored);
        EXPECT_EQ(stackSize(), c.left);
    }
}

TEST_F(WorkflowSupportTest, RestoreAllIgnoresMarks) {
    push({"*old", "x", "*p", "h1"});
    restoreAll();
    EXPECT_EQ(restored(), (std::vector<std::string>{"h1", "p", "x", "old"}));
    EXPECT_TRUE(MementoHistory::isEmpty());
}

// A memento leaves the stack only once its restore has returned: a restore
// that raised, or was stopped, leaves it stored with the older ones, and the
// next revert restores it again before them.
TEST_F(WorkflowSupportTest, AnUnfinishedRestoreKeepsItsMementoForTheNextRevert) {
    push({"a", "bad", "c"});
    EXPECT_THROW(restoreAll(), ValueError);
    EXPECT_EQ(restored(), (std::vector<std::string>{"c", "bad"}));
    EXPECT_EQ(stackSize(), 2);
    EXPECT_EQ(MementoHistory::read_last()->toDict(), (Json{{"name", "bad"}}));

    const std::vector<std::pair<const char*, void (*)()>> reverts = {
        {"restoreAll", restoreAll}, {"rollbackGroup", rollbackGroup}};
    for (const auto& [name, revert] : reverts) {
        SCOPED_TRACE(name);
        commands::resetHistoriesForTests();
        MementoHistory::init(dir + "/" + name);
        restored().clear();
        push({"*a", "once", "c"});
        EXPECT_THROW(revert(), ValueError);
        EXPECT_EQ(stackSize(), 2);
        revert();
        EXPECT_EQ(restored(), (std::vector<std::string>{"c", "once", "once", "a"}));
        EXPECT_TRUE(MementoHistory::isEmpty());
    }
}

// A restore that could not undo its step (the controller refused) ends the
// pass: it and the older steps stay recorded, and the next revert goes on
// from it in the same order.
TEST_F(WorkflowSupportTest, AStepNotUndoneStaysRecordedForTheNextRevert) {
    using Names = std::vector<std::string>;
    struct Case {
        const char* name;
        void (*revert)();
        Names first, left, second;
    };
    const std::vector<Case> cases = {
        {"restoreAll", restoreAll, {"c", "kept"}, {"old", "a", "kept"}, {"kept", "a", "old"}},
        {"rollbackGroup", rollbackGroup, {"c", "kept"}, {"old", "a", "kept"}, {"kept", "a"}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        commands::resetHistoriesForTests();
        MementoHistory::init(dir + "/" + each.name);
        restored().clear();
        push({"*old", "*a", "kept", "c"});
        each.revert();
        EXPECT_EQ(restored(), each.first);
        Names left;
        for (std::size_t i = 0; i < MementoHistory::size(); ++i) {
            left.push_back(at(MementoHistory::read_at(i)->toDict(), "name").get<std::string>());
        }
        EXPECT_EQ(left, each.left);
        EXPECT_FALSE(MementoHistory::isCmdBegin()) << "the kept entry keeps its own mark";
        each.revert();
        EXPECT_EQ(Names(restored().begin() + static_cast<std::ptrdiff_t>(each.first.size()),
                        restored().end()),
                  each.second);
        EXPECT_EQ(MementoHistory::isEmpty(), each.second.back() == "old");
    }
}

// A step that changed something before it failed is recorded with what
// undoes it (under its identity and mark), and its own failure goes on: the
// rollback that follows undoes that step too, and no further.
TEST_F(WorkflowSupportTest, AStepThatFailsAfterAChangeIsRecordedWithItsUndo) {
    MementoHistory::append(MarkMemento("done"), true, stepIdentity("earlier", 0));
    MementoHistory::append(MarkMemento("done2"), false, stepIdentity("earlier", 1));
    GuardedSteps steps;
    const Json identity = stepIdentity("NAT gateway deletion", 1);
    EXPECT_THROW(steps.run(
                     identity,
                     []() -> std::shared_ptr<Memento> {
                         try {
                             throw ValueError("wait failed");
                         } catch (const ValueError&) {
                             throw ChangedBeforeFailure(std::make_shared<MarkMemento>("half"));
                         }
                     },
                     true),
                 ValueError);
    EXPECT_EQ(stackSize(), 3);
    EXPECT_TRUE(MementoHistory::isCmdBegin());
    EXPECT_EQ(MementoHistory::read_last()->toDict(), (Json{{"name", "half"}}));
    EXPECT_TRUE(MementoHistory::stored_steps().done(identity));

    rollbackGroup();
    EXPECT_EQ(restored(), std::vector<std::string>{"half"});
    EXPECT_EQ(stackSize(), 2);

    // A step that fails without a change records nothing.
    EXPECT_THROW(GuardedSteps().run(
                     identity, []() -> std::shared_ptr<Memento> { throw ValueError("refused"); }),
                 ValueError);
    EXPECT_EQ(stackSize(), 2);
}

// A step that did not happen (the controller refused it) gives no memento:
// nothing is recorded, and the next run takes it again.
TEST_F(WorkflowSupportTest, AStepWithoutAMementoIsNotRecordedAndRunsAgain) {
    const Json identity = stepIdentity("SNAT", 0);
    int runs = 0;
    GuardedSteps().run(identity, [&]() -> std::shared_ptr<Memento> {
        ++runs;
        return nullptr;
    });
    EXPECT_TRUE(MementoHistory::isEmpty());
    GuardedSteps().run(identity, [&] {
        ++runs;
        return std::make_shared<MarkMemento>("snat");
    });
    GuardedSteps().run(identity, [&] {
        ++runs;
        return std::make_shared<MarkMemento>("again");
    });
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(stackSize(), 1);
}

// The step that begins a group failed before it changed anything: the group
// under way has no record, and the rollback leaves the finished group before
// it as it is. Once a step of the group is recorded, the rollback undoes the
// group, and only it.
TEST_F(WorkflowSupportTest, TheRollbackOfAGroupWhoseBeginningFailedUndoesNothing) {
    const auto failing = [](auto error) {
        return [error]() -> std::shared_ptr<Memento> { throw error; };
    };
    const auto recorded = [](const char* name) {
        return [name] { return std::make_shared<MarkMemento>(name); };
    };
    using Runner =
        void (*)(const std::function<void()>&, const std::function<void()>&, const std::string&);
    struct Case {
        const char* name;
        Runner runner;
        std::function<void(GuardedSteps&)> steps;
        std::vector<std::string> restored;
    };
    const std::vector<Case> cases{
        {"beginning refused, runWithRollback",
         runWithRollback,
         [&](GuardedSteps& steps) {
             steps.run(stepIdentity("NAT gateway deletion", 1), failing(ValueError("refused")),
                       true);
         },
         {}},
        {"beginning failed, runGuardedSteps",
         runGuardedSteps,
         [&](GuardedSteps& steps) {
             steps.run(stepIdentity("spoke", 1),
                       failing(CorvaneRollbackException("Spoke gateway s creation failure")), true);
         },
         {}},
        {"a later step of the group failed",
         runWithRollback,
         [&](GuardedSteps& steps) {
             steps.run(stepIdentity("NAT gateway deletion", 1), recorded("n1"), true);
             steps.run(stepIdentity("spoke", 1), failing(ValueError("refused")));
         },
         {"n1"}},
        {"a failure after the group's steps",
         runGuardedSteps,
         [&](GuardedSteps& steps) {
             steps.run(stepIdentity("NAT gateway deletion", 1), recorded("n1"), true);
             throw CorvaneRollbackException("EC2 test failure");
         },
         {"n1"}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        commands::resetHistoriesForTests();
        MementoHistory::init(dir + "/" + std::to_string(&each - cases.data()));
        restored().clear();
        // The finished group of the NAT gateway before.
        MementoHistory::append(MarkMemento("p0"), true, stepIdentity("NAT gateway deletion", 0));
        MementoHistory::append(MarkMemento("h0"), false, stepIdentity("spoke", 0));
        int uploads = 0;
        try {
            each.runner(
                [&] {
                    GuardedSteps steps;
                    each.steps(steps);
                },
                [&] { ++uploads; }, kLog);
            FAIL() << "no exit";
        } catch (const SystemExit& exit) {
            EXPECT_EQ(exit.status, 1);
        }
        EXPECT_EQ(uploads, 1);
        EXPECT_EQ(restored(), each.restored);
        EXPECT_EQ(stackSize(), 2);
    }

    // A rollback later in the process is the whole group's again.
    restored().clear();
    EXPECT_THROW(runWithRollback([] { throw ValueError("refused"); }, [] {}, kLog), SystemExit);
    EXPECT_EQ(restored(), (std::vector<std::string>{"h0", "p0"}));
}

TEST_F(WorkflowSupportTest, GuardedStepsRollBackUploadAndExit) {
    push({"*p", "h1"});
    int uploads = 0;
    try {
        runGuardedSteps([] { throw CorvaneRollbackException("Spoke gateway s creation failure"); },
                        [&] { ++uploads; }, kLog);
        FAIL() << "no exit";
    } catch (const SystemExit& exit) {
        EXPECT_EQ(exit.status, 1);
    }
    EXPECT_EQ(uploads, 1);
    EXPECT_EQ(restored(), (std::vector<std::string>{"h1", "p"}));
    // A rollback writes no line.
    EXPECT_EQ(lines(), std::vector<std::string>{});
}

TEST_F(WorkflowSupportTest, GuardedStepsLogOtherErrorsAndKeepTheStack) {
    push({"*p", "h1"});
    int uploads = 0;
    EXPECT_THROW(runGuardedSteps([] { throw KeyError("subnet_id"); }, [&] { ++uploads; }, kLog),
                 SystemExit);
    EXPECT_EQ(uploads, 1);
    EXPECT_TRUE(restored().empty());
    EXPECT_EQ(stackSize(), 2);
    EXPECT_EQ(lines(), std::vector<std::string>{"ERROR   **Error** 'subnet_id'"});
}

TEST_F(WorkflowSupportTest, GuardedStepsPassExitsAndHandlerErrorsThrough) {
    int uploads = 0;
    try {
        runGuardedSteps([] { throw SystemExit{1}; }, [&] { ++uploads; }, kLog);
    } catch (const SystemExit& exit) {
        EXPECT_EQ(exit.status, 1);
    }
    EXPECT_EQ(uploads, 0);

    // A failing restore leaves at once: no upload.
    push({"a", "bad"});
    EXPECT_THROW(runGuardedSteps([] { throw CorvaneRollbackException("EC2 test failure"); },
                                 [&] { ++uploads; }, kLog),
                 ValueError);
    EXPECT_EQ(uploads, 0);

    // A normal end uploads nothing itself.
    runGuardedSteps([] {}, [&] { ++uploads; }, kLog);
    EXPECT_EQ(uploads, 0);
}

TEST_F(WorkflowSupportTest, SpokeCountAndCommandCount) {
    EXPECT_EQ(numOfSpoke(2, 6), 6);
    EXPECT_EQ(numOfSpoke(2.0, 6), 6);
    EXPECT_EQ(numOfSpoke(1, 6), core::Globals::HS_LIMIT);
    EXPECT_EQ(numOfSpoke(0, 1), 1);
    EXPECT_EQ(numOfSpoke("2", 6), core::Globals::HS_LIMIT);

    struct Case {
        std::int64_t cmdcnt;
        std::size_t index;
        bool stops;
    };
    for (const Case c : {Case{-1, 100, false}, Case{0, 0, true}, Case{2, 1, false},
                         Case{2, 2, true}, Case{2, 3, true}}) {
        clearLines();
        core::Globals::cmdcnt = c.cmdcnt;
        EXPECT_EQ(stopsAtCommandCount(c.index, kLog), c.stops) << c.cmdcnt << " " << c.index;
        EXPECT_EQ(lines(), c.stops
                               ? std::vector<std::string>{"INFO - Terminate with command count " +
                                                          std::to_string(c.cmdcnt)}
                               : std::vector<std::string>{});
    }
}

TEST_F(WorkflowSupportTest, RecordedListTakesTheNatGatewaysNowInItsSubnets) {
    const auto s1 = ec2->addSubnet("vpc-1", "10.0.1.0/24", "us-east-1a");
    const auto s2 = ec2->addSubnet("vpc-1", "10.0.2.0/24", "us-east-1b");
    const auto s3 = ec2->addSubnet("vpc-1", "10.0.3.0/24", "us-east-1c");
    const auto first = ec2->addNatGateway(s1, ec2->addAddress("3.3.3.1"));
    ec2->addNatGateway(s1, ec2->addAddress("3.3.3.2"));
    ec2->addNatGateway(s3, ec2->addAddress("3.3.3.3"), "pending");
    CommandHistory::init(dir, "vpc-1");
    const Json recorded = Json::array({
        {{"ngw_id", "nat-old1"}, {"subnet_id", s1}, {"eip", "9.9.9.9"}},
        {{"ngw_id", "nat-old2"}, {"subnet_id", s2}, {"eip", "9.9.9.8"}},
        {{"ngw_id", "nat-old3"}, {"subnet_id", s3}, {"eip", "9.9.9.7"}},
    });
    CommandHistory::log_discover_ngw_cmd(recorded);

    const Json refreshed = get_ngw_infos(*ec2, "vpc-1", kLog);
    ASSERT_EQ(refreshed.size(), 3u);
    EXPECT_EQ(refreshed[0]["ngw_id"], first);
    EXPECT_EQ(refreshed[0]["eip"], "9.9.9.9");
    EXPECT_EQ(refreshed[1], recorded[1]);
    EXPECT_EQ(refreshed[2], recorded[2]);
    EXPECT_EQ(lines(), (std::vector<std::string>{"INFO   No Ngw found in vpc-1::" + s2,
                                                 "INFO   No Ngw found in vpc-1::" + s3}));
    EXPECT_EQ(ec2->calls("DescribeNatGateways").size(), 3u);
    // Nothing is written back.
    EXPECT_EQ(CommandHistory::get_discovered_ngws(), recorded);

    ec2->clearJournal();
    CommandHistory::log_discover_ngw_cmd(Json::array());
    EXPECT_EQ(get_ngw_infos(*ec2, "vpc-1", kLog), Json::array());
    EXPECT_TRUE(ec2->calls().empty());
}

}  // namespace
}  // namespace gatewarden::commands::workflow_support
