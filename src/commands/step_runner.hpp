// The one step runner of the workflows: every undoable step of a workflow
// runs through it, and every rollback and revert undoes through it.
//
// A step is known by its identity: its kind, its entry (the place of the
// recorded NAT gateway it works on, a zone, or None for a step of the whole
// run) and, for a step on a NAT gateway, what it acts on. It runs only when
// the memento stack holds no memento of it, and its memento is stored under
// that identity. A step that changed something before it failed
// (ChangedBeforeFailure) is recorded with what undoes it before its failure
// goes on, so that the rollback or the next revert undoes that change too;
// the record says the step is not finished, and a re-run takes it again.
//
// Before a run's first step, and before a revert's first restore, the stack
// is checked as a whole: a record that could not be undone, or a step of
// another NAT gateway list, is refused before anything changes; a revert
// also refuses a record whose backups are missing or damaged.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/value.hpp"
#include "commands/history.hpp"
#include "commands/memento.hpp"

namespace gatewarden::commands {

// What a step on a recorded NAT gateway entry acts on: the NAT gateway in the
// entry's subnet on the entry's Elastic IP ({"subnet_id", "eip"}), which a
// re-created NAT gateway keeps; for an entry without an Elastic IP, its id
// ({"ngw_id"}).
Json ngwTarget(const Json& entry);
// The identity of a step of `kind` on the recorded entry `entry` at `index`:
// {"kind", "entry": index, "on": ngwTarget(entry)}. A stored identity of the
// same kind and entry without "on" (a stack written before steps named what
// they act on) is this step.
Json entryStep(const std::string& kind, std::size_t index, const Json& entry);

class StepRunner {
  public:
    using Step = std::function<std::shared_ptr<Memento>()>;

    // Works on the memento stack open now.
    StepRunner();

    // Runs `step` unless the stack holds a memento of `identity`, and stores
    // its memento under that identity (marked as the beginning of a group
    // when `mark_begin`). A step that gives no memento did not happen (an
    // ERROR line said why): nothing is stored, and the next run takes it
    // again. A step that raises stores nothing, unless it changed something
    // first (ChangedBeforeFailure): then the undo it raised with is stored
    // as its memento, marked as not finished, and its own failure goes on.
    // A step stored as not finished runs again; its record is rewritten in
    // its place with what it gives then.
    void run(const Json& identity, const Step& step, bool mark_begin = false);
    // Whether the step is stored as finished.
    bool done(const Json& identity) { return stored_.done(identity); }
    // The stored entry ({"class", "begin", "step", "attributes"}) of the
    // finished step, or nothing.
    std::optional<Json> find(const Json& identity) {
        return done(identity) ? stored_.find(identity) : std::nullopt;
    }

    // Whether the rollback of the group under way has anything to undo: not
    // when the step that begins the group failed before it changed anything
    // (the finished group below it must stay as it is).
    bool groupBegun() const { return group_begun_; }

  private:
    friend void recordAhead(const Memento& undo);
    friend void dropAhead();
    // The record of the step under way: in place of its not-finished one
    // (`unfinished_`, its position), else a new one under `identity`.
    void record(const Json& identity, bool mark_begin, const Memento& memento, bool complete);
    // Removes the record of the step under way.
    void dropRecord();

    StoredSteps stored_;
    bool group_begun_ = true;
    std::optional<std::size_t> unfinished_;
};

// The runner whose step is under way is the one process-wide piece of state
// here: a library step tells it through recordAhead.
//
// Called by a step just before it changes something, with what undoes that
// change (a NAT gateway's deletion, once its backup is written): the step
// runner whose step is under way stores it as the step's record, not
// finished, so that a run stopped during the change (killed, or refused
// half-way) leaves the change recorded for the revert, and the next run
// takes the step again. Outside a step of a StepRunner it does nothing.
void recordAhead(const Memento& undo);
// Called by a step that recorded ahead and then saw that its change did not
// come (what it asked for is not there): the record goes again, and the
// step's failure reads as one that changed nothing. Outside a step of a
// StepRunner it does nothing.
void dropAhead();

// The record that a run stopped during the step under way left for it (see
// recordAhead), rebuilt; nullptr when there is none, or outside a step. A
// step that finds its change made already takes the way back from it.
std::shared_ptr<Memento> recordedAhead();

// How a workflow answers a failed step.
enum class OnFailure {
    // A CorvaneRollbackException rolls the group under way back without a log
    // line; any other error is logged ("  **Error** " and its text, its trace
    // on standard error) and leaves the stack as it is. An error during the
    // rollback goes on untouched.
    RollBackOnRollbackException,
    // Every error is logged, then the group under way is rolled back; an
    // error during the rollback is logged the same way and ends it.
    LogAndRollBack,
};

// Runs `steps` with a runner on the stack open now. When they fail, answers
// as `policy` says, then `upload` stores the backup folder and the process
// ends with status 1. An exit asked for by a step passes through untouched:
// no rollback, no upload.
void runSteps(OnFailure policy, const std::function<void(StepRunner&)>& steps,
              const std::function<void()>& upload, const std::string& logger_name);

// "  **Error** " and the error's text at ERROR on `logger_name`, and the
// error's trace on standard error.
void logStepError(const std::string& logger_name, const std::exception& error);

// Before the first step of a run on the stack open now: every stored entry
// must be one a rollback can undo (requireSoundStack, but for its backups,
// which a run's rollback does not read), and every stored step
// of a NAT gateway entry must be a step of `entries`, the recorded list that
// `list_file` holds (the entry at its place, on the NAT gateway it names; a
// zone of the list). Otherwise an ERROR line on `logger_name` names the
// stored step and the list, and the process ends with status 1.
void requireStepsOfList(const Json& entries, const std::string& list_file,
                        const std::string& logger_name);

// Before the first restore of a revert: every entry of the stack open now is
// rebuilt as its class, the ids it keeps (its fields "..._id", "ngw_ids" and
// a step "tag") are safe parts of a path, its folder fields can be the
// folder of the stack, and the backup files its restore reads
// (Memento::backupFiles) are there and of their kind. A stack file that
// cannot be read, or a damaged entry (an unknown class, a missing field, an
// id such as "../x", a backupdir such as "/etc", a NAT gateway backup cut
// short), ends the process with status 1 after an ERROR line on
// `logger_name` naming the file and the entry, one per damage: the revert
// changes nothing rather than stop half-way.
void requireSoundStack(const std::string& logger_name);

// Restores the stored mementos newest first, down to and including the newest
// one marked as the beginning of a group (all of them when none is marked).
// Each leaves the stack once its restore has returned and says its step is
// undone, and then drops the backups only it read (Memento::dropBackups): a
// restore that raises, or a run stopped during one, leaves it stored, and
// the next revert restores it again. A step not undone (Memento::undone)
// stays stored with an ERROR line on `logger_name`, and so do the older
// steps that wait for it, each with an ERROR line naming what it waits for:
// the older steps of its NAT gateway entry (or zone); every older step when
// it is a step of the whole run, has no identity or is a route snapshot;
// the primary spoke gateway while an HA gateway stays; SNAT while a step of
// a NAT gateway entry stays; a step whose backups a step that stays reads.
// The other steps are undone in their order, and the next revert goes on
// with what stays. A step undone in part (Memento::remainder) is stored
// again as what is left of it, and the pass goes on. True when the pass
// undid everything it was to undo.
bool rollbackGroup(const std::string& logger_name);
// The same for every stored memento, whatever the marks. True when the
// stack ended empty.
bool restoreAll(const std::string& logger_name);

}  // namespace gatewarden::commands
