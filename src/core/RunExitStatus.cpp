/*
 * Keeps the status in one function-local record that every RunExitStatus object reads and writes;
 * the objects themselves hold nothing.
 */
#include "core/RunExitStatus.hpp"

namespace gatewarden::core {

namespace {
struct Instance {
    bool made = false;
    int status = 0;
};

Instance& instance() {
    static Instance single;
    return single;
}
}  // namespace

RunExitStatus::RunExitStatus() {
    if (!instance().made) {
        instance().made = true;
        instance().status = 0;
    }
}

int RunExitStatus::getStatus() const {
    return instance().status;
}

void RunExitStatus::setStatus(int status) {
    instance().status = status;
}

// Clears `made` too, so the next construction counts as the first again.
void RunExitStatus::resetForTests() {
    instance() = Instance{};
}

}  // namespace gatewarden::core
