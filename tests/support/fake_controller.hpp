// A stand-in for the Corvane controller behind the HTTP transport: it answers
// each request by its action (scripted replies or handlers) and journals what
// it received, decoded: method, path, query and form fields in order.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http.hpp"
#include "base/value.hpp"

namespace gatewarden::testing {

using Fields = std::vector<std::pair<std::string, std::string>>;

inline std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

inline Fields decode_fields(std::string_view text) {
    Fields fields;
    while (!text.empty()) {
        const auto amp = text.find('&');
        const std::string_view pair = text.substr(0, amp);
        const auto eq = pair.find('=');
        fields.emplace_back(
            percent_decode(pair.substr(0, eq)),
            eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1)));
        text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    }
    return fields;
}

// What the controller received: one entry per request.
struct Received {
    std::string method;
    std::string path;  // "/v1/api" or "/v2/api"
    Fields query;
    Fields form;  // decoded body, when it is form-encoded
    std::string action;

    std::string field(const std::string& name) const {
        for (const auto* part : {&query, &form}) {
            for (const auto& [key, value] : *part) {
                if (key == name)
                    return value;
            }
        }
        return "<absent>";
    }
};

// Answers each request by its action: first from the queued one-off replies,
// then from the action's handler. A request nobody scripted fails the test.
class FakeController : public http::Transport {
  public:
    using Handler = std::function<Json(const Received&)>;

    // Every request of `action` gets `reply`.
    void on(const std::string& action, Json reply) {
        handlers_[action] = [reply](const Received&) { return reply; };
    }
    void on(const std::string& action, Handler handler) { handlers_[action] = std::move(handler); }
    // The next request of `action` gets `reply`.
    void once(const std::string& action, Json reply) {
        queued_[action].push_back(std::move(reply));
    }
    // The next request of `action` is carried out by its handler (what the
    // controller did), and then the answer is lost: an HTTP `status` with
    // `body` (a gateway error page), or, with status 0, no answer at all.
    void actsThenBreaks(const std::string& action, long status,
                        std::string body = "<html><body>502 Bad Gateway</body></html>") {
        broken_[action].push_back({status, std::move(body)});
    }

    const std::vector<Received>& journal() const { return journal_; }
    std::vector<std::string> actions() const {
        std::vector<std::string> out;
        for (const auto& entry : journal_)
            out.push_back(entry.action);
        return out;
    }
    std::vector<Received> of(const std::string& action) const {
        std::vector<Received> out;
        for (const auto& entry : journal_) {
            if (entry.action == action)
                out.push_back(entry);
        }
        return out;
    }
    void clear() { journal_.clear(); }

    http::Response send(const http::Request& request) override {
        Received entry;
        entry.method = request.method;
        std::string url = request.url;
        const auto question = url.find('?');
        if (question != std::string::npos) {
            entry.query = decode_fields(std::string_view(url).substr(question + 1));
            url.resize(question);
        }
        const auto slash = url.find('/', std::string_view("https://").size());
        entry.path = slash == std::string::npos ? "" : url.substr(slash);
        bool form_body = false;
        for (const auto& [name, value] : request.headers) {
            if (name == "Content-Type" && value == "application/x-www-form-urlencoded")
                form_body = true;
        }
        if (!request.body.empty()) {
            EXPECT_TRUE(form_body) << "a body without the form content type";
            entry.form = decode_fields(request.body);
        }
        entry.action = entry.field("action");
        journal_.push_back(entry);

        Json reply;
        if (auto queued = queued_.find(entry.action);
            queued != queued_.end() && !queued->second.empty()) {
            reply = queued->second.front();
            queued->second.pop_front();
        } else if (auto handler = handlers_.find(entry.action); handler != handlers_.end()) {
            reply = handler->second(entry);
        } else {
            ADD_FAILURE() << "unexpected controller action " << entry.action;
            reply = Json{{"return", false}, {"reason", "not scripted"}};
        }
        http::Response response;
        response.status = 200;
        response.body = reply.dump();
        if (auto broken = broken_.find(entry.action);
            broken != broken_.end() && !broken->second.empty()) {
            const auto [status, body] = broken->second.front();
            broken->second.pop_front();
            if (status == 0) {
                throw http::ConnectionError("Connection reset by peer (the answer was lost)");
            }
            response.status = status;
            response.body = body;
        }
        return response;
    }

  private:
    std::map<std::string, std::deque<std::pair<long, std::string>>> broken_;
    std::map<std::string, Handler> handlers_;
    std::map<std::string, std::deque<Json>> queued_;
    std::vector<Received> journal_;
};

// Controller replies: accepted with `results`, or refused.
inline Json ok(Json results = "done") {
    return Json{{"return", true}, {"results", std::move(results)}};
}
inline Json refused(const std::string& reason = "refused") {
    return Json{{"return", false}, {"reason", reason}};
}

}  // namespace gatewarden::testing
