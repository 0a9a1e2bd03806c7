// The fixture of the NAT gateway and route table library tests: a stateful
// EC2 fake published as the run's EC2 client, a temporary backup folder, and
// the log lines the libraries write.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/logging.hpp"
#include "commands/history.hpp"
#include "core/Globals.hpp"
#include "lib/aws_auth.hpp"
#include "support/fake_nat_network.hpp"
#include "support/log_capture.hpp"

namespace gatewarden::testing {

class LibraryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        logging::resetForTests();
        core::Globals::reset();
        commands::resetHistoriesForTests();
        log_ = std::make_unique<LogCapture>("gatewarden");
        std::string pattern =
            (std::filesystem::path(::testing::TempDir()) / "ngwrt-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        core::Globals::aws_client_manager =
            std::make_shared<lib::aws_auth::AwsClientManager>(ec2, nullptr, nullptr);
    }

    void TearDown() override {
        log_.reset();
        std::filesystem::remove_all(dir);
        core::Globals::reset();
        commands::resetHistoriesForTests();
        logging::resetForTests();
    }

    // "LEVEL message" of every record, in order; the operation banners are
    // left out unless asked for.
    std::vector<std::string> lines(bool with_banners = false) const {
        static const std::string rule = "WARNING " + std::string(45, '-');
        std::vector<std::string> out;
        for (const auto& entry : log_->entries()) {
            const std::string line = logging::getLevelName(entry.level) + " " + entry.message;
            const bool banner = line == "WARNING " || line == rule;
            if (with_banners || !banner) {
                out.push_back(line);
            }
        }
        return out;
    }
    void clearLines() { log_->clear(); }

    std::string read(const std::string& path) const { return files::read_file(path); }

    std::shared_ptr<FakeNatNetwork> ec2 = std::make_shared<FakeNatNetwork>();
    std::string dir;

  private:
    std::unique_ptr<LogCapture> log_;
};

}  // namespace gatewarden::testing
