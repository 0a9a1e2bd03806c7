#include "commands/step_runner.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <utility>
#include <vector>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/logging.hpp"
#include "base/pytext.hpp"
#include "core/Globals.hpp"

namespace gatewarden::commands {

namespace {

bool isText(const Json& value) {
    return value.is_string() && !value.get<std::string>().empty();
}

// How a log line names a stored step: its kind and what it acts on.
std::string stepText(const Json& step) {
    if (!step.is_object()) {
        return "a step without identity";
    }
    std::string text = py_str(get_or(step, "kind", "?"));
    const Json on = get_or(step, "on", nullptr);
    const Json entry = get_or(step, "entry", nullptr);
    if (on.is_object() && has_key(on, "subnet_id")) {
        text += " of the NAT gateway in " + py_str(at(on, "subnet_id")) + " on " +
                py_str(get_or(on, "eip", nullptr));
    } else if (on.is_object() && has_key(on, "ngw_id")) {
        text += " of " + py_str(at(on, "ngw_id"));
    } else if (entry.is_string()) {
        text += " of " + entry.get<std::string>();
    }
    if (entry.is_number_integer()) {
        text += " (entry " + py_str(entry) + ")";
    }
    return text;
}

// How a refusal names a recorded list: each entry's NAT gateway.
std::string listText(const Json& entries) {
    std::string text = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Json target = ngwTarget(entries[i]);
        text += i ? ", " : "";
        text += has_key(target, "subnet_id")
                    ? py_str(at(target, "subnet_id")) + " " + py_str(at(target, "eip"))
                    : py_str(get_or(target, "ngw_id", nullptr));
    }
    return text + "]";
}

// Whether a stored step is one of the steps of the recorded list `entries`.
bool belongs(const Json& step, const Json& entries) {
    const Json entry = get_or(step, "entry", nullptr);
    if (entry.is_null()) {
        return true;  // a step of the whole run
    }
    if (entry.is_string()) {
        for (const Json& recorded : entries) {
            if (recorded.is_object() && get_or(recorded, "az", nullptr) == entry) {
                return true;
            }
        }
        return false;
    }
    if (!entry.is_number_integer() || entry.get<std::int64_t>() < 0) {
        return false;
    }
    const auto index = entry.get<std::size_t>();
    if (index >= entries.size()) {
        return false;
    }
    const auto on = get(step, "on");
    return !on || ngwTarget(entries[index]) == *on;
}

// The ids a memento keeps that its restore may build a path of: each must be
// a safe part of a path (AWS ids always are).
void requireSafeIds(const Json& fields) {
    if (!fields.is_object()) {
        return;
    }
    const auto require = [](const std::string& name, const Json& value) {
        if (value.is_string() && !files::is_safe_component(value.get<std::string>())) {
            throw ValueError(name + " " + py_repr(value) + " is not a safe part of a path");
        }
    };
    for (const auto& [name, value] : fields.items()) {
        const bool id = name.size() > 3 && name.compare(name.size() - 3, 3, "_id") == 0;
        if (id || (name == "tag" && isText(value))) {
            require(name, value);
        } else if (name == "ngw_ids" && value.is_array()) {
            for (const Json& each : value) {
                require(name, each);
            }
        }
    }
}

// The damage of the backups a memento's restore reads, one text per file (a
// damaged folder field is one too): of the files it names, and with
// `in_folders` of every file of the folders it reads. A file in `checked` is
// not read again.
std::vector<std::string> damageOf(const Memento& memento, const std::string& folder,
                                  bool in_folders, std::set<std::string>& checked) {
    try {
        std::vector<BackupFile> backups = memento.backupFiles(folder);
        if (!in_folders) {
            std::erase_if(backups, [](const BackupFile& backup) { return backup.folder; });
        }
        return damagedBackups(backups, checked);
    } catch (const std::exception& error) {
        return {error.what()};
    }
}

// What the steps left on the stack hold back, as a pass goes down it. A step
// that stays holds the older steps of its entry (their undo relies on it:
// routes go back only to a NAT gateway that is back); a step of the whole
// run, one without identity, and a route snapshot (it moves the routes of
// every NAT gateway of the list) hold every older step. An HA gateway that
// stays holds the primary, which the controller keeps while HA gateways
// stand, and a NAT gateway entry's step that stays holds SNAT, whose undo
// gives the routes back to the NAT gateways. A step whose backups a step
// left still reads is held too, so that its undo does not remove them.
struct LeftBehind {
    bool all = false;
    std::vector<Json> entries;
    bool ha_gateways = false;
    std::vector<BackupFile> needed;

