// Test helpers for the controller client's unit tests: a scripted HTTP
// transport, a log capture and the pieces of the printed request trace.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/http.hpp"
#include "base/logging.hpp"

namespace gatewarden::testing {

// A self-signed CA certificate; nothing is ever verified against it here.
inline constexpr const char* kCaCertificate = R"(-----BEGIN CERTIFICATE-----
MIIBmjCCAUGgAwIBAgIUfxWSA3VSAxePDUpIEXHG/vtiO48wCgYIKoZIzj0EAwIw
IjEgMB4GA1UEAwwXZ2F0ZXdhcmRlbiB1bml0IHRlc3QgQ0EwIBcNMjYxMjE3MDcy
MTQzWhgPMjEyNjExMjMwNzIxNDNaMCIxIDAeBgNVBAMMF2dhdGV3YXJkZW4gdW5p
dCB0ZXN0IENBMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEKGhEbknxuME/aS0A
orA0ikLyR3Mc3QyMCxKwhA5toR/3ASdqFKjJgtcvYws4d63L5wlUFihicBolko3D
F65H1aNTMFEwHQYDVR0OBBYEFOTUmXjoMZmuHxS+CpBsGtwpCcI8MB8GA1UdIwQY
MBaAFOTUmXjoMZmuHxS+CpBsGtwpCcI8MA8GA1UdEwEB/wQFMAMBAf8wCgYIKoZI
zj0EAwIDRwAwRAIgUxD72ZSQG0hkChGHwC3HO30xLrkCPPmKIZ8xX53IGJgCIBIF
fhRR0qe4iArQfJ7NYgmGVBPUO6E+w+jlvybiAZVU
-----END CERTIFICATE-----
)";

// Answers requests from a script of outcomes, then from a handler; journals
// every request it gets.
class ScriptedTransport : public http::Transport {
  public:
    struct Outcome {
        long status = 200;
        std::string body;
        std::string connection_error;   // when set: ConnectionError with this text
        std::string other_error;        // when set: std::runtime_error with this text
        std::string certificate_error;  // when set: CertificateError with this text
        std::string too_large;          // when set: ReplyTooLarge with this text
    };
    static Outcome reply(long status, std::string body = "{}") {
        return {status, std::move(body), "", "", "", ""};
    }
    static Outcome refused(std::string text = "Connection refused") {
        return {0, "", std::move(text), "", "", ""};
    }
    static Outcome broken(std::string text) { return {0, "", "", std::move(text), "", ""}; }
    static Outcome untrusted(std::string text) { return {0, "", "", "", std::move(text), ""}; }
    static Outcome oversized(std::string text) { return {0, "", "", "", "", std::move(text)}; }

    std::deque<Outcome> script;
    std::function<Outcome(const http::Request&)> handler;
    std::vector<http::Request> requests;

    http::Response send(const http::Request& request) override {
        requests.push_back(request);
        Outcome outcome;
        if (!script.empty()) {
            outcome = script.front();
            script.pop_front();
        } else if (handler) {
            outcome = handler(request);
        } else {
            ADD_FAILURE() << "unexpected request to " << request.url;
            outcome = refused("no answer scripted");
        }
        if (!outcome.connection_error.empty())
            throw http::ConnectionError(outcome.connection_error);
        if (!outcome.other_error.empty())
            throw std::runtime_error(outcome.other_error);
        if (!outcome.certificate_error.empty())
            throw http::CertificateError(outcome.certificate_error);
        if (!outcome.too_large.empty())
            throw http::ReplyTooLarge(outcome.too_large);
        http::Response response;
        response.status = outcome.status;
        response.body = outcome.body;
        return response;
    }
};

// Installs a transport for the scope of a test.
class TransportScope {
  public:
    explicit TransportScope(std::shared_ptr<http::Transport> transport) {
        http::set_transport(std::move(transport));
    }
    ~TransportScope() { http::set_transport(nullptr); }
    TransportScope(const TransportScope&) = delete;
    TransportScope& operator=(const TransportScope&) = delete;
};

struct LogLine {
    int level;
    std::string name;
    std::string message;
    bool operator==(const LogLine&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const LogLine& line) {
    return out << "{" << line.level << ", " << line.name << ", \"" << line.message << "\"}";
}

// Records what reaches the "gatewarden" logger tree, from DEBUG up, with the
// logger names; logging is reset before and after.
class PackageLogCapture {
  public:
    PackageLogCapture() : handler_(std::make_shared<Recorder>(this)) {
        logging::resetForTests();
        auto& root = logging::getLogger("gatewarden");
        root.setLevel(logging::DEBUG);
        root.addHandler(handler_);
    }
    ~PackageLogCapture() { logging::resetForTests(); }
    PackageLogCapture(const PackageLogCapture&) = delete;
    PackageLogCapture& operator=(const PackageLogCapture&) = delete;

    const std::vector<LogLine>& lines() const { return lines_; }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& line : lines_)
            out.push_back(line.message);
        return out;
    }
    std::string all_text() const {
        std::string out;
        for (const auto& line : lines_)
            out += line.message + "\n";
        return out;
    }
    void clear() { lines_.clear(); }

  private:
    class Recorder : public logging::Handler {
      public:
        explicit Recorder(PackageLogCapture* owner) : owner_(owner) {}
        void emit(const logging::LogRecord& record) override {
            owner_->lines_.push_back({record.levelno, record.name, record.message});
        }

      private:
        PackageLogCapture* owner_;
    };
    std::shared_ptr<Recorder> handler_;
    std::vector<LogLine> lines_;
};

// Pieces of the printed trace of the generic controller request.
namespace trace {
inline const std::string kw = "cvn-migration-function---";
inline std::string not_responding(const std::string& indent = "") {
    return indent + kw + "WARNING: Oops, it looks like the server is not responding...\n";
}
inline std::string not_found(const std::string& indent = "") {
    return indent + kw + "ERROR: Oops, 404 Not Found. Please check your URL or route path...\n";
}
inline std::string wait_block(int i, const std::string& indent = "") {
    return indent + kw + "START: Wait until retry\n" + indent + kw +
           "    i == " + std::to_string(i) + "\n" + indent + kw +
           "    Wait for: " + std::to_string(1 << i) + " second(s) until next retry\n" + indent +
           kw + "ENDED: Wait until retry  \n\n\n";
}
inline const std::string max_retry =
    "ERROR: Failed to invoke Corvane API. Max retry exceeded. The following includes all retry "
    "responses: ";
}  // namespace trace

}  // namespace gatewarden::testing
