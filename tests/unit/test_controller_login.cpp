// The controller login: V2 with an API token, the V1 fallback, and how a
// failed login ends the run. Secrets never show in any output.
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/errors.hpp"
#include "lib/corvane_backend.hpp"
#include "test_controller_support.hpp"

namespace gatewarden {
namespace {

namespace cb = lib::corvane_backend;
using testing::LogLine;
using testing::ScriptedTransport;
using testing::TransportScope;
namespace trace = testing::trace;

const std::string kPassword = "Pa55-w0rd";
const std::string kToken = "tok-3n";
const std::string kCid = "c1d-s3ss";

// The token request carries its action in the URL and the login carries it in the body, so both
// places are searched.
bool is_action(const http::Request& request, const std::string& action) {
    return request.url.find("action=" + action) != std::string::npos ||
           request.body.find("action=" + action) != std::string::npos;
}

// A controller with the given answers to the token request and the logins.
struct Controller {
    // By default both requests succeed, so a test replaces only the answer it is about. A default
    // Controller leads to a V2 login.
    ScriptedTransport::Outcome token = ScriptedTransport::reply(
        200, R"({"return": true, "results": {"api_token": ")" + kToken + R"("}})");
    ScriptedTransport::Outcome login =
        ScriptedTransport::reply(200, R"({"return": true, "CID": ")" + kCid + R"("})");
};

// What one call of getCid left behind. A return fills result, a SystemExit fills exit_status, and
// another exception fills error_type and error_text, so at most one of these outcomes is set. The
// remaining fields are filled in each of these cases.
struct LoginRun {
    std::optional<std::pair<std::string, std::string>> result;
    std::optional<int> exit_status;
    std::string error_type;
    std::string error_text;
    std::string printed;
    std::vector<LogLine> logs;
    std::vector<http::Request> requests;
    std::vector<clock::Duration> sleeps;