    // Why the step `step` (its memento `memento`) waits; nothing when it
    // may be undone.
    std::optional<std::string> holds(const Json& step, const Memento& memento,
                                     const std::string& folder) const {
        if (all) {
            return "a newer step that stays and precedes every older one";
        }
        const Json entry = member(step, "entry");
        if (!entry.is_null() && std::find(entries.begin(), entries.end(), entry) != entries.end()) {
            return "the newer step of entry " + py_str(entry) + " that stays";
        }
        const Json kind = member(step, "kind");
        if (kind == "primary spoke gateway" && ha_gateways) {
            return "its HA gateways, which stay";
        }
        if (kind == "SNAT" && !entries.empty()) {
            return "the NAT gateways it gives the routes back to, not all back";
        }
        for (const BackupFile& removed : backupFilesOf(memento, folder)) {
            if (!removed.removed) {
                continue;
            }
            for (const BackupFile& read : needed) {
                if (within(read.path, removed.path)) {
                    return "the newer step that stays and reads " + read.path;
                }
            }
        }
        return std::nullopt;
    }

    // The step stays: what waits for it.
    void stays(const Json& step, const Memento& memento, const std::string& folder) {
        reads(memento, folder);
        const Json entry = member(step, "entry");
        const Json kind = member(step, "kind");
        if (entry.is_null() ||
            (kind.is_string() && kind.get<std::string>().find("snapshot") != std::string::npos)) {
            all = true;
        } else if (std::find(entries.begin(), entries.end(), entry) == entries.end()) {
            entries.push_back(entry);
        }
        if (kind == "HA spoke gateway") {
            ha_gateways = true;
        }
    }

    // A record that stays reads its backups on the next revert.
    void reads(const Memento& memento, const std::string& folder) {
        for (BackupFile& backup : backupFilesOf(memento, folder)) {
            needed.push_back(std::move(backup));
        }
    }

  private:
    static Json member(const Json& step, const char* key) {
        return step.is_object() ? get_or(step, key, nullptr) : Json(nullptr);
    }
    static std::vector<BackupFile> backupFilesOf(const Memento& memento,
                                                 const std::string& folder) {
        try {
            return memento.backupFiles(folder);
        } catch (const std::exception&) {
            return {};  // the stack check refused a damaged record
        }
    }
    // Whether `path` is `folder` or lies in it.
    static bool within(const std::string& path, const std::string& folder) {
        const auto normal = [](const std::string& text) {
            return std::filesystem::path(text + "/").lexically_normal().string();
        };
        return normal(path).starts_with(normal(folder));
    }
};

// Undoes the stored steps newest first, down to and including the newest one
// marked as a beginning when `to_mark` (all of them when none is marked).
// A step not undone stays, and so do the older steps that wait for it; the
// others are undone in their order.
bool restoreDown(bool to_mark, const std::string& logger_name) {
    const std::string folder = MementoHistory::folder();
    const std::string kept = "stays recorded in " + folder + "/memento.json for the next revert";
    // A dry run changes nothing, and so leaves nothing undone.
    const bool dry_run = core::Globals::dry_run;
    LeftBehind left;
    bool whole = true;
    for (std::size_t position = MementoHistory::size(); position > 0;) {
        --position;
        const Json stored = MementoHistory::entries().at(position);
        const bool begin = truthy(get_or(stored, "begin", false));
        const Json step = get_or(stored, "step", nullptr);
        const auto memento = MementoHistory::rebuild(stored);
        const std::string named = memento->className() + " (" + stepText(step) + ")";
        if (const auto waits = left.holds(step, *memento, folder)) {
            logger(logger_name)
                .error("  **Error** " + named + " is not undone: it waits for " + *waits +
                       ", and " + kept);
            left.stays(step, *memento, folder);
            whole = false;
        } else {
            memento->restore();
            if (const auto rest = memento->remainder()) {
                // What is left of it takes its place; the older steps go on.
                MementoHistory::replace_at(position, *rest);
                left.reads(*rest, folder);
                whole = false;
            } else if (!memento->undone() && !dry_run) {
                logger(logger_name).error("  **Error** " + named + " is not undone: it " + kept);
                left.stays(step, *memento, folder);
                whole = false;
            } else {
                MementoHistory::remove_at(position);
                // Its backups go once no record names them: a revert stopped
                // before this point finds them for the record it left.
                memento->dropBackups(folder);
            }
        }
        if (to_mark && begin) {
            break;
        }
    }
    return whole;
}

}  // namespace

