// Runs an action of the tool the way a process would end it, with what it
// prints captured.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/errors.hpp"

namespace gatewarden::testing {

// Runs `action` with standard output captured into `printed` and, when
// `traced` is given, standard error into it. Returns the exit status the
// action asked for (0 when it returned); any other error passes through once
// the capture has ended.
inline int runCaptured(const std::function<void()>& action, std::string& printed,
                       std::string* traced = nullptr) {
    ::testing::internal::CaptureStdout();
    if (traced) {
        ::testing::internal::CaptureStderr();
    }
    const auto endCapture = [&] {
        printed = ::testing::internal::GetCapturedStdout();
        if (traced) {
            *traced = ::testing::internal::GetCapturedStderr();
        }
    };
    int status = 0;
    try {
        action();
    } catch (const SystemExit& exit) {
        status = exit.status;
    } catch (...) {
        endCapture();
        throw;
    }
    endCapture();
    return status;
}

}  // namespace gatewarden::testing
