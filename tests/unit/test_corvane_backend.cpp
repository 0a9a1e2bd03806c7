// The generic controller request (retries, printed trace, waits), the reply
// checks, the transport settings and the address check.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/clock.hpp"
#include "base/errors.hpp"
#include "base/pytext.hpp"
#include "lib/corvane_backend.hpp"
#include "test_controller_support.hpp"

namespace gatewarden {
namespace {

namespace cb = lib::corvane_backend;
using testing::ScriptedTransport;
using testing::TransportScope;
namespace trace = testing::trace;
using std::chrono::seconds;

const std::string kUrl = "https://ctrl.example.com/v2/api";

struct Expected {
    std::string printed;
    std::vector<clock::Duration> sleeps;
    // One of: the status of the returned reply, the returned text, the
    // message of the CorvaneException, or nothing returned.
    std::optional<long> status;
    std::optional<std::string> text;
    std::optional<std::string> error;
    size_t requests = 0;
};

struct RetryCase {
    std::string name;
    std::vector<ScriptedTransport::Outcome> script;
    std::string method = "POST";
    int retry_count = 5;
    std::string indent;
    Expected expected;
};

std::string listed(std::initializer_list<std::string> outcomes) {
    std::string out = trace::max_retry + "[";
    bool first = true;
    for (const auto& item : outcomes) {
        out += (first ? "" : ", ") + item;
        first = false;
    }
    return out + "]";
}

std::vector<clock::Duration> waits(std::initializer_list<int> secs) {
    std::vector<clock::Duration> out;
    for (int s : secs)
        out.push_back(seconds(s));
    return out;
}

std::vector<RetryCase> retryCases() {
    using T = ScriptedTransport;
    const std::string W = trace::not_responding();
    const std::string N = trace::not_found();
    const std::string refused = "'Connection refused'";
    const std::string r404 = "<Response [404]>";
    const std::string r500 = "<Response [500]>";
    const std::string I = "    ";
    const std::string untrusted =
        "The certificate of ctrl.example.com was refused: untrusted issuer (self-signed "
        "certificate)";
    return {
        {"unreachable",
         {T::refused(), T::refused(), T::refused(), T::refused(), T::refused()},
         "POST",
         5,
         "",
         {W + trace::wait_block(0) + W + trace::wait_block(1) + W + trace::wait_block(2) + W +
              trace::wait_block(3) + W,
          waits({1, 2, 4, 8}),
          {},
          {},
          listed({refused, refused, refused, refused, refused}),
          5}},
        {"unreachable_indented",
         {T::refused(), T::refused()},
         "GET",
         2,
         I,
         {trace::not_responding(I) + trace::wait_block(0, I) + trace::not_responding(I),
          waits({1}),
          {},
          {},
          listed({refused, refused}),
          2}},
        {"ok_on_third_try",
         {T::refused(), T::reply(503, "busy"), T::reply(200, "{\"return\": false}")},
         "POST",
         5,
         "",
         {W + trace::wait_block(0) + trace::wait_block(1), waits({1, 2}), 200, {}, {}, 3}},
        {"not_found_every_time",
         {T::reply(404), T::reply(404), T::reply(404), T::reply(404), T::reply(404)},
         "GET",
         5,
         "",
         {N + trace::wait_block(0) + N + trace::wait_block(1) + N + trace::wait_block(2) + N +
              trace::wait_block(3) + N,
          waits({1, 2, 4, 8}),
          {},
          {},
          listed({r404, r404, r404, r404, r404}),
          5}},
        {"not_found_then_unreachable",
         {T::reply(404), T::refused(), T::refused(), T::refused(), T::refused()},
         "POST",
         5,
         "",
         {N + trace::wait_block(0) + W + N + trace::wait_block(1) + W + N + trace::wait_block(2) +
              W + N + trace::wait_block(3) + W + N,
          waits({1, 2, 4, 8}),
          {},
          {},
          listed({r404, refused, refused, refused, refused}),
          5}},
        {"server_error_then_unreachable",
         {T::reply(500), T::refused(), T::refused(), T::refused(), T::refused()},
         "POST",
         5,
         "",
         {trace::wait_block(0) + W + trace::wait_block(1) + W + trace::wait_block(2) + W +
              trace::wait_block(3) + W,
          waits({1, 2, 4, 8}),
          {},
          {},
          listed({r500, refused, refused, refused, refused}),
          5}},
        {"one_try_fails_at_once",
         {T::reply(500)},
         "POST",
         1,
         "",
         {"", {}, {}, {}, listed({r500}), 1}},
        {"one_try_succeeds", {T::reply(200)}, "get", 1, "", {"", {}, 200, {}, {}, 1}},
        // No outage: another try would meet the same certificate, the same reply.
        {"refused_certificate_ends_the_tries",
         {T::refused(), T::untrusted(untrusted)},
         "POST",
         5,
         "",
         {trace::not_responding() + trace::wait_block(0),
          waits({1}),
          {},
          {},
          "ERROR: Failed to invoke Corvane API. " + untrusted,
          2}},
        {"oversized_reply_ends_the_tries",
         {T::oversized("its body is larger than 8 MiB")},
         "GET",
         5,
         "",
         {"",
          {},
          {},
          {},
          "ERROR: Failed to invoke Corvane API. The controller's reply to list_vpcs_summary was "
          "refused: its body is larger than 8 MiB",
          1}},
        {"no_try", {}, "POST", 0, "", {"", {}, {}, {}, {}, 0}},
        {"put_is_not_sent",
         {},
         "PUT",
         5,
         I,
         {trace::kw + "ERROR: Bad HTTPS request type: PUT\n" + trace::wait_block(0, I),
          waits({1}),
          {},
          "ERROR: Bad HTTPS request type: PUT",
          {},
          0}},
        {"put_with_one_try",
         {},
         "Put",
         1,
         I,
         {trace::kw + "ERROR: Bad HTTPS request type: Put\n", {}, {}, {}, listed({}), 0}},
    };
}

class RetryTable : public ::testing::TestWithParam<RetryCase> {};

TEST_P(RetryTable, PrintsWaitsAndEndsAsSpecified) {
    const RetryCase& c = GetParam();
    auto transport = std::make_shared<ScriptedTransport>();
    transport->script.assign(c.script.begin(), c.script.end());
    TransportScope scope(transport);
    clock::FakeClock fake_clock;

    ::testing::internal::CaptureStdout();
    std::optional<cb::SendResult> result;
    std::optional<std::string> error;
    try {
        result = cb::_send_corvane_api(kUrl, c.method, {{"action", "list_vpcs_summary"}},
                                       std::nullopt, c.retry_count, cb::kKeywordForLog, c.indent);
    } catch (const CorvaneException& e) {
        error = e.what();
    }
    const std::string printed = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(printed, c.expected.printed);
    EXPECT_EQ(fake_clock.sleeps(), c.expected.sleeps);
    EXPECT_EQ(transport->requests.size(), c.expected.requests);
    EXPECT_EQ(error, c.expected.error);
    if (c.expected.status) {
        ASSERT_TRUE(result && std::holds_alternative<http::Response>(*result));
        EXPECT_EQ(std::get<http::Response>(*result).status, *c.expected.status);
    } else if (c.expected.text) {
        ASSERT_TRUE(result && std::holds_alternative<std::string>(*result));
        EXPECT_EQ(std::get<std::string>(*result), *c.expected.text);
    } else if (!c.expected.error) {
        ASSERT_TRUE(result && std::holds_alternative<std::monostate>(*result));
    }
}

INSTANTIATE_TEST_SUITE_P(SendCorvaneApi, RetryTable, ::testing::ValuesIn(retryCases()),
                         [](const auto& info) { return info.param.name; });

TEST(SendCorvaneApi, AnUnexpectedFailurePrintsItsDiagnosticThreeTimesAndIsRetried) {
    auto transport = std::make_shared<ScriptedTransport>();
    transport->script = {ScriptedTransport::broken("bad state"), ScriptedTransport::reply(200)};
    TransportScope scope(transport);
    clock::FakeClock fake_clock;

    ::testing::internal::CaptureStdout();
    const auto result = cb::_send_corvane_api(kUrl, "POST", {}, std::nullopt, 5, "kw-", "  ");
    const std::string printed = ::testing::internal::GetCapturedStdout();

    const std::string diagnostic = describe_uncaught(std::runtime_error("bad state"));
    EXPECT_EQ(
        printed,
        "  kw-Oops! Corvane Migration Function caught an exception! The traceback message is: \n" +
            diagnostic + "\n" +
            "kw-Oops! Corvane Mogration Function caught an exception! The traceback message is: "
            "\n" +
            diagnostic + "\n" +
            "  kw-START: Wait until retry\n  kw-    i == 0\n"
            "  kw-    Wait for: 1 second(s) until next retry\n  kw-ENDED: Wait until retry  "
            "\n\n\n");
    EXPECT_EQ(cb::reply_of(result).status, 200);
    EXPECT_EQ(fake_clock.sleeps(), waits({1}));
}

TEST(SendCorvaneApi, MethodsInAnyCaseAreSentAsGetWithQueryOrPostWithForm) {
    auto transport = std::make_shared<ScriptedTransport>();
    transport->handler = [](const http::Request&) { return ScriptedTransport::reply(200); };
    TransportScope scope(transport);
    const http::Fields payload = {
        {"action", "list_vpcs_summary"}, {"CID", "c 1"}, {"account_name", ""}};
    const http::Fields headers = {{"X-Access-Key", "tok"}};

    for (const std::string method : {"post", "Post", "POST"}) {
        cb::_send_corvane_api(kUrl, method, payload, headers);
        const http::Request& sent = transport->requests.back();
        EXPECT_EQ(sent.method, "POST") << method;
        EXPECT_EQ(sent.url, kUrl);
        EXPECT_EQ(sent.body, "action=list_vpcs_summary&CID=c+1&account_name=");
        EXPECT_EQ(sent.headers, (http::Fields{{"Content-Type", "application/x-www-form-urlencoded"},
                                              {"X-Access-Key", "tok"}}));
    }
    for (const std::string method : {"get", "Get", "GET"}) {
        cb::_send_corvane_api(kUrl, method, payload, headers);
        const http::Request& sent = transport->requests.back();
        EXPECT_EQ(sent.method, "GET") << method;
        EXPECT_EQ(sent.url, kUrl + "?action=list_vpcs_summary&CID=c+1&account_name=");
        EXPECT_EQ(sent.body, "");
        EXPECT_TRUE(sent.headers.empty());
    }
}

TEST(SendCorvaneApi, SecretsNeverReachTheTraceOrTheError) {
    // A transport that quotes the whole request in its error texts.
    auto transport = std::make_shared<ScriptedTransport>();
    int tries = 0;
    transport->handler = [&](const http::Request& request) {
        std::string said = "failed: " + request.url + " " + request.body;
        for (const auto& [name, value] : request.headers)
            said += " " + name + ": " + value;
        return ++tries % 2 ? ScriptedTransport::refused(said) : ScriptedTransport::broken(said);
    };
    TransportScope scope(transport);
    clock::FakeClock fake_clock;

    for (const std::string method : {"GET", "POST"}) {
        ::testing::internal::CaptureStdout();
        std::string message;
        try {
            cb::_send_corvane_api(kUrl, method,
                                  {{"action", "login"},
                                   {"username", "ops"},
                                   {"password", "pa55-word"},
                                   {"CID", "sess-1d"}},
                                  http::Fields{{"X-Access-Key", "t0ken-x"}});
        } catch (const CorvaneException& e) {
            message = e.what();
        }
        const std::string printed = ::testing::internal::GetCapturedStdout();
        for (const std::string secret : {"pa55-word", "sess-1d", "t0ken-x"}) {
            EXPECT_EQ(printed.find(secret), std::string::npos) << method << " " << secret;
            EXPECT_EQ(message.find(secret), std::string::npos) << method << " " << secret;
        }
        EXPECT_NE(message.find("username=ops"), std::string::npos) << message;
    }
}

TEST(SendCorvaneApi, RefusesABadAddressBeforeSending) {
    auto transport = std::make_shared<ScriptedTransport>();
    TransportScope scope(transport);
    for (const std::string url :
         {"https://evil.example.com@ctrl/v2/api", "http://ctrl.example.com/v2/api",
          "https://ctrl.example.com/v2/api?CID=x", "https://ctrl example/v2/api", ""}) {
        EXPECT_THROW(cb::_send_corvane_api(url, "POST"), ValueError) << url;
        EXPECT_THROW(cb::post_form(url, {}), ValueError) << url;
    }
    EXPECT_TRUE(transport->requests.empty());
}

// --- controller address ---------------------------------------------------------

TEST(ControllerAddress, HostNamesAndIpAddressesWithAnOptionalPortOnly) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"10.1.2.3", true},
        {"10.1.2.3:8443", true},
        {"ctrl.example.com", true},
        {"ctrl-1.example.com:443", true},
        {"localhost", true},
        {"[::1]", true},
        {"[2001:db8::7]:8443", true},
        {"", false},
        {"ctrl.example.com/evil", false},
        {"ctrl.example.com?x=1", false},
        {"user@ctrl.example.com", false},
        {"ctrl.example.com#frag", false},
        {"ctrl example.com", false},
        {"ctrl.example.com:", false},
        {"ctrl.example.com:0", false},
        {"ctrl.example.com:65536", false},
        {"ctrl.example.com:44a", false},
        {"10.1.2.3:80:90", false},
        {"::1", false},
        {"[::1", false},
        {"[not-ipv6]", false},
        {"[::1]x", false},
        {"999.1.2.3", false},
        {"10.1.2", false},
        {"-ctrl.example.com", false},
        {"ctrl..example.com", false},
        // Names that resolve: "_" in a label, a fully qualified trailing dot.
        {"ctrl_1.example.com", true},
        {"_ctrl.example.com", true},
        {"ctrl.example.com.", true},
        {"ctrl.example.com.:8443", true},
        {"ctrl.example.com..", false},
        {".", false},
        {".ctrl.example.com", false},
        {"ctrl\n.example.com", false},
        {"https://ctrl.example.com", false},
    };
    for (const auto& [address, valid] : cases) {
        EXPECT_EQ(cb::is_valid_controller_address(address), valid) << py_repr_text(address);
        if (valid) {
            EXPECT_EQ(cb::controller_api_url(address, "v1"), "https://" + address + "/v1/api");
        } else {
            EXPECT_THROW(cb::controller_api_url(address), ValueError) << py_repr_text(address);
        }
    }
}

