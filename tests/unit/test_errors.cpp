#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>

#include "base/errors.hpp"
#include "base/value.hpp"

using gatewarden::Json;

namespace {

std::string kindOf(const std::function<void()>& raise) {
    try {
        raise();
    } catch (const std::exception& error) {
        return gatewarden::exception_type_name(error);
    }
    return "nothing thrown";
}

}  // namespace

TEST(Errors, KindNamesAreReadable) {
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[] { throw gatewarden::KeyError("vpc_id"); }, "KeyError"},
        {[] { throw gatewarden::TypeError("x"); }, "TypeError"},
        {[] { throw gatewarden::CorvaneRollbackException("x"); }, "CorvaneRollbackException"},
        {[] { throw gatewarden::Error("x"); }, "Exception"},
        {[] { throw std::out_of_range("x"); }, "IndexError"},
        {[] { throw std::invalid_argument("x"); }, "ValueError"},
        {[] { throw std::bad_alloc(); }, "MemoryError"},
        // Other kinds by their C++ names, never the compiler's mangled form.
        {[] { throw std::runtime_error("x"); }, "std::runtime_error"},
    };
    for (const auto& [raise, kind] : cases) {
        EXPECT_EQ(kindOf(raise), kind);
    }
    const std::string json_kind = kindOf([] { (void)Json(nullptr).get<std::string>(); });
    EXPECT_TRUE(json_kind.starts_with("nlohmann::") && json_kind.ends_with("::detail::type_error"))
        << json_kind;
}

TEST(Errors, UncaughtReportNamesKindTextAndThrowSite) {
    const gatewarden::KeyError missing("vpc_id");
    EXPECT_STREQ(missing.what(), "'vpc_id'");
    EXPECT_EQ(missing.key(), "vpc_id");
    const std::string report = gatewarden::describe_uncaught(missing);
    EXPECT_EQ(report.rfind("Traceback (most recent call last):\n  File \"", 0), 0u) << report;
    EXPECT_NE(report.find("test_errors.cpp\", line "), std::string::npos) << report;
    EXPECT_TRUE(report.ends_with("\nKeyError: 'vpc_id'")) << report;
    // A kind without text shows its name alone.
    EXPECT_EQ(gatewarden::describe_uncaught(std::runtime_error("")),
              "Traceback (most recent call last):\nstd::runtime_error");
}
