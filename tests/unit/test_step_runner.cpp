// The step runner: steps known by identity, the record of a step that
// changed something before it failed, the rollback of the group under way,
// the restores of a revert, and the checks of a stored stack before a run or
// a revert changes anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "commands/history.hpp"
#include "commands/step_runner.hpp"
#include "core/Globals.hpp"
#include "lib/ngw.hpp"
#include "lib/rtbl.hpp"
#include "support/ngwrt_fixture.hpp"

namespace gatewarden::commands {
namespace {

constexpr const char* kLog = "gatewarden.commands.step_runner_test";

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
    // during its restore); "kept" (and "kept-...") is not undone its first
    // time (the controller refused).
    Json restore() override {
        restored().push_back(name_);
        const bool first = std::count(restored().begin(), restored().end(), name_) == 1;
        if (name_ == "bad" || (name_ == "once" && first)) {
            throw ValueError("restore failed");
        }
        undone_ = !(name_.starts_with("kept") && first);
        return nullptr;
    }
    static std::shared_ptr<MarkMemento> fromDict(const Json& fields) {
        return std::make_shared<MarkMemento>(at(fields, "name").get<std::string>());
    }

  private:
    std::string name_;
};
GATEWARDEN_REGISTER_MEMENTO(MarkMemento);

class StepRunnerTest : public testing::LibraryTest {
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
    // The exit status `action` ends the process with (0: it returned).
    static int exitOf(const std::function<void()>& action) {
        try {
            action();
            return 0;
        } catch (const SystemExit& exit) {
            return exit.status;
        }
    }
    std::string stackText() { return files::read_file(MementoHistory::folder() + "/memento.json"); }
};

TEST_F(StepRunnerTest, RollbackStopsAfterTheNewestMarkedMemento) {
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
        rollbackGroup(kLog);
        EXPECT_EQ(restored(), c.restored);
        EXPECT_EQ(stackSize(), c.left);
    }
}

TEST_F(StepRunnerTest, RestoreAllIgnoresMarks) {
    push({"*old", "x", "*p", "h1"});
    EXPECT_TRUE(restoreAll(kLog));
    EXPECT_EQ(restored(), (std::vector<std::string>{"h1", "p", "x", "old"}));
    EXPECT_TRUE(MementoHistory::isEmpty());
}

// A memento leaves the stack only once its restore has returned: a restore
// that raised, or was stopped, leaves it stored with the older ones, and the
// next revert restores it again before them.
TEST_F(StepRunnerTest, AnUnfinishedRestoreKeepsItsMementoForTheNextRevert) {
    push({"a", "bad", "c"});
    EXPECT_THROW(restoreAll(kLog), ValueError);
    EXPECT_EQ(restored(), (std::vector<std::string>{"c", "bad"}));
    EXPECT_EQ(stackSize(), 2);
    EXPECT_EQ(MementoHistory::read_last()->toDict(), (Json{{"name", "bad"}}));

    const std::vector<std::pair<const char*, bool (*)(const std::string&)>> reverts = {
        {"restoreAll", restoreAll}, {"rollbackGroup", rollbackGroup}};
    for (const auto& [name, revert] : reverts) {
        SCOPED_TRACE(name);
        commands::resetHistoriesForTests();
        MementoHistory::init(dir + "/" + name);
        restored().clear();
        push({"*a", "once", "c"});
        EXPECT_THROW(revert(kLog), ValueError);
        EXPECT_EQ(stackSize(), 2);
        EXPECT_TRUE(revert(kLog));
        EXPECT_EQ(restored(), (std::vector<std::string>{"c", "once", "once", "a"}));
        EXPECT_TRUE(MementoHistory::isEmpty());
    }
}