// --- reply checks -----------------------------------------------------------------

TEST(ReplyChecks, FalseOrZeroIsARefusal) {
    const std::vector<std::pair<Json, bool>> cases = {
        {Json{{"return", false}, {"reason", "it's not there"}}, false},
        {Json{{"return", 0}}, false},
        {Json{{"return", 0.0}}, false},
        {Json{{"return", true}, {"results", "ok"}}, true},
        {Json{{"return", 1}}, true},
        {Json{{"return", "false"}}, true},
        {Json{{"return", nullptr}}, true},
    };
    for (const auto& [reply, accepted] : cases) {
        testing::PackageLogCapture logs;
        EXPECT_EQ(cb::handleControllerApiFailure(reply), accepted) << reply.dump();
        if (accepted) {
            EXPECT_TRUE(logs.lines().empty());
            EXPECT_NO_THROW(cb::handleControllerApiFailureAndExit(reply));
        } else {
            const std::string line = "  " + py_str(reply);
            EXPECT_EQ(logs.lines(),
                      (std::vector<testing::LogLine>{{logging::ERROR, cb::kLoggerName, line}}));
            logs.clear();
            try {
                cb::handleControllerApiFailureAndExit(reply);
                ADD_FAILURE() << "no CorvaneException for " << reply.dump();
            } catch (const CorvaneException& e) {
                EXPECT_EQ(std::string(e.what()), line);
            }
            EXPECT_TRUE(logs.lines().empty());
        }
    }
}

