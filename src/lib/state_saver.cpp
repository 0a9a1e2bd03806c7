/*
 * Passes a workflow's JSON state between its caller's shared object and a memento's private copy.
 * Changes the caller makes after save() stay out of the memento.
 */
#include "lib/state_saver.hpp"

#include <utility>

namespace gatewarden::lib::state_saver {

StateSaverCmd::StateSaverCmd(std::shared_ptr<Json> state) : state(std::move(state)) {}

std::shared_ptr<StateSaverMemento> StateSaverCmd::save() const {
    return saveMemento();
}

std::shared_ptr<Json> StateSaverCmd::restore() const {
    return state;
}

std::shared_ptr<StateSaverMemento> StateSaverCmd::saveMemento() const {
    // A command built on a null pointer saves JSON null instead of dereferencing it.
    return std::make_shared<StateSaverMemento>(state ? *state : Json(nullptr));
}

StateSaverMemento::StateSaverMemento(const Json& state)
    : state(std::make_shared<Json>(deepCopy(state))) {}

Json StateSaverMemento::toDict() const {
    return Json{{"state", *state}};
}

Json StateSaverMemento::restore() {
    return *restoreState();
}

std::shared_ptr<Json> StateSaverMemento::restoreState() const {
    // The temporary command only passes the pointer through, so edits to the returned object show
    // up in later toDict and getState calls.
    return StateSaverCmd(state).restore();
}

Json StateSaverMemento::getState() const {
    return deepCopy(*state);
}

std::shared_ptr<StateSaverMemento> StateSaverMemento::fromDict(const Json& fields) {
    return std::make_shared<StateSaverMemento>(at(fields, "state"));
}

GATEWARDEN_REGISTER_MEMENTO(StateSaverMemento);

}  // namespace gatewarden::lib::state_saver