Json ngwTarget(const Json& entry) {
    const Json eip = get_or(entry, "eip", nullptr);
    if (isText(eip)) {
        return Json{{"subnet_id", get_or(entry, "subnet_id", nullptr)}, {"eip", eip}};
    }
    return Json{{"ngw_id", get_or(entry, "ngw_id", nullptr)}};
}

Json entryStep(const std::string& kind, std::size_t index, const Json& entry) {
    Json identity = stepIdentity(kind, index);
    identity["on"] = ngwTarget(entry);
    return identity;
}

StepRunner::StepRunner() : stored_(MementoHistory::stored_steps()) {}

namespace {

// The step under way, for recordAhead and recordedAhead.
struct StepUnderWay {
    StepRunner* runner = nullptr;
    const Json* identity = nullptr;
    bool mark_begin = false;
    // The place of the record a stopped run left for it.
    std::optional<std::size_t> left_by_stop;
};

StepUnderWay& stepUnderWay() {
    static StepUnderWay under_way;
    return under_way;
}

}  // namespace

void StepRunner::record(const Json& identity, bool mark_begin, const Memento& memento,
                        bool complete) {
    if (unfinished_) {
        MementoHistory::replace_at(*unfinished_, memento, complete);
    } else {
        MementoHistory::append(memento, mark_begin, identity, complete);
        unfinished_ = MementoHistory::size() - 1;
    }
    group_begun_ = true;
}

void recordAhead(const Memento& undo) {
    const StepUnderWay& under_way = stepUnderWay();
    if (under_way.runner != nullptr) {
        under_way.runner->record(*under_way.identity, under_way.mark_begin, undo, false);
    }
}

void StepRunner::dropRecord() {
    if (unfinished_) {
        MementoHistory::remove_at(*unfinished_);
        unfinished_.reset();
    }
}

void dropAhead() {
    const StepUnderWay& under_way = stepUnderWay();
    if (under_way.runner != nullptr) {
        under_way.runner->dropRecord();
    }
}

std::shared_ptr<Memento> recordedAhead() {
    const StepUnderWay& under_way = stepUnderWay();
    if (under_way.runner == nullptr || !under_way.left_by_stop) {
        return nullptr;
    }
    return MementoHistory::read_at(*under_way.left_by_stop);
}

void StepRunner::run(const Json& identity, const Step& step, bool mark_begin) {
    // A step recorded as not finished (it failed, or was stopped, after it
    // changed something) is taken again, and its record rewritten in its
    // place.
    unfinished_.reset();
    if (const auto stored = stored_.find(identity)) {
        if (truthy(get_or(*stored, "complete", true))) {
            return;
        }
        const Json stack = MementoHistory::entries();
        for (std::size_t position = 0; position < stack.size(); ++position) {
            if (get_or(stack[position], "step", nullptr) == identity) {
                unfinished_ = position;
            }
        }
    }
    const bool was_unfinished = unfinished_.has_value();
    std::shared_ptr<Memento> memento;
    {
        // The step may record what undoes it ahead of its change.
        StepUnderWay& under_way = stepUnderWay();
        const StepUnderWay outer = under_way;
        under_way = {this, &identity, mark_begin, unfinished_};
        try {
            memento = step();
        } catch (const ChangedBeforeFailure& failure) {
            under_way = outer;
            // Recorded, so that the rollback or the revert undoes it too, and
            // not finished, so that a re-run takes it again.
            record(identity, mark_begin, *failure.undo, false);
            failure.raiseCause();
        } catch (const std::exception&) {
            under_way = outer;
            if (mark_begin && !unfinished_) {
                group_begun_ = false;
            }
            throw;
        } catch (...) {
            under_way = outer;
            throw;
        }
        under_way = outer;
    }
    if (!memento) {
        // Not done: nothing to undo, and the next run takes it again. A
        // record made ahead of a change that did not come goes.
        if (unfinished_ && !was_unfinished) {
            MementoHistory::remove_at(*unfinished_);
        }
        return;
    }
    record(identity, mark_begin, *memento, true);
}