    // Joins the places where a secret could be shown: standard output, the exception's text and
    // the log messages. The requests are left out because they have to carry the password and the
    // token.
    std::string everything() const {
        std::string out = printed + error_text;
        for (const auto& line : logs)
            out += line.message;
        return out;
    }
};

// Runs getCid against a scripted controller and turns its ending into data. The handler answers by
// action and not by position, so a retried request gets the same answer again. A request with any
// other action fails the test.
LoginRun runGetCid(const Controller& controller, const std::string& address = "ctrl.example.com",
                   const std::optional<std::string>& password = kPassword) {
    auto transport = std::make_shared<ScriptedTransport>();
    // The handler holds the controller by reference, which is sound because it is used only while
    // this function runs.
    transport->handler = [&](const http::Request& request) {
        if (is_action(request, "get_api_token"))
            return controller.token;
        if (is_action(request, "login"))
            return controller.login;
        ADD_FAILURE() << "unexpected request " << request.url;
        return ScriptedTransport::refused();
    };
    TransportScope scope(transport);
    // Retries wait between attempts. The fake clock records these waits in place of real ones, and
    // the tests count them.
    clock::FakeClock fake_clock;
    testing::PackageLogCapture logs;
    LoginRun run;
    ::testing::internal::CaptureStdout();
    try {
        run.result = cb::getCid(address, "ops", password);
    } catch (const SystemExit& exit) {
        // An exit is kept apart from other errors because the tests tell a login that ends the run
        // from an exception that reaches the caller.
        run.exit_status = exit.status;
    } catch (const std::exception& error) {
        run.error_type = exception_type_name(error);
        run.error_text = error.what();
    }
    // The handlers above swallow the exception, so the capture is also closed after a failed login
    // and the next test can start its own.
    run.printed = ::testing::internal::GetCapturedStdout();
    run.logs = logs.lines();
    run.requests = transport->requests;
    run.sleeps = fake_clock.sleeps();
    return run;
}

LogLine info(const std::string& text) {
    return {logging::INFO, cb::kLoggerName, text};
}
LogLine error(const std::string& text) {
    return {logging::ERROR, cb::kLoggerName, text};
}

// Gives the first header whose name matches exactly, case included. An absent header gives nullopt
// and an empty one gives "", a difference the empty token test relies on.
std::optional<std::string> header(const http::Request& request, const std::string& name) {
    for (const auto& [key, value] : request.headers) {
        if (key == name)
            return value;
    }
    return std::nullopt;
}

void expectNoSecrets(const LoginRun& run) {
    // The password, token and session id are checked in each run, whichever of them the run got as
    // far as using.
    for (const auto& secret : {kPassword, kToken, kCid}) {
        EXPECT_EQ(run.everything().find(secret), std::string::npos) << secret << " in:\n"
                                                                    << run.everything();
    }
}

TEST(GetCid, UsesTheV2LoginWhenTheControllerIssuesAToken) {
    const LoginRun run = runGetCid({});
    ASSERT_TRUE(run.result);
    EXPECT_EQ(*run.result, (std::pair<std::string, std::string>{"v2", kCid}));
    EXPECT_EQ(run.logs, std::vector<LogLine>{info("- Use Controller login V2 API")});
    // This must stop the test on failure, since the lines below index both requests.
    ASSERT_EQ(run.requests.size(), 2u);
    EXPECT_EQ(run.requests[0].method, "GET");
    EXPECT_EQ(run.requests[0].url, "https://ctrl.example.com/v2/api?action=get_api_token");
    EXPECT_EQ(run.requests[1].method, "POST");
    EXPECT_EQ(run.requests[1].url, "https://ctrl.example.com/v2/api");
    // The token travels in the X-Access-Key header only, while the body holds just the action,
    // user name and password.
    EXPECT_EQ(run.requests[1].body, "action=login&username=ops&password=" + kPassword);
    EXPECT_EQ(header(run.requests[1], "X-Access-Key"), kToken);
    EXPECT_EQ(run.printed, "");
    expectNoSecrets(run);
}

TEST(GetCid, FallsBackToV1WhenNoTokenIsIssued) {
    const std::vector<std::pair<std::string, std::string>> token_replies = {
        {"refused", R"({"return": false, "reason": "API token is not enabled"})"},
        {"no_return", R"({"results": {"api_token": "x"}})"},
        {"return_zero", R"({"return": 0})"},
        {"null_token", R"({"return": true, "results": {"api_token": null}})"},
    };
    // A false, missing or zero "return" counts as a refusal and logs an error line. A true
    // "return" with a null token falls back to V1 as well, but without that line, which is why
    // "null_token" is treated apart below.
    for (const auto& [name, body] : token_replies) {
        Controller controller;
        controller.token = ScriptedTransport::reply(200, body);
        const LoginRun run = runGetCid(controller);
        ASSERT_TRUE(run.result) << name;
        EXPECT_EQ(*run.result, (std::pair<std::string, std::string>{"v1", kCid})) << name;
        std::vector<LogLine> expected = {info("- Use Controller login V2 API")};
        if (name != "null_token")
            expected.push_back(error("  not available!"));
        expected.push_back(info("- Use controller login V1 API"));
        EXPECT_EQ(run.logs, expected) << name;
        ASSERT_EQ(run.requests.size(), 2u) << name;
        EXPECT_EQ(run.requests[1].url, "https://ctrl.example.com/v1/api") << name;
        // No token was issued, so the V1 login must go out without the header, not with an empty
        // one.
        EXPECT_EQ(header(run.requests[1], "X-Access-Key"), std::nullopt) << name;
        expectNoSecrets(run);
    }
}

// Only a null token leads to V1. An empty string counts as issued, so V2 is used and the header is
// sent with an empty value.
TEST(GetCid, AnEmptyTokenStillMeansV2) {
    Controller controller;
    controller.token =
        ScriptedTransport::reply(200, R"({"return": true, "results": {"api_token": ""}})");
    const LoginRun run = runGetCid(controller);
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.result->first, "v2");
    EXPECT_EQ(header(run.requests[1], "X-Access-Key"), "");
}

TEST(GetCid, ALoginReplyWithoutSessionIdEndsTheRun) {
    for (const bool v2 : {true, false}) {
        Controller controller;
        if (!v2)
            controller.token = ScriptedTransport::reply(200, R"({"return": false})");
        controller.login =
            ScriptedTransport::reply(200, R"({"return": false, "reason": "Invalid password"})");
        const LoginRun run = runGetCid(controller);
        EXPECT_EQ(run.exit_status, 1) << v2;
        // Only the last line is compared, because the lines before it differ between the V2 login
        // and the V1 fallback.
        EXPECT_EQ(run.logs.back(), error("  Check your Controller password")) << v2;
        expectNoSecrets(run);
    }
}

TEST(GetCid, WithoutAPasswordTheLoginCarriesNoneAndIsRefused) {
    for (const bool v2 : {true, false}) {
        Controller controller;
        if (!v2)
            controller.token = ScriptedTransport::reply(200, R"({"return": false})");
        controller.login = ScriptedTransport::reply(
            200, R"({"return": false, "reason": "Invalid username or password."})");
        const LoginRun run = runGetCid(controller, "ctrl.example.com", std::nullopt);
        EXPECT_EQ(run.exit_status, 1) << v2;
        EXPECT_EQ(run.logs.back(), error("  Check your Controller password")) << v2;
        ASSERT_EQ(run.requests.size(), 2u) << v2;
        // The password field is left out altogether when there is no password, instead of being
        // sent empty. The login is still sent, and the controller's refusal ends the run.
        EXPECT_EQ(run.requests[1].body, "action=login&username=ops") << v2;
    }
}

TEST(GetCid, AFailedLoginRequestIsLoggedAndEndsTheRun) {
    const std::string r500 = "<Response [500]>";
    struct Case {
        std::string name;
        ScriptedTransport::Outcome login;
        std::string line;
    };
    // The server error line lists five responses, one for each attempt before giving up. A reply
    // with status 200 that is not JSON gets its own message, which names the status but repeats
    // nothing of the page.
    const std::vector<Case> cases = {
        {"server_error", ScriptedTransport::reply(500, "<html>oops</html>"),
         "  " + trace::max_retry + "[" + r500 + ", " + r500 + ", " + r500 + ", " + r500 + ", " +
             r500 + "]"},
        {"not_json", ScriptedTransport::reply(200, "<html>login</html>"),
         "  The controller's reply is not JSON (HTTP status 200)"},
    };
    for (const auto& c : cases) {
        for (const bool v2 : {true, false}) {
            Controller controller;
            if (!v2)
                controller.token = ScriptedTransport::reply(200, R"({"return": false})");
            controller.login = c.login;
            const LoginRun run = runGetCid(controller);
            EXPECT_EQ(run.exit_status, 1) << c.name << v2;
            EXPECT_EQ(run.logs.back(), error(c.line)) << c.name << v2;
            expectNoSecrets(run);
        }
    }
}

TEST(GetCid, AnUnreachableControllerFailsTheTokenRequestWithoutEndingTheRun) {
    Controller controller;
    controller.token = ScriptedTransport::refused("Failed to connect to ctrl.example.com port 443");
    const LoginRun run = runGetCid(controller);
    // A failed token request is thrown to the caller, whereas a failed login request exits with
    // status 1. No fallback to V1 is tried either.
    EXPECT_FALSE(run.exit_status);
    EXPECT_EQ(run.error_type, "CorvaneException");
    EXPECT_TRUE(run.error_text.starts_with(trace::max_retry)) << run.error_text;
    EXPECT_EQ(run.requests.size(), 5u);  // the token request only; no login
    const std::string eight = "        ";
    std::string expected;
    // Five attempts have four waits between them: each of the first four prints its warning and a
    // wait block, and the last prints the warning alone. The recorded sleeps must therefore number
    // four.
    for (int i = 0; i < 4; ++i)
        expected += trace::not_responding(eight) + trace::wait_block(i, eight);
    expected += trace::not_responding(eight);
    EXPECT_EQ(run.printed, expected);
    EXPECT_EQ(run.sleeps.size(), 4u);
    EXPECT_EQ(run.logs, std::vector<LogLine>{info("- Use Controller login V2 API")});
}

// Unlike a refused or null token, a reply that cannot be understood does not fall back to V1. Text
// that is not JSON gives a ValueError, and a true "return" without "results" or "api_token" gives
// a KeyError. The single request shows that no login follows.
TEST(GetCid, ATokenReplyThatIsNotJsonOrLacksTheTokenReachesTheCaller) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<html/>", "ValueError"},
        {R"({"return": true, "results": {}})", "KeyError"},
        {R"({"return": true})", "KeyError"},
    };
    for (const auto& [body, type] : cases) {
        Controller controller;
        controller.token = ScriptedTransport::reply(200, body);
        const LoginRun run = runGetCid(controller);
        EXPECT_EQ(run.error_type, type) << body;
        EXPECT_EQ(run.requests.size(), 1u) << body;
    }
}

