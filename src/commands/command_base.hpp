// The interface of a command that can undo itself.
#pragma once

#include "base/value.hpp"

namespace gatewarden::commands {

class CommandBase {
  public:
    virtual ~CommandBase() = default;
    // Runs the command. Most commands give no result (None); the few that do
    // document it.
    virtual Json execute() = 0;
    virtual void undo() = 0;
};

}  // namespace gatewarden::commands
