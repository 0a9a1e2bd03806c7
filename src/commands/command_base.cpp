#include "commands/command_base.hpp"

namespace gatewarden::commands {

// The base versions do nothing, so that an override may call them.
Json CommandBase::execute() {
    return nullptr;
}

void CommandBase::undo() {}

}  // namespace gatewarden::commands
