// The spoke unit tests' fixture: the controller stand-in installed, log
// captures, the run-wide settings of one test, and sized NAT gateway records.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/http.hpp"
#include "base/logging.hpp"
#include "base/value.hpp"
#include "core/Globals.hpp"
#include "lib/ngw.hpp"
#include "support/fake_controller.hpp"
#include "support/log_capture.hpp"

namespace gatewarden::testing {

// Installs the fake controller and the settings a running workflow publishes.
class SpokeTest : public ::testing::Test {
  protected:
    static constexpr const char* kCid = "cid-0001";
    static constexpr const char* kV1 = "https://ctl.example:8443/v1/api";
    static constexpr const char* kV2 = "https://ctl.example:8443/v2/api";

    SpokeTest() : controller(std::make_shared<FakeController>()) {
        core::Globals::reset();
        core::Globals::CID = kCid;
        core::Globals::controller_ip = "ctl.example:8443";
        core::Globals::dry_run = false;
        http::set_transport(controller);
    }
    ~SpokeTest() override {
        http::set_transport(nullptr);
        core::Globals::reset();
        core::Globals::CID.clear();
        core::Globals::controller_ip.clear();
    }

    using Texts = std::vector<std::string>;

    // The module's own lines.
    Texts steps() const { return spoke_log.messages(); }
    Texts infos() const {
        Texts out;
        for (const auto& entry : spoke_log.entries()) {
            if (entry.level == logging::INFO)
                out.push_back(entry.message);
        }
        return out;
    }
    // The operation names of the banners written.
    Texts banners() const {
        Texts out;
        for (const auto& line : banner_log.messages()) {
            if (!line.empty() && line.front() != '-')
                out.push_back(line);
        }
        return out;
    }
    // ERROR lines: the reply checks' and the module's own.
    std::size_t errors() const {
        return client_log.messages(logging::ERROR).size() +
               spoke_log.messages(logging::ERROR).size();
    }
    std::size_t lineCount() const {
        return spoke_log.entries().size() + banner_log.entries().size() +
               client_log.entries().size();
    }
    void clearLogs() {
        spoke_log.clear();
        banner_log.clear();
        client_log.clear();
    }

    std::shared_ptr<FakeController> controller;
    LogCapture spoke_log{"gatewarden.lib.spoke"};
    LogCapture banner_log{"gatewarden.lib.utillib"};
    LogCapture client_log{"gatewarden.lib.corvane_backend"};
};

// A sized NAT gateway record in subnet `cidr`.
inline lib::ngw::NgwInfoPtr ngw_record(const std::string& id, const std::string& cidr,
                                       Json size = "t3.small") {
    return std::make_shared<lib::ngw::NgwInfo>(Json{{"NatGatewayId", id},
                                                    {"SubnetId", "subnet-" + id},
                                                    {"NatGatewayAddresses", Json::array()},
                                                    {"subnet_cidr", cidr},
                                                    {"gw_sizing", size}});
}

}  // namespace gatewarden::testing
