// Runs the steps of the NAT gateway and route table libraries against the
// EC2 endpoint of the environment, for the end-to-end tests.
//
//   ngwrt_scenario forward {"region", "vpc_id", "backupdir", "entries", "origin",
//                           "target", "tag", "dry_run"}
//       takes a route snapshot of every entry with `tag`, moves the traffic
//       of entry `origin` to the subnet of entry `target`, and deletes the
//       origin NAT gateway; each step's memento goes on the memento stack of
//       `backupdir`.
//   ngwrt_scenario revert {"region", "backupdir", "dry_run"}
//       pops every memento of that stack, newest first, and restores it.
//
// `entries` are command history entries (ngw_id, subnet_id, eip, ...). The
// log goes to standard error; standard output gets {"stack": [class names
// left on the stack], "status": the run's exit status}.
#include <iostream>

#include "aws/session.hpp"
#include "base/errors.hpp"
#include "base/logging.hpp"
#include "base/value.hpp"
#include "commands/history.hpp"
#include "commands/step_runner.hpp"
#include "core/FailureStatusHandler.hpp"
#include "core/Globals.hpp"
#include "core/RunExitStatus.hpp"
#include "driver_support.hpp"
#include "lib/aws_auth.hpp"
#include "lib/ngw.hpp"
#include "lib/rtbl.hpp"

using namespace gatewarden;
using commands::MementoHistory;

namespace {

void setUpLogging() {
    driver::logToStandardError(logging::INFO, "%(levelname)s %(message)s");
    auto failure = std::make_shared<core::FailureStatusHandler>();
    failure->setLevel(logging::ERROR);
    logging::getLogger("gatewarden").addHandler(failure);
}

void forward(const Json& request, const std::shared_ptr<aws::ServiceClient>& ec2) {
    const std::string vpc = at(request, "vpc_id").get<std::string>();
    const std::string folder = at(request, "backupdir").get<std::string>();
    const std::string tag = at(request, "tag").get<std::string>();
    const Json& entries = at(request, "entries");
    const Json& origin = at(entries, at(request, "origin").get<std::int64_t>());
    const Json& target = at(entries, at(request, "target").get<std::int64_t>());

    MementoHistory::init(folder);
    MementoHistory::append(
        *lib::rtbl::SnapshotRTCmd(ec2, folder, vpc, entries, "bucket", tag, "v2").execute(), true);
    MementoHistory::append(*lib::rtbl::NgwTrafficCmd(ec2, at(origin, "ngw_id").get<std::string>(),
                                                     at(origin, "subnet_id").get<std::string>(),
                                                     vpc, folder, tag)
                                .moveTraffic(at(target, "subnet_id").get<std::string>()));
    MementoHistory::append(*lib::ngw::NgwCmd(ec2, vpc, folder, "v2").delete_(origin));
}

void revert(const Json& request) {
    MementoHistory::init(at(request, "backupdir").get<std::string>());
    commands::restoreAll("gatewarden.ngwrt_scenario");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: ngwrt_scenario forward|revert [json]\n";
        return 2;
    }
    const std::string action = argv[1];
    const std::string text = driver::requestText(argc, argv);
    try {
        const Json request = Json::parse(text);
        setUpLogging();
        core::RunExitStatus();
        core::Globals::dry_run = get_or(request, "dry_run", false).get<bool>();
        const aws::Session session;
        auto ec2 = session.client("ec2", get_or(request, "region", "").get<std::string>());
        driver::publishEc2Client(ec2);

        if (action == "forward") {
            forward(request, ec2);
        } else if (action == "revert") {
            revert(request);
        } else {
            throw ValueError("unknown action " + action);
        }
        Json stack = Json::array();
        for (auto entries = MementoHistory::get_memento(); auto entry = entries.next();) {
            stack.push_back(at(*entry, "class"));
        }
        std::cout << Json{{"stack", stack}, {"status", core::RunExitStatus().getStatus()}}.dump()
                  << std::endl;
        logging::shutdown();
        return 0;
    } catch (const std::exception& error) {
        std::cerr << describe_uncaught(error) << std::endl;
        logging::shutdown();
        return 1;
    }
}