// A restore that could not undo its step (the controller refused) ends the
// pass: it and the older steps stay recorded, and the next revert goes on
// from it in the same order.
TEST_F(StepRunnerTest, AStepNotUndoneStaysRecordedForTheNextRevert) {
    using Names = std::vector<std::string>;
    struct Case {
        const char* name;
        bool (*revert)(const std::string&);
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
        clearLines();
        EXPECT_FALSE(each.revert(kLog));
        EXPECT_EQ(restored(), each.first);
        // Each step left says so: the revert does not end as a success.
        const std::string stack = dir + "/" + each.name + "/memento.json";
        const std::string held =
            "ERROR   **Error** MarkMemento (a step without identity) is not undone: it waits "
            "for a newer step that stays and precedes every older one, and stays recorded in " +
            stack + " for the next revert";
        std::vector<std::string> expected = {
            "ERROR   **Error** MarkMemento (a step without identity) is not undone: it stays "
            "recorded in " +
                stack + " for the next revert",
            held};
        if (each.revert == restoreAll) {
            expected.push_back(held);  // "old" too: the rollback stops at a's mark
        }
        EXPECT_EQ(lines(), expected);
        Names left;
        for (std::size_t i = 0; i < MementoHistory::size(); ++i) {
            left.push_back(at(MementoHistory::read_at(i)->toDict(), "name").get<std::string>());
        }
        EXPECT_EQ(left, each.left);
        EXPECT_FALSE(MementoHistory::isCmdBegin()) << "the kept entry keeps its own mark";
        EXPECT_TRUE(each.revert(kLog));
        EXPECT_EQ(Names(restored().begin() + static_cast<std::ptrdiff_t>(each.first.size()),
                        restored().end()),
                  each.second);
        EXPECT_EQ(MementoHistory::isEmpty(), each.second.back() == "old");
    }
}