TEST(ReplyChecks, AReplyWithoutReturnIsAMissingKey) {
    testing::PackageLogCapture logs;
    const Json reply = {{"results", "x"}};
    EXPECT_THROW(cb::handleControllerApiFailure(reply), KeyError);
    EXPECT_THROW(cb::handleControllerApiFailureAndExit(reply), KeyError);
    EXPECT_TRUE(logs.lines().empty());
}

TEST(ReplyChecks, SessionIdsPasswordsAndTokensAreMaskedInTheReplyText) {
    const Json reply = {{"return", false},
                        {"CID", "s3ss"},
                        {"results", {{"api_token", "t0k"}, {"password", "pw"}, {"user", "ops"}}}};
    testing::PackageLogCapture logs;
    EXPECT_FALSE(cb::handleControllerApiFailure(reply));
    EXPECT_EQ(logs.messages(),
              std::vector<std::string>{
                  "  {'return': False, 'CID': '********', 'results': {'api_token': '********', "
                  "'password': '********', 'user': 'ops'}}"});
}

// --- transport settings --------------------------------------------------------------

class Settings : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv(cb::kCaBundleEnv);
        dir_ = std::filesystem::temp_directory_path() / ("gw-ca-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        ca_ = (dir_ / "ca.pem").string();
        std::ofstream(ca_) << testing::kCaCertificate;
    }
    void TearDown() override {
        unsetenv(cb::kCaBundleEnv);
        cb::settings() = cb::Settings{};
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path dir_;
    std::string ca_;
};

