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
    // The file within the source tree, not where the build machine held it.
    EXPECT_NE(report.find("  File \"tests/unit/test_errors.cpp\", line "), std::string::npos)
        << report;
    EXPECT_TRUE(report.ends_with("\nKeyError: 'vpc_id'")) << report;
    // A kind without text shows its name alone.
    EXPECT_EQ(gatewarden::describe_uncaught(std::runtime_error("")),
              "Traceback (most recent call last):\nstd::runtime_error");
}

TEST(Errors, SourceFilesAreNamedWithinTheSourceTree) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {__FILE__, "tests/unit/test_errors.cpp"},
        {"tests/unit/test_errors.cpp", "tests/unit/test_errors.cpp"},
        // Files outside the tree (a library's headers) keep their names.
        {"/usr/include/c++/12/bits/basic_string.h", "/usr/include/c++/12/bits/basic_string.h"},
    };
    for (const auto& [file, shown] : cases) {
        EXPECT_EQ(gatewarden::source_path(file), shown) << file;
    }
}

// A reply without a member the code needs names where it was looked for;
// it is a KeyError still, for callers that take a missing key as an answer.
TEST(Errors, AMissingMemberNamesTheReplyAndTheMember) {
    const Json reply = Json::parse(R"({"AssumedRoleUser": {"Arn": "a"}})");
    try {
        (void)gatewarden::member_of(reply, "Credentials", "The AssumeRole reply");
        ADD_FAILURE() << "found";
    } catch (const gatewarden::KeyError& e) {
        EXPECT_STREQ(e.what(), "The AssumeRole reply has no member 'Credentials'");
        EXPECT_EQ(e.key(), "Credentials");
        EXPECT_STREQ(e.type_name(), "KeyError");
        // Thrown from the place that needed the member.
        EXPECT_STREQ(e.where().file_name(), __FILE__);
    }
    EXPECT_THROW((void)gatewarden::member_of(Json("text"), "a", "The reply"),
                 gatewarden::MissingMember);
    EXPECT_EQ(gatewarden::member_of(reply, "AssumedRoleUser", "The AssumeRole reply"),
              Json::parse(R"({"Arn": "a"})"));
}
