// What the end-to-end drivers share: reading their request, reading texts of
// it, publishing an EC2 client, sending log records to standard error, and
// the JSON forms of an error and of the fake clock's sleeps.
#pragma once

#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include "aws/client.hpp"
#include "base/clock.hpp"
#include "base/errors.hpp"
#include "base/logging.hpp"
#include "base/value.hpp"
#include "core/Globals.hpp"
#include "lib/aws_auth.hpp"

namespace gatewarden::driver {

inline std::string standardInput() {
    return std::string(std::istreambuf_iterator<char>(std::cin), {});
}

// The request text: the driver's second argument when given, else all of
// standard input.
inline std::string requestText(int argc, char** argv) {
    return argc > 2 ? std::string(argv[2]) : standardInput();
}

// The JSON request of `text`; an empty text is an empty mapping.
inline Json parseRequest(const std::string& text) {
    return text.empty() ? Json::object() : Json::parse(text);
}

// The text at `key` of the request, `fallback` when it is absent or no text.
inline std::string text(const Json& request, const char* key, const std::string& fallback = "") {
    const auto value = get(request, key);
    return value && value->is_string() ? value->get<std::string>() : fallback;
}

// Publishes a client manager that holds only `ec2`, for the mementos'
// restores.
inline void publishEc2Client(const std::shared_ptr<aws::ServiceClient>& ec2) {
    core::Globals::aws_client_manager =
        std::make_shared<lib::aws_auth::AwsClientManager>(ec2, nullptr, nullptr);
}

// Sends the tool's log records from `level` up to standard error, each line
// formatted by `format`.
inline void logToStandardError(int level, const std::string& format = "%(message)s") {
    auto handler = std::make_shared<logging::StreamHandler>(stderr);
    handler->setFormatter(logging::Formatter(format));
    auto& package = logging::getLogger("gatewarden");
    package.setLevel(level);
    package.addHandler(handler);
}

// {"type", "text"} of an error.
inline Json errorRecord(const std::exception& error) {
    return Json{{"type", exception_type_name(error)}, {"text", error.what()}};
}

// The fake clock's sleeps in milliseconds, oldest first.
inline Json sleepsOf(const clock::FakeClock& fake) {
    Json sleeps = Json::array();
    for (const auto& sleep : fake.sleeps()) {
        sleeps.push_back(sleep.count());
    }
    return sleeps;
}

}  // namespace gatewarden::driver
