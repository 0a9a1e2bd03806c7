// A table of configurations that a configuration object must refuse: each
// case changes a copy of a good configuration, and the object's construction
// must fail with the given error kind and message, leaving the copy as it was.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/value.hpp"

namespace gatewarden::testing_support {

struct RefusedConfig {
    const char* what;
    std::function<void(Json&)> change;
    std::string kind;
    std::string message;
};

inline void expectRefused(const Json& good, const std::vector<RefusedConfig>& cases,
                          const std::function<void(const Json&)>& build) {
    for (const auto& c : cases) {
        Json config = good;
        c.change(config);
        const Json before = config;
        try {
            build(config);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const Error& error) {
            EXPECT_EQ(error.type_name(), c.kind) << c.what;
            EXPECT_EQ(error.what(), c.message) << c.what;
        }
        EXPECT_EQ(config, before) << c.what << ": the source changed";
    }
}

}  // namespace gatewarden::testing_support