TEST_F(Settings, TheConfiguredCaWinsOverTheEnvironmentWhichWinsOverTheSystemStore) {
    auto transport = std::make_shared<ScriptedTransport>();
    TransportScope scope(transport);
    clock::FakeClock fake_clock;
    EXPECT_EQ(cb::trusted_ca_bundle(), std::nullopt);
    const std::string env_ca = (dir_ / "env-ca.pem").string();
    std::ofstream(env_ca) << testing::kCaCertificate;
    setenv(cb::kCaBundleEnv, env_ca.c_str(), 1);
    EXPECT_EQ(cb::trusted_ca_bundle(), env_ca);
    cb::configure(Json{{"controller", {{"controller_ip", "1.2.3.4"}, {"ca_bundle", ca_}}}});
    EXPECT_EQ(cb::trusted_ca_bundle(), ca_);
    cb::configure(Json{{"controller", {{"ca_bundle", nullptr}}}});
    EXPECT_EQ(cb::trusted_ca_bundle(), env_ca);
    // A variable naming no file is a clear error before any request.
    setenv(cb::kCaBundleEnv, (dir_ / "missing.pem").c_str(), 1);
    EXPECT_THROW(cb::trusted_ca_bundle(), ValueError);
    EXPECT_THROW(cb::_send_corvane_api(kUrl, "GET"), ValueError);
    EXPECT_TRUE(transport->requests.empty());
}

