// A workflow's own working state put on a memento stack, so that a later run
// can take it back when it skips the step that computed it. Nothing in AWS,
// the controller or the files changes, and the memento undoes nothing.
//
// The state is plain data (lists, mappings, texts, numbers, truth values,
// None). The command shares the caller's object; the memento holds a deep copy
// of its own, made at construction (also when it is rebuilt from its entry).
#pragma once

#include <memory>
#include <string>

#include "base/value.hpp"
#include "commands/memento.hpp"

namespace gatewarden::lib::state_saver {

class StateSaverMemento;

class StateSaverCmd {
  public:
    // Keeps the caller's object itself, without a copy.
    explicit StateSaverCmd(std::shared_ptr<Json> state);

    // A new memento holding a deep copy of the state.
    std::shared_ptr<StateSaverMemento> save() const;
    // The command's own state object.
    std::shared_ptr<Json> restore() const;

  private:
    std::shared_ptr<StateSaverMemento> saveMemento() const;

    std::shared_ptr<Json> state;
};

class StateSaverMemento : public commands::Memento {
  public:
    // Keeps a deep copy of `state`.
    explicit StateSaverMemento(const Json& state);

    std::string className() const override { return "StateSaverMemento"; }
    // {"state": <the state>}.
    Json toDict() const override;
    // The saved state; undoes nothing.
    Json restore() override;
    // The memento's own state object: every call gives the same one.
    std::shared_ptr<Json> restoreState() const;
    // A new deep copy of the state at each call.
    Json getState() const;

    static std::shared_ptr<StateSaverMemento> fromDict(const Json& fields);

  private:
    std::shared_ptr<Json> state;
};

}  // namespace gatewarden::lib::state_saver
