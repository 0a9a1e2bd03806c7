// Helpers of the AWS layer's unit tests: a rule-based HTTP transport installed
// for the process, environment variables set for one test, and the frame of
// a test of the model-driven clients.
#pragma once

#include <unistd.h>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <vector>

#include <gtest/gtest.h>

#include "aws/session.hpp"
#include "base/clock.hpp"
#include "base/http.hpp"

namespace gatewarden::testing {

// Answers each request with the first rule whose predicate matches; records
// every request. A rule may be limited to a number of uses. Unmatched
// requests get a ConnectionError, as an unreachable host would.
class RuleTransport : public http::Transport {
  public:
    using Match = std::function<bool(const http::Request&)>;
    using Answer = std::function<http::Response(const http::Request&)>;

    void on(Match match, Answer answer, int times = -1) {
        rules_.push_back({std::move(match), std::move(answer), times});
    }
    void reply(Match match, long status, std::string body, int times = -1,
               http::Fields headers = {}) {
        on(
            std::move(match),
            [=](const http::Request&) {
                return http::Response{status, headers, body};
            },
            times);
    }
    void drop(Match match, int times = -1) {
        on(
            std::move(match),
            [](const http::Request& r) -> http::Response {
                throw http::ConnectionError("dropped: " + r.url);
            },
            times);
    }

    http::Response send(const http::Request& request) override {
        requests.push_back(request);
        if (request.body_source) {
            // Taken as a server would: every byte, read from the source now.
            requests.back().body = http::read_all(*request.body_source);
        }
        for (auto& rule : rules_) {
            if (rule.times != 0 && rule.match(requests.back())) {
                if (rule.times > 0) {
                    --rule.times;
                }
                return rule.answer(requests.back());
            }
        }
        throw http::ConnectionError("no route to " + request.url);
    }

    // Forgets the rules and the requests.
    void reset() {
        rules_.clear();
        requests.clear();
    }

    // Requests whose body or URL holds `text`.
    std::vector<http::Request> with(const std::string& text) const {
        std::vector<http::Request> out;
        for (const auto& r : requests) {
            if (r.body.find(text) != std::string::npos || r.url.find(text) != std::string::npos) {
                out.push_back(r);
            }
        }
        return out;
    }

    std::vector<http::Request> requests;

  private:
    struct Rule {
        Match match;
        Answer answer;
        int times;
    };
    std::deque<Rule> rules_;
};

inline RuleTransport::Match body_has(std::string text) {
    return [text](const http::Request& r) { return r.body.find(text) != std::string::npos; };
}
inline RuleTransport::Match url_has(std::string text) {
    return [text](const http::Request& r) { return r.url.find(text) != std::string::npos; };
}

// Installs a RuleTransport for the test's lifetime.
class RuleTransportScope {
  public:
    RuleTransportScope() : transport_(std::make_shared<RuleTransport>()) {
        http::set_transport(transport_);
    }
    ~RuleTransportScope() { http::set_transport(nullptr); }
    RuleTransport& operator*() { return *transport_; }
    RuleTransport* operator->() { return transport_.get(); }

  private:
    std::shared_ptr<RuleTransport> transport_;
};

// Sets (or, with nullopt, unsets) environment variables for one scope and
// restores them after. Every AWS_* variable of the machine is cleared first so
// that nothing outside the test is read.
class EnvScope {
  public:
    explicit EnvScope(const std::map<std::string, std::optional<std::string>>& values = {}) {
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (entry.starts_with("AWS_")) {
                const auto eq = entry.find('=');
                saved_.emplace(entry.substr(0, eq), entry.substr(eq + 1));
            }
        }
        for (const auto& [name, value] : saved_) {
            ::unsetenv(name.c_str());
        }
        // Shared files of the machine must not leak into tests.
        set("AWS_CONFIG_FILE", "/dev/null");
        set("AWS_SHARED_CREDENTIALS_FILE", "/dev/null");
        set("AWS_EC2_METADATA_DISABLED", "true");
        for (const auto& [name, value] : values) {
            set(name, value);
        }
    }
    ~EnvScope() {
        for (const auto& name : touched_) {
            ::unsetenv(name.c_str());
        }
        for (const auto& [name, value] : saved_) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    void set(const std::string& name, const std::optional<std::string>& value) {
        touched_.push_back(name);
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }

  private:
    std::map<std::string, std::string> saved_;
    std::vector<std::string> touched_;
};

// A test of the model-driven clients: credentials, a region and an endpoint
// from the environment, a scripted transport and a clock that never sleeps.
class ScriptedClientTest : public ::testing::Test {
  protected:
    EnvScope env{{{"AWS_ACCESS_KEY_ID", "AKID"},
                  {"AWS_SECRET_ACCESS_KEY", "secret"},
                  {"AWS_DEFAULT_REGION", "eu-west-1"},
                  {"AWS_ENDPOINT_URL", "http://aws.test"}}};
    RuleTransportScope transport;
    clock::FakeClock fake_clock;

    std::shared_ptr<aws::ServiceClient> ec2() { return aws::Session().client("ec2"); }
};

}  // namespace gatewarden::testing
