// The state saver: what is copied where, and the round trip through the
// memento registry.
#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "commands/memento.hpp"
#include "lib/state_saver.hpp"

namespace gatewarden::lib::state_saver {
namespace {

// Checks who owns the list as it passes through the state saver. A command holds the caller's own
// pointer, save() detaches a copy into a memento, and the memento gives out either fresh copies or
// its one shared object; the last test sends that memento through its stored form and back. Every
// call here builds a new, equal value, so a test can edit one and compare against another.
Json redundantNgws() {
    return Json::array({{{"ngw_id", "nat-2"}, {"az", "us-east-1a"}, {"target_spoke", nullptr}},
                        {{"ngw_id", "nat-3"}, {"az", "us-east-1a"}, {"bps", 2.5}}});
}

TEST(StateSaver, TheCommandSharesTheCallersObject) {
    auto state = std::make_shared<Json>(redundantNgws());
    const StateSaverCmd command(state);
    // Comparing shared pointers compares addresses, so a copy with equal content would fail here.
    EXPECT_EQ(command.restore(), state);
}

TEST(StateSaver, SaveCopiesSoLaterEditsOfTheListDoNotReachTheMemento) {
    // Each row edits the caller's list after save().
    const std::vector<std::pair<const char*, std::function<void(Json&)>>> edits = {
        {"add",
         [](Json& list) {
             list.push_back({{"ngw_id", "nat-9"}});
         }},
        {"remove", [](Json& list) { list.erase(list.begin()); }},
        {"edit an entry", [](Json& list) { list[0]["ngw_id"] = "nat-changed"; }},
        {"edit deep",
         [](Json& list) {
             list[0]["target_spoke"] = {{"ngw_id", "x"}};
         }},
    };
    for (const auto& [name, edit] : edits) {
        SCOPED_TRACE(name);
        // A new list for each row keeps one row's edit from reaching the next.
        auto state = std::make_shared<Json>(redundantNgws());
        const auto memento = StateSaverCmd(state).save();
        // The edit must fall between save() and the checks: a memento still sharing the list would
        // show it.
        edit(*state);
        EXPECT_EQ(memento->toDict(), Json({{"state", redundantNgws()}}));
        EXPECT_EQ(*memento->restoreState(), redundantNgws());
    }
}

TEST(StateSaver, GetStateGivesAFreshCopyAndRestoreTheMementosOwnObject) {
    StateSaverMemento memento(redundantNgws());
    Json first = memento.getState();
    const Json second = memento.getState();
    EXPECT_EQ(first, second);
    // Now first has three entries, while second and the memento must still have two.
    first.push_back("changed");
    EXPECT_EQ(second, redundantNgws());
    EXPECT_EQ(memento.getState(), redundantNgws());

    const auto own = memento.restoreState();
    EXPECT_EQ(memento.restoreState(), own) << "restore gives the same object each time";
    EXPECT_NE(&first, own.get());
    EXPECT_EQ(memento.restore(), redundantNgws());
}

TEST(StateSaver, RoundTripThroughTheRegistry) {
    const std::vector<Json> states = {redundantNgws(), Json::array(), Json(nullptr),
                                      Json{{"nested", {1, 2.5, "x", true}}}};
    for (const auto& state : states) {
        SCOPED_TRACE(state.dump());
        const StateSaverMemento saved(state);
        const Json entry = saved.toDict();
        // A null state still gives one key, {"state": null}, which differs from the empty object
        // that makes rebuild throw KeyError below.
        ASSERT_EQ(entry.size(), 1u);
        ASSERT_TRUE(entry.contains("state"));
        const auto rebuilt = commands::Memento::rebuild("StateSaverMemento", entry);
        ASSERT_EQ(rebuilt->className(), "StateSaverMemento");
        // The reference cast throws std::bad_cast if the registry built another type.
        const auto& typed = dynamic_cast<const StateSaverMemento&>(*rebuilt);
        EXPECT_EQ(*typed.restoreState(), state);
        EXPECT_NE(typed.restoreState(), saved.restoreState()) << "rebuilt holds its own copy";
    }
    EXPECT_THROW(commands::Memento::rebuild("StateSaverMemento", Json::object()), KeyError);
}

}  // namespace
}  // namespace gatewarden::lib::state_saver