TEST_F(Settings, EveryRequestCarriesTheCaAndTheTimeouts) {
    cb::configure(Json{
        {"controller", {{"ca_bundle", ca_}, {"connect_timeout", 2.5}, {"request_timeout", 600}}}});
    auto transport = std::make_shared<ScriptedTransport>();
    transport->handler = [](const http::Request&) { return ScriptedTransport::reply(200); };
    TransportScope scope(transport);

    cb::_send_corvane_api(kUrl, "GET");
    cb::post_form(kUrl, {{"action", "x"}});
    cb::get_form(kUrl, {{"action", "x"}});
    cb::get_query(kUrl, {{"action", "x"}});
    ASSERT_EQ(transport->requests.size(), 4u);
    for (const auto& sent : transport->requests) {
        EXPECT_EQ(sent.ca_bundle, ca_);
        EXPECT_EQ(sent.connect_timeout, std::chrono::milliseconds(2500));
        EXPECT_EQ(sent.total_timeout, std::chrono::milliseconds(600'000));
        EXPECT_EQ(sent.reply_limit, cb::kReplyLimit);
    }
    EXPECT_EQ(transport->requests[2].method, "GET");
    EXPECT_EQ(transport->requests[2].body, "action=x");
    EXPECT_EQ(transport->requests[3].url, kUrl + "?action=x");
}

TEST_F(Settings, DefaultsAreGenerousAndBadValuesAreRefused) {
    cb::configure(Json{{"id", "x"}});
    EXPECT_GE(cb::settings().connect_timeout, std::chrono::seconds(10));
    EXPECT_GE(cb::settings().total_timeout, std::chrono::minutes(15));
    const std::vector<Json> bad = {
        {{"controller", {{"ca_bundle", (dir_ / "missing.pem").string()}}}},
        {{"controller", {{"ca_bundle", 5}}}},
        {{"controller", {{"ca_bundle", ""}}}},
        {{"controller", {{"connect_timeout", 0}}}},
        {{"controller", {{"request_timeout", -3}}}},
        {{"controller", {{"request_timeout", "60"}}}},
        {{"controller", {{"connect_timeout", true}}}},
    };
    for (const auto& config : bad) {
        EXPECT_THROW(cb::configure(config), ValueError) << config.dump();
    }
}

// A CA file the TLS layer could not use is named with its problem before the
// first request, not found out as five failed connections.
TEST_F(Settings, ACaFileWithoutACertificateIsNamedBeforeAnyRequest) {
    auto transport = std::make_shared<ScriptedTransport>();
    TransportScope scope(transport);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty.pem", ""},
        {"text.pem", "not a certificate\n"},
        {"key-only.pem", "-----BEGIN PRIVATE KEY-----\nMIGHAgEA\n-----END PRIVATE KEY-----\n"},
        {"cut.pem", std::string(testing::kCaCertificate).substr(0, 200)},
    };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        const std::string path = (dir_ / name).string();
        std::ofstream(path) << content;
        for (const bool from_env : {false, true}) {
            cb::settings() = cb::Settings{};
            unsetenv(cb::kCaBundleEnv);
            try {
                if (from_env) {
                    setenv(cb::kCaBundleEnv, path.c_str(), 1);
                    cb::_send_corvane_api(kUrl, "GET");
                } else {
                    cb::configure(Json{{"controller", {{"ca_bundle", path}}}});
                }
                ADD_FAILURE() << "accepted";
            } catch (const ValueError& error) {
                const std::string text = error.what();
                EXPECT_NE(text.find(path), std::string::npos) << text;
                EXPECT_NE(text.find("holds no PEM certificate"), std::string::npos) << text;
                EXPECT_NE(text.find(from_env ? cb::kCaBundleEnv : "controller.ca_bundle"),
                          std::string::npos)
                    << text;
            }
        }
    }
    EXPECT_TRUE(transport->requests.empty());
    // The environment's file is checked by configure too, before anything runs.
    setenv(cb::kCaBundleEnv, (dir_ / "empty.pem").c_str(), 1);
    EXPECT_THROW(cb::configure(Json{{"id", "x"}}), ValueError);
}