void logStepError(const std::string& logger_name, const std::exception& error) {
    logger(logger_name).error(std::string("  **Error** ") + error.what());
    print_exception(error);
}

void runSteps(OnFailure policy, const std::function<void(StepRunner&)>& steps,
              const std::function<void()>& upload, const std::string& logger_name) {
    StepRunner runner;
    try {
        steps(runner);
        return;
    } catch (const std::exception& error) {
        if (policy == OnFailure::RollBackOnRollbackException) {
            if (dynamic_cast<const CorvaneRollbackException*>(&error) == nullptr) {
                logStepError(logger_name, error);
            } else if (runner.groupBegun()) {
                rollbackGroup(logger_name);
            }
        } else {
            try {
                logStepError(logger_name, error);
                if (runner.groupBegun()) {
                    rollbackGroup(logger_name);
                }
            } catch (const std::exception& rollback_error) {
                logStepError(logger_name, rollback_error);
            }
        }
    }
    upload();
    throw SystemExit{1};
}

namespace {

// Ends the process (status 1) after an ERROR line per damaged entry of the
// stack open now: an entry that cannot be rebuilt as its class, keeps an id
// that is no safe part of a path, or a folder field that cannot be the
// folder of its stack; with `backups`, also one whose restore would read a
// backup file that is missing or damaged. A stack file that cannot be read
// is refused the same way.
void requireEntriesSound(const std::string& logger_name, bool backups) {
    const std::string folder = MementoHistory::folder();
    Json stack;
    try {
        stack = MementoHistory::entries();
    } catch (const std::exception& damage) {
        logger(logger_name)
            .error(std::string("**Error** ") + damage.what() + "; nothing is changed");
        throw SystemExit{1};
    }
    bool damaged = false;
    std::set<std::string> checked;  // a folder read by many entries is checked once
    for (std::size_t position = 0; position < stack.size(); ++position) {
        const Json& stored = stack[position];
        std::vector<std::string> damage;
        try {
            const auto memento = MementoHistory::rebuild(stored);
            requireSafeIds(memento->toDict());
            memento->backupFiles(folder);
            if (backups) {
                damage = damageOf(*memento, folder, true, checked);
            }
        } catch (const std::exception& error) {
            damage = {error.what()};
        }
        for (const std::string& why : damage) {
            logger(logger_name)
                .error("**Error** " + folder + "/memento.json: entry " + std::to_string(position) +
                       " (" + py_str(get_or(stored, "class", nullptr)) + ", " +
                       stepText(get_or(stored, "step", nullptr)) + ") cannot be undone: " + why +
                       "; nothing is changed");
            damaged = true;
        }
    }
    if (damaged) {
        throw SystemExit{1};
    }
}

}  // namespace

void requireStepsOfList(const Json& entries, const std::string& list_file,
                        const std::string& logger_name) {
    // A run's rollback undoes only what it does itself: the backups of the
    // steps it finds done wait for the revert's check.
    requireEntriesSound(logger_name, false);
    const Json stack = MementoHistory::entries();
    for (std::size_t position = 0; position < stack.size(); ++position) {
        const Json step = get_or(stack[position], "step", nullptr);
        if (step.is_null() || (step.is_object() && belongs(step, entries))) {
            continue;
        }
        logger(logger_name)
            .error("**Error** " + MementoHistory::folder() + "/memento.json holds the step " +
                   stepText(step) + ", which is not a step of the NAT gateway list recorded in " +
                   list_file + " " + listText(entries) +
                   ": refusing to go on; revert the steps of the other list first");
        throw SystemExit{1};
    }
}

void requireSoundStack(const std::string& logger_name) {
    requireEntriesSound(logger_name, true);
}

bool rollbackGroup(const std::string& logger_name) {
    return restoreDown(true, logger_name);
}

bool restoreAll(const std::string& logger_name) {
    return restoreDown(false, logger_name) && MementoHistory::isEmpty();
}

}  // namespace gatewarden::commands
