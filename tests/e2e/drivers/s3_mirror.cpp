// Exposes the backup folder's persistence to the end-to-end tests, one step
// at a time, so that a test can look at S3 and the folder between two steps.
//
// Standard input: one JSON document per line. The first sets the run up:
//   {"config": <run configuration>, "dry_run": bool}
// each later one is a step, answered by one line on standard output before
// the next step is read:
//   {"op": "download"}            S3BackupCmdV2(...).download()
//   {"op": "upload"}              S3BackupCmdV2(...).upload()
//   {"op": "delete_folder"}       deleteFolder(client, bucket, relative path)
//   {"op": "clear_s3"}            the workflows' inherited S3 actions
//   {"op": "s3_download"}
//   {"op": "write", "path", "content"}   a file of the folder, through the
//   {"op": "remove", "path"}             file helpers ("path" inside it)
//   {"op": "remove_tree", "path"}
//   {"op": "append_memento", "state", "begin"}   a StateSaverMemento pushed
//   {"op": "pop_memento"}                        on / taken off the stack
//   {"op": "log_discovery", "ngws"}     command 0 of the command history
//   {"op": "read"}    {"stack": [...entries], "ngws": [...], "done": bool}
// Answers: {"ok": true, ...} or {"error": {"type", "text"}}.
#include <filesystem>
#include <iostream>
#include <string>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/value.hpp"
#include "commands/base_flow_handler.hpp"
#include "commands/history.hpp"
#include "core/ConfigShaper.hpp"
#include "core/Globals.hpp"
#include "driver_support.hpp"
#include "lib/s3.hpp"
#include "lib/state_saver.hpp"

using namespace gatewarden;

namespace {

// The inherited actions of a workflow, without a workflow of its own.
class BareFlow : public commands::BaseFlowHandler {
  public:
    void execute(const Json&) override {}
    void revert(const Json&) override {}
    void cleanup(const Json&) override {}
    std::string modulePath() const override { return "gatewarden.commands.s3_mirror_driver"; }
};

struct Run {
    Json config;
    core::ConfigShaper shaped;
    std::shared_ptr<aws::S3Client> client;

    std::string folder() const { return shaped.backup_layout().getAbsolutePath(); }
    std::string inside(const Json& step) const {
        return (std::filesystem::path(folder()) / at(step, "path").get<std::string>()).string();
    }
    lib::s3::S3BackupCmdV2 backup() const {
        return lib::s3::S3BackupCmdV2(client, shaped.backup_layout());
    }
};

Json read(const Run& run) {
    commands::MementoHistory::init(run.folder());
    commands::CommandHistory::init(run.folder(), "vpc");
    Json stack = Json::array();
    auto entries = commands::MementoHistory::get_memento();
    for (auto entry = entries.next(); entry; entry = entries.next()) {
        stack.push_back(*entry);
    }
    return Json{{"ok", true},
                {"stack", stack},
                {"ngws", commands::CommandHistory::get_discovered_ngws()},
                {"done", commands::CommandHistory::is_command_i_done(0)}};
}

Json step(const Run& run, const Json& request) {
    const std::string op = at(request, "op").get<std::string>();
    if (op == "download") {
        run.backup().download();
    } else if (op == "upload") {
        run.backup().upload();
    } else if (op == "delete_folder") {
        lib::s3::deleteFolder(run.client, run.shaped.backup_layout().getBucketName(),
                              run.shaped.backup_layout().getRelativePath());
    } else if (op == "clear_s3") {
        BareFlow().clear_s3(run.config);
    } else if (op == "s3_download") {
        BareFlow().s3_download(run.config);
    } else if (op == "write") {
        const std::string path = run.inside(request);
        files::make_dirs(std::filesystem::path(path).parent_path().string());
        files::write_atomic(path, at(request, "content").get<std::string>());
    } else if (op == "remove") {
        files::remove_file(run.inside(request));
    } else if (op == "remove_tree") {
        files::remove_tree_inside(run.inside(request), run.folder());
    } else if (op == "append_memento") {
        commands::MementoHistory::init(run.folder());
        commands::MementoHistory::append(lib::state_saver::StateSaverMemento(at(request, "state")),
                                         truthy(get_or(request, "begin", false)));
    } else if (op == "pop_memento") {
        commands::MementoHistory::init(run.folder());
        return Json{{"ok", true}, {"state", commands::MementoHistory::pop()->restore()}};
    } else if (op == "log_discovery") {
        commands::CommandHistory::init(run.folder(), "vpc");
        commands::CommandHistory::log_discover_ngw_cmd(at(request, "ngws"));
    } else if (op == "read") {
        return read(run);
    } else {
        throw ValueError("unknown op " + op);
    }
    return Json{{"ok", true}};
}

}  // namespace

int main() {
    std::string line;
    if (!std::getline(std::cin, line)) {
        return 2;
    }
    const Json setup = Json::parse(line);
    core::Globals::dry_run = truthy(get_or(setup, "dry_run", false));
    const Json config = at(setup, "config");
    const Run run{config, core::ConfigShaper(config),
                  commands::BaseFlowHandler::s3ClientSource()(config)};
    while (std::getline(std::cin, line)) {
        Json answer;
        try {
            answer = step(run, Json::parse(line));
        } catch (const std::exception& error) {
            answer = Json{{"error", driver::errorRecord(error)}};
        }
        std::cout << answer.dump() << std::endl;
    }
    return 0;
}