TEST(Timeouts, AnExpiredTimeoutIsRetriedLikeAConnectionFailure) {
    auto transport = std::make_shared<ScriptedTransport>();
    transport->script = {ScriptedTransport::refused("Operation timed out after 30000 milliseconds"),
                         ScriptedTransport::reply(200)};
    TransportScope scope(transport);
    clock::FakeClock fake_clock;
    ::testing::internal::CaptureStdout();
    const auto result = cb::_send_corvane_api(kUrl, "POST");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              trace::not_responding() + trace::wait_block(0));
    EXPECT_EQ(cb::reply_of(result).status, 200);
}

TEST(DirectRequests, ParseReplyWhateverTheStatusAndRefuseNonJson) {
    http::Response reply;
    reply.status = 500;
    reply.body = R"({"return": false, "reason": "x"})";
    EXPECT_EQ(cb::parse_reply(reply), (Json{{"return", false}, {"reason", "x"}}));
    reply.body = "<html>Bad gateway</html>";
    EXPECT_THROW(cb::parse_reply(reply), ValueError);
    // Nested far deeper than any reply, it is no JSON the client reads.
    reply.status = 200;
    reply.body = std::string(200'000, '[') + std::string(200'000, ']');
    try {
        cb::parse_reply(reply);
        ADD_FAILURE() << "read";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "The controller's reply is not JSON (HTTP status 200)");
    }
}

// A reply too large names the action it answered; a refused certificate
// keeps its kind, so that no caller takes it for an outage.
TEST(DirectRequests, TransportRefusalsKeepTheirKindAndNameTheAction) {
    auto transport = std::make_shared<ScriptedTransport>();
    TransportScope scope(transport);
    transport->script = {ScriptedTransport::oversized("its body is larger than 8 MiB")};
    try {
        cb::post_form(kUrl, {{"CID", "s3ss"}, {"action", "create_multicloud_primary_gateway"}});
        ADD_FAILURE();
    } catch (const http::ReplyTooLarge& e) {
        EXPECT_STREQ(e.what(),
                     "The controller's reply to create_multicloud_primary_gateway was refused: its "
                     "body is larger than 8 MiB");
    }
    transport->script = {ScriptedTransport::untrusted("The certificate of c was refused: expired")};
    EXPECT_THROW(cb::get_query(kUrl, {{"action", "get_gateway_info"}}), http::CertificateError);
}

TEST(DirectRequests, ConnectionFailuresLoseTheirSecrets) {
    auto transport = std::make_shared<ScriptedTransport>();
    transport->handler = [](const http::Request& request) {
        return ScriptedTransport::refused("could not reach " + request.url + " with " +
                                          request.body);
    };
    TransportScope scope(transport);
    try {
        cb::get_query(kUrl, {{"CID", "s3ss"}, {"action", "get_gateway_info"}});
        ADD_FAILURE();
    } catch (const http::ConnectionError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "could not reach " + kUrl + "?CID=********&action=get_gateway_info with ");
    }
    try {
        cb::post_form(kUrl,
                      {{"CID", "s3ss"}, {"username", "ops"}, {"password", "pw!"}, {"action", "x"}});
        ADD_FAILURE();
    } catch (const http::ConnectionError& e) {
        const std::string text = e.what();
        EXPECT_EQ(text.find("s3ss"), std::string::npos) << text;
        EXPECT_EQ(text.find("pw"), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace gatewarden