// A step not undone holds back only the older steps that rely on it: those
// of its NAT gateway entry, every older one behind a step of the whole run
// or a route snapshot, the primary spoke gateway behind an HA gateway, SNAT
// behind a NAT gateway entry. The others are undone in their order, each
// step left is named at ERROR, and the next revert goes on with what is left.
TEST_F(StepRunnerTest, ARevertUndoesEveryStepThatWaitsForNoStepLeft) {
    struct Step {
        const char* name;  // "kept-..." is not undone the first time
        const char* kind;
        Json entry;
    };
    struct Case {
        const char* what;
        std::vector<Step> stack;  // oldest first
        std::vector<std::string> restored;
        std::vector<std::string> left;  // oldest first
    };
    const std::vector<Case> cases = {
        {"a step of one entry holds that entry's older steps only",
         {{"d0", "NAT gateway deletion", 0},
          {"d1", "NAT gateway deletion", 1},
          {"kept-m0", "traffic move", 0},
          {"m1", "traffic move", 1}},
         {"m1", "kept-m0", "d1"},
         {"d0", "kept-m0"}},
        {"a step of the whole run holds every older step",
         {{"d0", "NAT gateway deletion", 0},
          {"kept-run", "route clean-up", nullptr},
          {"m1", "traffic move", 1}},
         {"m1", "kept-run"},
         {"d0", "kept-run"}},
        {"a route snapshot holds every older step",
         {{"d1", "NAT gateway deletion", 1},
          {"kept-s2", "route snapshot s2", 0},
          {"m1", "traffic move", 1}},
         {"m1", "kept-s2"},
         {"d1", "kept-s2"}},
        {"an HA gateway holds the primary",
         {{"p", "primary spoke gateway", 0},
          {"kept-h1", "HA spoke gateway", 1},
          {"h2", "HA spoke gateway", 2}},
         {"h2", "kept-h1"},
         {"p", "kept-h1"}},
        {"a NAT gateway entry holds SNAT",
         {{"snat", "SNAT", 0},
          {"d0", "NAT gateway deletion", 0},
          {"kept-d1", "NAT gateway deletion", 1}},
         {"kept-d1", "d0"},
         {"snat", "kept-d1"}},
        {"nothing waits for the oldest step",
         {{"kept-d0", "NAT gateway deletion", 0}, {"d1", "NAT gateway deletion", 1}},
         {"d1", "kept-d0"},
         {"kept-d0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        commands::resetHistoriesForTests();
        MementoHistory::init(dir + "/" + std::to_string(&c - cases.data()));
        restored().clear();
        clearLines();
        for (const Step& step : c.stack) {
            MementoHistory::append(MarkMemento(step.name), false,
                                   stepIdentity(step.kind, step.entry));
        }
        EXPECT_FALSE(restoreAll(kLog));
        EXPECT_EQ(restored(), c.restored);
        std::vector<std::string> left;
        for (std::size_t i = 0; i < MementoHistory::size(); ++i) {
            left.push_back(at(MementoHistory::read_at(i)->toDict(), "name").get<std::string>());
        }
        EXPECT_EQ(left, c.left);
        const auto errors = lines();
        EXPECT_EQ(errors.size(), c.left.size());
        for (const auto& line : errors) {
            EXPECT_NE(line.find("is not undone"), std::string::npos) << line;
        }
        // The next revert undoes what is left, in its order.
        const std::size_t first_pass = restored().size();
        EXPECT_TRUE(restoreAll(kLog));
        EXPECT_EQ(std::vector<std::string>(restored().begin() + first_pass, restored().end()),
                  std::vector<std::string>(c.left.rbegin(), c.left.rend()));
        EXPECT_TRUE(MementoHistory::isEmpty());
    }
}

// A step that changed something before it failed is recorded with what
// undoes it (under its identity and mark), and its own failure goes on: the
// rollback that follows undoes that step too, and no further.
TEST_F(StepRunnerTest, AStepThatFailsAfterAChangeIsRecordedWithItsUndo) {
    MementoHistory::append(MarkMemento("done"), true, stepIdentity("earlier", 0));
    MementoHistory::append(MarkMemento("done2"), false, stepIdentity("earlier", 1));
    StepRunner steps;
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
    // Recorded, and not finished: a re-run takes the step again.
    EXPECT_TRUE(MementoHistory::stored_steps().find(identity));
    EXPECT_FALSE(MementoHistory::stored_steps().done(identity));
    EXPECT_EQ(MementoHistory::entries().back()["complete"], false);

    rollbackGroup(kLog);
    EXPECT_EQ(restored(), std::vector<std::string>{"half"});
    EXPECT_EQ(stackSize(), 2);

    // A step that fails without a change records nothing.
    EXPECT_THROW(StepRunner().run(
                     identity, []() -> std::shared_ptr<Memento> { throw ValueError("refused"); }),
                 ValueError);
    EXPECT_EQ(stackSize(), 2);
}

// A run stopped by a step that failed after it changed something: the next
// run takes that step again and rewrites its record in its place (its mark
// and identity kept); failing again without a change keeps the record.
TEST_F(StepRunnerTest, AStepRecordedAsNotFinishedRunsAgainInItsPlace) {
    const Json identity = stepIdentity("traffic move", 0);
    const auto halfway = []() -> std::shared_ptr<Memento> {
        try {
            throw ValueError("second route refused");
        } catch (const ValueError&) {
            throw ChangedBeforeFailure(std::make_shared<MarkMemento>("half"));
        }
    };
    EXPECT_THROW(StepRunner().run(identity, halfway, true), ValueError);
    push({"later"});  // a step of the same run that came after it (a zone of its own)

    int runs = 0;
    EXPECT_THROW(StepRunner().run(identity,
                                  [&]() -> std::shared_ptr<Memento> {
                                      ++runs;
                                      throw ValueError("refused again");
                                  }),
                 ValueError);
    EXPECT_EQ(stackSize(), 2);
    EXPECT_EQ(MementoHistory::read_at(0)->toDict(), (Json{{"name", "half"}}));

    StepRunner steps;
    steps.run(identity, [&] {
        ++runs;
        return std::make_shared<MarkMemento>("whole");
    });
    EXPECT_EQ(runs, 2);
    ASSERT_EQ(stackSize(), 2);
    const Json first = MementoHistory::entries().at(0);
    EXPECT_EQ(first["attributes"], (Json{{"name", "whole"}}));
    EXPECT_EQ(first["step"], identity);
    EXPECT_EQ(first["begin"], true);
    EXPECT_FALSE(first.contains("complete"));
    EXPECT_TRUE(MementoHistory::stored_steps().done(identity));
    steps.run(identity, [&] {
        ++runs;
        return std::make_shared<MarkMemento>("again");
    });
    EXPECT_EQ(runs, 2);
}

// A step records what undoes it just before its change (a deletion once its
// backup is written): a run stopped there, however, leaves the change on the
// stack, not finished, for the revert and the next run.
TEST_F(StepRunnerTest, WhatAStepRecordsAheadOfItsChangeOutlivesAStop) {
    struct Stopped {};  // a kill: no error a handler catches
    struct Case {
        const char* name;
        std::function<std::shared_ptr<Memento>()> after;  // what comes after the change
        std::vector<std::string> left;                    // the stack's names, oldest first
        bool finished;
    };
    const std::vector<Case> cases = {
        {"the step ends", [] { return std::make_shared<MarkMemento>("whole"); }, {"whole"}, true},
        {"the process is killed",
         []() -> std::shared_ptr<Memento> { throw Stopped{}; },
         {"ahead"},
         false},
        {"EC2 refuses",
         []() -> std::shared_ptr<Memento> { throw ValueError("refused"); },
         {"ahead"},
         false},
        {"the change did not come after all",
         []() -> std::shared_ptr<Memento> { return nullptr; },
         {},
         false},
        // The answer was lost, and the controller shows nothing made.
        {"a failure seen to have changed nothing",
         []() -> std::shared_ptr<Memento> {
             dropAhead();
             throw ValueError("no answer");
         },
         {},
         false},
    };
    const Json identity = stepIdentity("NAT gateway deletion", 0);
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        commands::resetHistoriesForTests();
        MementoHistory::init(dir + "/" + std::to_string(&each - cases.data()));
        try {
            StepRunner().run(
                identity,
                [&] {
                    recordAhead(MarkMemento("ahead"));
                    return each.after();
                },
                true);
        } catch (const Stopped&) {
        } catch (const ValueError&) {
        }
        std::vector<std::string> left;
        for (const Json& entry : MementoHistory::entries()) {
            left.push_back(entry["attributes"]["name"].get<std::string>());
            EXPECT_EQ(entry["step"], identity);
            EXPECT_EQ(entry["begin"], true);
        }
        EXPECT_EQ(left, each.left);
        EXPECT_EQ(MementoHistory::stored_steps().done(identity), each.finished);
    }

    // Outside a step it records nothing, and drops nothing.
    commands::resetHistoriesForTests();
    MementoHistory::init(dir + "/outside");
    recordAhead(MarkMemento("ahead"));
    EXPECT_TRUE(MementoHistory::isEmpty());
    push({"*kept"});
    dropAhead();
    EXPECT_EQ(stackSize(), 1);
}

// A step that did not happen (the controller refused it) gives no memento:
// nothing is recorded, and the next run takes it again.
TEST_F(StepRunnerTest, AStepWithoutAMementoIsNotRecordedAndRunsAgain) {
    const Json identity = stepIdentity("SNAT", 0);
    int runs = 0;
    StepRunner().run(identity, [&]() -> std::shared_ptr<Memento> {
        ++runs;
        return nullptr;
    });
    EXPECT_TRUE(MementoHistory::isEmpty());
    StepRunner().run(identity, [&] {
        ++runs;
        return std::make_shared<MarkMemento>("snat");
    });
    StepRunner().run(identity, [&] {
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
TEST_F(StepRunnerTest, TheRollbackOfAGroupWhoseBeginningFailedUndoesNothing) {
    const auto failing = [](auto error) {
        return [error]() -> std::shared_ptr<Memento> { throw error; };
    };
    const auto recorded = [](const char* name) {
        return [name] { return std::make_shared<MarkMemento>(name); };
    };
    struct Case {
        const char* name;
        OnFailure policy;
        std::function<void(StepRunner&)> steps;
        std::vector<std::string> restored;
    };
    const std::vector<Case> cases{
        {"beginning refused, logged and rolled back",
         OnFailure::LogAndRollBack,
         [&](StepRunner& steps) {
             steps.run(stepIdentity("NAT gateway deletion", 1), failing(ValueError("refused")),
                       true);
         },
         {}},
        {"beginning failed, rolled back on a rollback exception",
         OnFailure::RollBackOnRollbackException,
         [&](StepRunner& steps) {
             steps.run(stepIdentity("spoke", 1),
                       failing(CorvaneRollbackException("Spoke gateway s creation failure")), true);
         },
         {}},
        {"a later step of the group failed",
         OnFailure::LogAndRollBack,
         [&](StepRunner& steps) {
             steps.run(stepIdentity("NAT gateway deletion", 1), recorded("n1"), true);
             steps.run(stepIdentity("spoke", 1), failing(ValueError("refused")));
         },
         {"n1"}},
        {"a failure after the group's steps",
         OnFailure::RollBackOnRollbackException,
         [&](StepRunner& steps) {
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
            runSteps(
                each.policy, each.steps, [&] { ++uploads; }, kLog);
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
    EXPECT_THROW(runSteps(
                     OnFailure::LogAndRollBack, [](StepRunner&) { throw ValueError("refused"); },
                     [] {}, kLog),
                 SystemExit);
    EXPECT_EQ(restored(), (std::vector<std::string>{"h0", "p0"}));
}

TEST_F(StepRunnerTest, ARollbackExceptionRollsTheGroupBackUploadsAndExits) {
    push({"*p", "h1"});
    int uploads = 0;
    try {
        runSteps(
            OnFailure::RollBackOnRollbackException,
            [](StepRunner&) { throw CorvaneRollbackException("Spoke gateway s creation failure"); },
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

TEST_F(StepRunnerTest, OtherErrorsAreLoggedAndKeepTheStackOrRollBackAsThePolicySays) {
    push({"*p", "h1"});
    int uploads = 0;
    const auto fails = [](StepRunner&) { throw KeyError("subnet_id"); };
    EXPECT_THROW(runSteps(
                     OnFailure::RollBackOnRollbackException, fails, [&] { ++uploads; }, kLog),
                 SystemExit);
    EXPECT_EQ(uploads, 1);
    EXPECT_TRUE(restored().empty());
    EXPECT_EQ(stackSize(), 2);
    EXPECT_EQ(lines(), std::vector<std::string>{"ERROR   **Error** 'subnet_id'"});

    // The workflows that roll back on every error log it first.
    clearLines();
    EXPECT_THROW(runSteps(
                     OnFailure::LogAndRollBack, fails, [&] { ++uploads; }, kLog),
                 SystemExit);
    EXPECT_EQ(uploads, 2);
    EXPECT_EQ(restored(), (std::vector<std::string>{"h1", "p"}));
    EXPECT_EQ(lines(), std::vector<std::string>{"ERROR   **Error** 'subnet_id'"});
}

TEST_F(StepRunnerTest, ExitsAndHandlerErrorsPassThrough) {
    int uploads = 0;
    try {
        runSteps(
            OnFailure::LogAndRollBack, [](StepRunner&) { throw SystemExit{1}; }, [&] { ++uploads; },
            kLog);
    } catch (const SystemExit& exit) {
        EXPECT_EQ(exit.status, 1);
    }
    EXPECT_EQ(uploads, 0);

    // A failing restore leaves at once: no upload.
    push({"a", "bad"});
    EXPECT_THROW(runSteps(
                     OnFailure::RollBackOnRollbackException,
                     [](StepRunner&) { throw CorvaneRollbackException("EC2 test failure"); },
                     [&] { ++uploads; }, kLog),
                 ValueError);
    EXPECT_EQ(uploads, 0);

    // A normal end uploads nothing itself.
    runSteps(
        OnFailure::LogAndRollBack, [](StepRunner&) {}, [&] { ++uploads; }, kLog);
    EXPECT_EQ(uploads, 0);
}

// --- What a step acts on -------------------------------------------------------

TEST_F(StepRunnerTest, AStepNamesTheNatGatewayItActsOn) {
    struct Case {
        const char* name;
        Json entry;
        Json on;
    };
    const std::vector<Case> cases = {
        {"by subnet and Elastic IP, which a re-created NAT gateway keeps",
         {{"ngw_id", "nat-1"}, {"subnet_id", "subnet-a"}, {"eip", "3.3.3.1"}},
         {{"subnet_id", "subnet-a"}, {"eip", "3.3.3.1"}}},
        {"a planned NAT gateway without an address, by its id",
         {{"ngw_id", "nat-virtual-1"}, {"subnet_id", "subnet-b"}, {"eip", nullptr}},
         {{"ngw_id", "nat-virtual-1"}}},
        {"an empty address is none",
         {{"ngw_id", "nat-2"}, {"subnet_id", "subnet-b"}, {"eip", ""}},
         {{"ngw_id", "nat-2"}}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        EXPECT_EQ(ngwTarget(each.entry), each.on);
        EXPECT_EQ(entryStep("NAT gateway deletion", 2, each.entry),
                  (Json{{"kind", "NAT gateway deletion"}, {"entry", 2}, {"on", each.on}}));
    }
}

// Two NAT gateways recorded in another order, or another list altogether:
// the steps stored for one are not the other's.
TEST_F(StepRunnerTest, AStepIsKnownByWhatItActsOnAsWellAsItsPlace) {
    const Json a = {{"ngw_id", "nat-a"}, {"subnet_id", "subnet-1"}, {"eip", "3.3.3.1"}};
    const Json b = {{"ngw_id", "nat-b"}, {"subnet_id", "subnet-1"}, {"eip", "3.3.3.2"}};
    MementoHistory::append(MarkMemento("a"), true, entryStep("NAT gateway deletion", 0, a));
    // A stack written before steps named what they act on.
    MementoHistory::append(MarkMemento("old"), false, stepIdentity("HA spoke gateway", 1));

    StepRunner steps;
    EXPECT_TRUE(steps.done(entryStep("NAT gateway deletion", 0, a)));
    EXPECT_FALSE(steps.done(entryStep("NAT gateway deletion", 0, b)))
        << "same place, other NAT gateway";
    EXPECT_FALSE(steps.done(entryStep("NAT gateway deletion", 1, a))) << "other place";
    EXPECT_TRUE(steps.done(entryStep("HA spoke gateway", 1, b)))
        << "the old form is the step of its place";
    EXPECT_FALSE(steps.done(entryStep("HA spoke gateway", 2, b)));

    // A re-created NAT gateway has a new id and is still the same one.
    Json recreated = a;
    recreated["ngw_id"] = "nat-a2";
    EXPECT_TRUE(StepRunner().done(entryStep("NAT gateway deletion", 0, recreated)));
}

// --- The checks before a run ------------------------------------------------------

TEST_F(StepRunnerTest, AStackOfAnotherNatGatewayListIsRefusedBeforeTheFirstStep) {
    const Json a = {
        {"ngw_id", "nat-a"}, {"subnet_id", "subnet-1"}, {"eip", "3.3.3.1"}, {"az", "us-east-1a"}};
    const Json b = {
        {"ngw_id", "nat-b"}, {"subnet_id", "subnet-2"}, {"eip", "3.3.3.2"}, {"az", "us-east-1b"}};
    const Json c = {
        {"ngw_id", "nat-c"}, {"subnet_id", "subnet-3"}, {"eip", "3.3.3.3"}, {"az", "us-east-1c"}};
    struct Case {
        const char* name;
        Json steps;  // stored, oldest first
        bool refused;
        std::string named;  // what the ERROR line names of the stored step
    };
    const std::vector<Case> cases = {
        {"the list's own steps",
         Json::array({entryStep("traffic move", 0, a), entryStep("NAT gateway deletion", 1, b),
                      stepIdentity("SNAT"), stepIdentity("zone snapshot", "us-east-1b")}),
         false, ""},
        {"a stack written before steps named their NAT gateway",
         Json::array({stepIdentity("traffic move", 0), stepIdentity("NAT gateway deletion", 1)}),
         false, ""},
        {"another NAT gateway at the place",
         Json::array({entryStep("traffic move", 0, a), entryStep("NAT gateway deletion", 1, c)}),
         true, "NAT gateway deletion of the NAT gateway in subnet-3 on 3.3.3.3 (entry 1)"},
        {"the list's NAT gateway at another place",
         Json::array({entryStep("NAT gateway deletion", 0, b)}), true,
         "NAT gateway deletion of the NAT gateway in subnet-2 on 3.3.3.2 (entry 0)"},
        {"a place past the list's end", Json::array({stepIdentity("HA spoke gateway", 2)}), true,
         "HA spoke gateway (entry 2)"},
        {"a zone the list has no NAT gateway in",
         Json::array({stepIdentity("zone snapshot", "us-east-1c")}), true,
         "zone snapshot of us-east-1c"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        commands::resetHistoriesForTests();
        clearLines();
        const std::string folder = dir + "/" + std::to_string(&each - cases.data());
        MementoHistory::init(folder, "vpc-1");
        for (const Json& step : each.steps) {
            MementoHistory::append(MarkMemento("m"), false, step);
        }
        const std::string before = stackText();
        const int status = exitOf([&] {
            requireStepsOfList(Json::array({a, b}), "/f/history.json", kLog);
        });
        EXPECT_EQ(status, each.refused ? 1 : 0);
        EXPECT_EQ(stackText(), before);
        EXPECT_TRUE(restored().empty());
        if (each.refused) {
            EXPECT_EQ(
                lines(),
                std::vector<std::string>{
                    "ERROR **Error** " + folder + "/memento.json holds the step " + each.named +
                    ", which is not a step of the NAT gateway list recorded in /f/history.json "
                    "[subnet-1 3.3.3.1, subnet-2 3.3.3.2]: refusing to go on; revert the steps of "
                    "the other list first"});
        } else {
            EXPECT_EQ(lines(), std::vector<std::string>{});
        }
    }
}

// --- The check before a revert ----------------------------------------------------

// A memento of named fields, as stored: its restore only journals.
class FieldsMemento : public Memento {
  public:
    explicit FieldsMemento(Json fields) : fields_(std::move(fields)) {}
    std::string className() const override { return "FieldsMemento"; }
    Json toDict() const override { return fields_; }
    Json restore() override {
        restored().push_back("fields");
        return nullptr;
    }
    // Its one required field is "ngw_id".
    static std::shared_ptr<FieldsMemento> fromDict(const Json& fields) {
        at(fields, "ngw_id");
        return std::make_shared<FieldsMemento>(fields);
    }

  private:
    Json fields_;
};
GATEWARDEN_REGISTER_MEMENTO(FieldsMemento);

TEST_F(StepRunnerTest, ADamagedStackIsRefusedBeforeTheFirstRestore) {
    struct Case {
        const char* name;
        Json entry;          // stored under the sound ones, as the oldest
        std::string damage;  // "" when the entry is sound
        // The backups in the folder of the stack; a stored backupdir "@"
        // is that folder as another host named it.
        std::map<std::string, std::string> backups = {};
    };
    const std::string ngw_backup =
        R"({"NatGatewayId": "nat-1", "SubnetId": "subnet-1", "NatGatewayAddresses": )"
        R"([{"PublicIp": "1.1.1.1", "AllocationId": "eipalloc-1"}]})";
    const std::string table = R"({"RouteTableId": "rtb-1", "Routes": []})";
    const Json deletion = lib::ngw::NgwDeleteMemento("nat-1", "vpc-1", "@", "v2").toDict();
    const Json snapshot = lib::rtbl::SnapshotRTMemento("@", "vpc-1", Json::array(), "backups", "s1",
                                                       "v2", Json::array({"rtb-1"}))
                              .toDict();
    const Json move = lib::rtbl::NgwTrafficMemento("nat-1", "subnet-1", "vpc-1", "@", "s1", nullptr,
                                                   Json::array({"rtb-1"}))
                          .toDict();
    const auto with = [](Json fields, const char* key, Json value) {
        fields[key] = std::move(value);
        return fields;
    };
    const auto entry = [](const char* name, Json attributes) {
        return Json{{"class", name},
                    {"begin", false},
                    {"step", stepIdentity("NAT gateway deletion", 0)},
                    {"attributes", std::move(attributes)}};
    };
    const std::vector<Case> cases = {
        {"sound ids, an empty tag, a null id",
         entry("FieldsMemento", {{"ngw_id", "nat-1"},
                                 {"vpc_id", "vpc-1"},
                                 {"tag", ""},
                                 {"subnet_id", nullptr},
                                 {"ngw_ids", {"nat-1", "nat-2"}}}),
         ""},
        {"an unknown class", entry("NoSuchMemento", {{"ngw_id", "nat-1"}}),
         "holds a memento of unknown class 'NoSuchMemento'"},
        {"a missing field", entry("FieldsMemento", {{"vpc_id", "vpc-1"}}), "'ngw_id'"},
        {"an id that climbs out of the folder", entry("FieldsMemento", {{"ngw_id", "../../etc"}}),
         "ngw_id '../../etc' is not a safe part of a path"},
        {"a tag with a slash", entry("FieldsMemento", {{"ngw_id", "nat-1"}, {"tag", "a/b"}}),
         "tag 'a/b' is not a safe part of a path"},
        {"one id of a list",
         entry("FieldsMemento", {{"ngw_id", "nat-1"}, {"ngw_ids", {"nat-1", ".."}}}),
         "ngw_ids '..' is not a safe part of a path"},
        {"no attributes",
         Json{{"class", "FieldsMemento"},
              {"begin", false},
              {"step", stepIdentity("NAT gateway deletion", 0)}},
         "holds an entry without \"class\" or \"attributes\""},
        {"a NAT gateway backup that is there",
         entry("NgwDeleteMemento", deletion),
         "",
         {{"nat/nat-1.txt", ngw_backup}}},
        {"a NAT gateway backup that is missing", entry("NgwDeleteMemento", deletion),
         "nat/nat-1.txt is missing"},
        {"a NAT gateway backup cut short",
         entry("NgwDeleteMemento", deletion),
         "nat/nat-1.txt is not valid JSON",
         {{"nat/nat-1.txt", ngw_backup.substr(0, 20)}}},
        {"a NAT gateway backup without its address",
         entry("NgwDeleteMemento", deletion),
         "nat/nat-1.txt is not a NAT gateway's record: no NatGatewayAddresses",
         {{"nat/nat-1.txt", R"({"SubnetId": "subnet-1"})"}}},
        {"a NAT gateway backup of null",
         entry("NgwDeleteMemento", deletion),
         "nat/nat-1.txt is not a NAT gateway's record",
         {{"nat/nat-1.txt", "null"}}},
        {"a deletion that deleted nothing reads no backup",
         entry("NgwDeleteMemento", with(deletion, "deleted", false)), ""},
        {"a backupdir of another folder",
         entry("NgwDeleteMemento", with(deletion, "backupdir", "/etc")),
         "backupdir '/etc' is not the folder of its memento stack"},
        {"a backupdir that climbs out",
         entry("NgwDeleteMemento", with(deletion, "backupdir", "../../..")),
         "backupdir '../../..' is not the folder of its memento stack"},
        {"a snapshot whose folder is there",
         entry("SnapshotRTMemento", snapshot),
         "",
         {{"rt/s1/rtb-1.txt", table}}},
        {"a snapshot whose table backup is missing",
         entry("SnapshotRTMemento", snapshot),
         "rt/s1/rtb-1.txt is missing",
         {{"rt/s1/rtb-2.txt", table}}},
        {"a snapshot whose folder holds a backup of another kind",
         entry("SnapshotRTMemento", snapshot),
         "rt/s1/rtb-1.txt is not a route table's record: Routes is not a list of routes",
         {{"rt/s1/rtb-1.txt", R"({"RouteTableId": "rtb-1", "Routes": {}})"}}},
        {"a traffic move whose table backup is emptied",
         entry("NgwTrafficMemento", move),
         "rt/s1/rtb-1.txt is not valid JSON",
         {{"rt/s1/rtb-1.txt", ""}}},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        commands::resetHistoriesForTests();
        clearLines();
        restored().clear();
        const std::string folder = dir + "/" + std::to_string(&each - cases.data());
        std::filesystem::create_directories(folder);
        for (const auto& [inside, content] : each.backups) {
            std::filesystem::create_directories(
                std::filesystem::path(folder + "/" + inside).parent_path());
            files::write_atomic(folder + "/" + inside, content);
        }
        Json stored = each.entry;
        if (stored.contains("attributes") &&
            get_or(stored["attributes"], "backupdir", nullptr) == "@") {
            stored["attributes"]["backupdir"] =
                "/another/host/" + std::to_string(&each - cases.data());
        }
        Json stack = Json::array({stored});
        for (const char* name : {"n1", "n2"}) {
            stack.push_back(
                Json{{"class", "MarkMemento"}, {"begin", false}, {"attributes", {{"name", name}}}});
        }
        files::write_atomic(folder + "/memento.json", Json{{"stack", stack}}.dump(2));
        MementoHistory::init(folder);
        const std::string before = stackText();
        const int status = exitOf([&] { requireSoundStack(kLog); });
        if (each.damage.empty()) {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(lines(), std::vector<std::string>{});
            continue;
        }
        EXPECT_EQ(status, 1);
        EXPECT_EQ(stackText(), before) << "nothing is changed";
        EXPECT_TRUE(restored().empty()) << "nothing is restored";
        const auto found = lines();
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].rfind("ERROR **Error** " + folder + "/memento.json: entry 0 (" +
                                     each.entry["class"].get<std::string>() +
                                     ", NAT gateway deletion (entry 0)) cannot be undone: ",
                                 0),
                  0u)
            << found[0];
        EXPECT_NE(found[0].find(each.damage), std::string::npos) << found[0];
        EXPECT_NE(found[0].find("; nothing is changed"), std::string::npos) << found[0];
    }
}

// A step undone in part is stored again as what is left of it, in its place,
// and the pass goes on with the older steps; the pass says it did not undo
// everything.
class PartMemento : public Memento {
  public:
    explicit PartMemento(Json parts) : parts_(std::move(parts)) {}
    std::string className() const override { return "PartMemento"; }
    Json toDict() const override { return Json{{"parts", parts_}}; }
    Json restore() override {
        restored().push_back("parts");
        left_ = Json::array();
        for (const Json& part : parts_) {
            if (part != "done") {
                left_.push_back(part);
            }
        }
        return nullptr;
    }
    std::shared_ptr<Memento> remainder() const override {
        return left_.empty() ? nullptr : std::make_shared<PartMemento>(left_);
    }
    static std::shared_ptr<PartMemento> fromDict(const Json& fields) {
        return std::make_shared<PartMemento>(at(fields, "parts"));
    }

  private:
    Json parts_;
    Json left_ = Json::array();
};
GATEWARDEN_REGISTER_MEMENTO(PartMemento);

TEST_F(StepRunnerTest, AStepUndoneInPartStaysAsWhatIsLeftOfIt) {
    push({"*old"});
    MementoHistory::append(PartMemento(Json::array({"done", "left"})), true,
                           stepIdentity("zone split"));
    EXPECT_FALSE(restoreAll(kLog));
    EXPECT_EQ(restored(), (std::vector<std::string>{"parts", "old"}));
    ASSERT_EQ(stackSize(), 1);
    EXPECT_EQ(MementoHistory::read_last()->toDict(), (Json{{"parts", Json::array({"left"})}}));
    EXPECT_TRUE(MementoHistory::isCmdBegin()) << "in its place, with its mark";
    EXPECT_EQ(MementoHistory::get_memento().next().value()["step"], stepIdentity("zone split"));
}

}  // namespace
}  // namespace gatewarden::commands