TEST(GetCid, ABadControllerAddressIsRefusedBeforeAnyRequest) {
    const LoginRun run = runGetCid({}, "ctrl.example.com/x?y=");
    EXPECT_EQ(run.error_type, "ValueError");
    EXPECT_TRUE(run.requests.empty());
}

TEST(LoginRequests, PassTheirKeywordAndIndentAndLoginV2SendsNoHeaderWithoutToken) {
    auto transport = std::make_shared<ScriptedTransport>();
    // The first two outcomes belong to the V1 login, which is refused once and then succeeds on
    // its retry. The third answers the V2 login, so the order of the two calls below must match.
    transport->script = {ScriptedTransport::refused(), ScriptedTransport::reply(200),
                         ScriptedTransport::reply(200)};
    TransportScope scope(transport);
    clock::FakeClock fake_clock;
    ::testing::internal::CaptureStdout();
    cb::login("https://ctrl.example.com/v1/api", "ops", kPassword, "kw-", "  ");
    cb::loginV2("https://ctrl.example.com/v2/api", "ops", kPassword, std::nullopt);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    // The refused attempt prints the warning. It starts with six spaces although the indent passed
    // is two, followed by the keyword as given.
    EXPECT_TRUE(printed.starts_with("      kw-WARNING")) << printed;
    // The last request is the one from loginV2, where a missing token must leave the header out.
    EXPECT_EQ(header(transport->requests.back(), "X-Access-Key"), std::nullopt);
}

}  // namespace
}  // namespace gatewarden
