// Shared pieces of the option-driven road's unit tests: a fixed local time
// for the console lines, a scratch folder, a scripted terminal and the
// controller stand-in behind the HTTP transport.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "gatewarden/legacy.hpp"
#include "support/fake_controller.hpp"
#include "support/fake_nat_network.hpp"
#include "support/temp_folder.hpp"
#include "test_controller_support.hpp"

namespace gatewarden::testing {

// The fake clock's start, as the console lines show it in UTC.
inline constexpr const char* kConsoleTime = "2023-11-14 22:13:20";

inline std::string console(const std::string& message) {
    return std::string(kConsoleTime) + " " + message;
}

// The printed text as lines, without their line ends.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Answers prompts from a script; nothing (the end of the input) once the
// script runs out. Records every prompt it showed.
class ScriptedTerminal : public gatewarden::Terminal {
  public:
    std::deque<std::optional<std::string>> answers;
    std::vector<std::string> prompts;

    std::optional<std::string> read_password(const std::string& prompt) override {
        return answer("password: " + prompt);
    }
    std::optional<std::string> read_line(const std::string& prompt) override {
        return answer("line: " + prompt);
    }

  private:
    std::optional<std::string> answer(const std::string& prompt) {
        prompts.push_back(prompt);
        if (answers.empty()) {
            return std::nullopt;
        }
        auto next = answers.front();
        answers.pop_front();
        return next;
    }
};

// UTC, a fixed clock, a scratch folder and a controller stand-in for each
// test.
class LegacyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
        setenv("TZ", "UTC", 1);
        tzset();
        dir = testing_support::makeTempFolder("gw-legacy");
        controller = std::make_shared<FakeController>();
        http::set_transport(controller);
    }
    void TearDown() override {
        http::set_transport(nullptr);
        std::filesystem::remove_all(dir);
        if (saved_tz_) {
            setenv("TZ", saved_tz_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

    std::string path(const std::string& relative) const { return dir + "/" + relative; }
    std::string file(const std::string& relative) const { return files::read_file(path(relative)); }
    std::vector<std::string> printed() const { return lines_of(out.str()); }

    gatewarden::LegacyController session() const {
        return {"https://127.0.0.1:8443/v1/api", "cid-1", "admin", "Pa55-word"};
    }

    clock::FakeClock fake_clock;
    std::string dir;
    std::shared_ptr<FakeController> controller;
    std::ostringstream out;

  private:
    std::optional<std::string> saved_tz_;
};

}  // namespace gatewarden::testing

// The names the road's test programs share.
namespace legacy_test {
using gatewarden::Json;
using gatewarden::SystemExit;
using gatewarden::testing::console;
using gatewarden::testing::FakeNatNetwork;
using gatewarden::testing::Fields;
using gatewarden::testing::LegacyTest;
using gatewarden::testing::ok;
using gatewarden::testing::Received;
using gatewarden::testing::refused;
using gatewarden::testing::ScriptedTerminal;
using gatewarden::testing::ScriptedTransport;
namespace gw = gatewarden::gatewarden;
}  // namespace legacy_test
