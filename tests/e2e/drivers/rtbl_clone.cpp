// Exposes the zone clone command to the end-to-end tests: one JSON request
// in (argument or standard input), one JSON answer on standard output.
//
//   rtbl_clone clone   {"vpc_id", "folder", "region", "dry_run"}
//   rtbl_clone restore {"folder", "region", "dry_run"}
//
// `folder` holds the memento stack ("memento.json"). `clone` runs one pass on
// it; `restore` pops and restores every memento, keeping what could not be
// undone, as the workflow's revert does. The answer holds "status" (0, or the status the run ended
// with), "log" ([level name, message] of every record of the tool's loggers) and, after a clone,
// "memento" (the stack's newest entry's attributes, or null).
#include <iostream>
#include <memory>

#include "aws/session.hpp"
#include "base/errors.hpp"
#include "base/logging.hpp"
#include "base/value.hpp"
#include "commands/history.hpp"
#include "core/Globals.hpp"
#include "driver_support.hpp"
#include "lib/aws_auth.hpp"
#include "lib/rtbl_az_affinity/rtbl_clone.hpp"

using namespace gatewarden;
using driver::text;

namespace {

class Collect : public logging::Handler {
  public:
    Json lines = Json::array();
    void emit(const logging::LogRecord& record) override {
        lines.push_back(Json::array({record.levelname, record.message}));
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: rtbl_clone clone|restore [json]\n";
        return 2;
    }
    const std::string command = argv[1];
    const Json request = driver::parseRequest(driver::requestText(argc, argv));

    auto collect = std::make_shared<Collect>();
    auto& root = logging::getLogger("gatewarden");
    root.setLevel(logging::DEBUG);
    root.addHandler(collect);

    core::Globals::dry_run = truthy(get_or(request, "dry_run", false));
    const aws::Session session;
    auto ec2 = session.client("ec2", text(request, "region"));
    driver::publishEc2Client(ec2);
    commands::MementoHistory::init(text(request, "folder"));

    Json answer = Json::object();
    int status = 0;
    try {
        if (command == "clone") {
            lib::rtbl_az_affinity::RouteTblAzCloneCmd(ec2).clone(text(request, "vpc_id"));
            const auto top = commands::MementoHistory::read_last();
            answer["memento"] = top ? top->toDict() : Json();
        } else if (command == "restore") {
            lib::rtbl_az_affinity::restoreAllKeepingUndone();
        } else {
            std::cerr << "unknown command " << command << "\n";
            return 2;
        }
    } catch (const SystemExit& exit) {
        status = exit.status;
    }
    answer["status"] = status;
    answer["log"] = collect->lines;
    std::cout << answer.dump() << "\n";
    return 0;
}
