// The command interface and the memento registry.
#include <gtest/gtest.h>

#include <type_traits>

#include "base/errors.hpp"
#include "commands/command_base.hpp"
#include "commands/memento.hpp"

namespace gatewarden::commands {
namespace {

// --- CommandBase ------------------------------------------------------------

struct ExecuteOnly : CommandBase {
    // Overrides execute() alone, so undo() stays pure virtual and the type stays abstract.
    Json execute() override { return 1; }
};

// Calls the base versions by qualified name. A pure virtual function may still have a body, and
// this is the way to reach it; `undone` shows that control came back from it.
struct Complete : CommandBase {
    int undone = 0;
    Json execute() override { return CommandBase::execute(); }
    void undo() override {
        CommandBase::undo();
        ++undone;
    }
};

// Checked by the compiler: if a default undo() were added to the base, this file would no longer
// build.
TEST(CommandBase, ACommandWithoutUndoCannotBeInstantiated) {
    static_assert(std::is_abstract_v<CommandBase>);
    static_assert(std::is_abstract_v<ExecuteOnly>);
    static_assert(!std::is_abstract_v<Complete>);
}

TEST(CommandBase, BaseVersionsGiveNoValueAndDoNothing) {
    Complete command;
    EXPECT_TRUE(command.execute().is_null());
    command.undo();
    EXPECT_EQ(command.undone, 1);
}

// --- Memento registry ---------------------------------------------------------

// A memento of the test's own: fields a (required) and b (default "v1").
class ProbeMemento : public Memento {
  public:
    ProbeMemento(Json a, Json b) : a_(std::move(a)), b_(std::move(b)) {}
    std::string className() const override { return "ProbeMemento"; }
    Json toDict() const override { return Json{{"a", a_}, {"b", b_}}; }
    Json restore() override { return nullptr; }
    // The two readers make the difference between the fields: at() raises KeyError for a missing
    // "a", while get_or() fills in "v1" for a missing "b".
    static std::shared_ptr<ProbeMemento> fromDict(const Json& fields) {
        return std::make_shared<ProbeMemento>(at(fields, "a"), get_or(fields, "b", "v1"));
    }

  private:
    Json a_;
    Json b_;
};
GATEWARDEN_REGISTER_MEMENTO(ProbeMemento);

// A subclass of a memento class registers under its own name.
class ProbeChildMemento : public ProbeMemento {
  public:
    using ProbeMemento::ProbeMemento;
    // Has to be overridden along with the registration. With the inherited name, a stored child
    // would be rebuilt as its parent.
    std::string className() const override { return "ProbeChildMemento"; }
    // Here "b" is required too, so the parent's default does not apply to the child.
    static std::shared_ptr<ProbeChildMemento> fromDict(const Json& fields) {
        return std::make_shared<ProbeChildMemento>(at(fields, "a"), at(fields, "b"));
    }
};
GATEWARDEN_REGISTER_MEMENTO(ProbeChildMemento);

TEST(MementoRegistry, RebuildsByClassNameWithTheSameFields) {
    const Json fields = {{"a", {1, "x", nullptr}}, {"b", "v2"}};
    const auto memento = Memento::rebuild("ProbeMemento", fields);
    ASSERT_NE(memento, nullptr);
    EXPECT_EQ(memento->className(), "ProbeMemento");
    // The nested list with a number, a text and a null shows that field values pass through the
    // registry unchanged.
    EXPECT_EQ(memento->toDict().dump(), fields.dump());
    // A default fills a field the entry lacks.
    EXPECT_EQ(Memento::rebuild("ProbeMemento", {{"a", 2}})->toDict().dump(), R"({"a":2,"b":"v1"})");
}

TEST(MementoRegistry, SubclassAndParentKeepTheirOwnEntries) {
    const Json fields = {{"a", 1}, {"b", 2}};
    EXPECT_EQ(Memento::rebuild("ProbeChildMemento", fields)->className(), "ProbeChildMemento");
    EXPECT_EQ(Memento::rebuild("ProbeMemento", fields)->className(), "ProbeMemento");
    // The abstract base has no entry of its own; only classes that register can be rebuilt.
    EXPECT_FALSE(Memento::class_map().contains("Memento"));
}

TEST(MementoRegistry, ALaterRegistrationOfANameReplacesTheEarlier) {
    // The two creators differ in class and in "b", so the result tells which one was called.
    // Registering a name twice raises nothing.
    Memento::register_class("ReplacedMemento", [](const Json& fields) {
        return std::make_shared<ProbeMemento>(fields, "first");
    });
    Memento::register_class("ReplacedMemento", [](const Json& fields) {
        return std::make_shared<ProbeChildMemento>(fields, "second");
    });
    const auto memento = Memento::rebuild("ReplacedMemento", Json::object());
    EXPECT_EQ(memento->className(), "ProbeChildMemento");
    EXPECT_EQ(memento->toDict().at("b"), "second");
}

TEST(MementoRegistry, RebuildErrors) {
    // The key is inspected as well as the type, because both failures are KeyErrors: one names the
    // unknown class, the other the missing field.
    try {
        Memento::rebuild("NoSuchMemento", Json::object());
        FAIL() << "an unknown class must be refused";
    } catch (const KeyError& error) {
        EXPECT_EQ(error.key(), "NoSuchMemento");
    }
    try {
        Memento::rebuild("ProbeMemento", {{"b", "v2"}});
        FAIL() << "a missing required field must be refused";
    } catch (const KeyError& error) {
        EXPECT_EQ(error.key(), "a");
    }
    // Fields that are not an object are a fault of type, reported differently from a missing key.
    EXPECT_THROW(Memento::rebuild("ProbeMemento", Json::array({1, 2})), TypeError);
}

}  // namespace
}  // namespace gatewarden::commands
