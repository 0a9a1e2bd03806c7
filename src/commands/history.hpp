// The command history ("history.json") and the memento stack ("memento.json")
// of one backup folder.
//
// Both act on one process-wide current folder chosen by their `init`. A folder
// that does not exist yet reads as empty and is created by the first write;
// every write is atomic and on disk when the call returns. In a dry run the
// files are never written: a folder's file is read once, and what the dry run
// records lives in memory for the rest of the process, readable within the
// run (so a dry run sees what earlier runs left and changes nothing).
//
// Both files are JSON, indented by two blanks, keys in the order shown.
// history.json: {"version": "v2", "vpc_id": "...", "commands": [{"id": 0,
//   "name": "discover_ngw", "ngws": [<entry>, ...]}]}
//   where an entry holds ngw_id, subnet_id, subnet_cidr, eip, size,
//   initial_size, bps, az and target_spoke (an entry of the same kind or null),
//   as the caller gave it. "version" and "vpc_id" are those given to the init
//   that created the file. Recording the discovery again replaces command 0.
// memento.json: {"vpc_id": "...", "stack": [{"class": "<class name>",
//   "begin": true|false, "step": <step identity>, "complete": false,
//   "attributes": <toDict()>}, ...]} oldest first. "step" is left out for a
//   memento appended without one; "complete" is there (false) only for the
//   record of a step that did not finish (stored just before its change, or
//   when it failed after one), which a re-run takes again; "vpc_id" is the
//   VPC given to the init, or the one already stored.
// Files written before either file named its VPC, and stacks whose entries
// carry no step identity, still load.
// A file that is not valid JSON or not of this layout (a file holding null
// included: only a missing file reads as empty) is a ValueError naming it,
// and is left as it is; so is a file that names another VPC than the one
// given to the init.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/value.hpp"
#include "commands/memento.hpp"

namespace gatewarden::commands {

class CommandHistory {
  public:
    static void init(const std::string& folder, const std::string& vpc_id,
                     const std::string& version = "v2");
    // Whether command `i` is recorded (0: the NAT gateway discovery).
    static bool is_command_i_done(int i);
    // Records command 0 with the discovered NAT gateways, each given as its
    // history entry (see the file layout above).
    static void log_discover_ngw_cmd(const Json& ngw_entries);
    // The recorded entries, in their order (a list of mappings); an empty
    // list when the discovery is not recorded.
    static Json get_discovered_ngws();
    // Drops the last recorded command; nothing when none is recorded.
    static void pop();
    // The current folder ("" before init).
    static const std::string& folder();
};

// The identity of a workflow step: its kind ("NAT gateway deletion") and the
// entry it works on (an index of the recorded NAT gateway list, a zone name,
// or None for a step of the whole run). A resumed run knows its steps by it.
// A step on a NAT gateway also names the gateway it acts on, under "on" (see
// commands/step_runner.hpp).
Json stepIdentity(const std::string& kind, const Json& entry = nullptr);

// Answers, step by step, whether the stack already holds the memento of a
// step. A step is done when the stack holds a complete entry of its
// identity; a
// stored identity without "on" (written before steps named what they act
// on) is the step of the same kind and entry. The
// oldest entries stored without identities (a stack written before steps
// carried them) answer by position as they always did: the n-th step asked
// (a step asked again keeps its place) is done while the n-th entry is one
// of them.
// Each answer reads the stack of the folder current when it was taken.
class StoredSteps {
  public:
    // Whether the stack holds the step's memento, its step complete.
    bool done(const Json& step);
    // The stored entry ({"class", "begin", "step", "attributes"}) of the
    // step, complete or not, or nothing.
    std::optional<Json> find(const Json& step);

  private:
    friend class MementoHistory;
    std::string path_;
    std::string vpc_id_;
    // The position each step asked so far answers by (asking a step again
    // does not move on to the next position).
    std::map<std::string, std::size_t> positions_;
};

// Whether the stack of the open folder holds a finished entry of `step`, by
// identity alone (an entry stored without one answers nothing here).
bool holdsFinishedStep(const Json& step);

// Answers, step position by step position (from 0, oldest first), whether the
// stack holds an entry there. Endless: positions past the top answer false.
// Each answer reads the stack of the folder current when the iterator was taken.
class MementoExistIterator {
  public:
    bool next();

  private:
    friend class MementoHistory;
    std::string path_;
    std::size_t position_ = 0;
};

// The same, yielding the stored entry ({"class", "begin", "attributes"}) or
// nothing.
class MementoEntryIterator {
  public:
    std::optional<Json> next();

  private:
    friend class MementoHistory;
    std::string path_;
    std::size_t position_ = 0;
};

class MementoHistory {
  public:
    // `vpc_id` (when not empty) is the VPC the folder must belong to.
    static void init(const std::string& folder, const std::string& vpc_id = "");
    // `step`: the identity of the step that made the memento (None: none).
    // `complete` false: the step did not finish (it is about to change
    // something, or failed after it did); the memento undoes that change,
    // and a re-run takes the step again.
    static void append(const Memento& memento, bool MarkBegin = false, const Json& step = nullptr,
                       bool complete = true);
    static bool isEmpty();
    // Whether the top entry was appended with MarkBegin (false when empty).
    static bool isCmdBegin();
    // Whether the entry at `position` (0: the oldest) was appended with
    // MarkBegin. IndexError past the top.
    static bool isCmdBeginAt(std::size_t position);
    // Removes the top entry and returns it rebuilt through Memento::class_map.
    // IndexError when the stack is empty.
    // An entry whose class is not registered is a ValueError naming the class
    // (a missing attribute is the class's KeyError); the entry stays stored.
    static std::shared_ptr<Memento> pop();
    // The top entry rebuilt and left stored; nullptr when the stack is empty.
    static std::shared_ptr<Memento> read_last();
    // How many entries the stack holds.
    static std::size_t size();
    // The stored entries ({"class", "begin", "step", "attributes"}), oldest
    // first, as a list.
    static Json entries();
    // A stored entry rebuilt as a memento of its class (errors as pop()).
    static std::shared_ptr<Memento> rebuild(const Json& entry);
    // The entry at `position` (0: the oldest) rebuilt and left stored.
    // IndexError past the top.
    static std::shared_ptr<Memento> read_at(std::size_t position);
    // Stores `memento` in place of the entry at `position`, which keeps its
    // "begin" and "step": a record that grows while its step runs is
    // rewritten in one write, never taken off the stack. IndexError past the
    // top.
    static void replace_at(std::size_t position, const Memento& memento);
    // The same, and the entry says whether its step is `complete`.
    static void replace_at(std::size_t position, const Memento& memento, bool complete);
    // Removes the entry at `position`. IndexError past the top.
    static void remove_at(std::size_t position);
    static MementoExistIterator is_memento_exist();
    static MementoEntryIterator get_memento();
    static StoredSteps stored_steps();
    // How many spoke gateway creation mementos (HsSpokeCreateMemento) are stored.
    static int getDeployedSpokeCount();
    static const std::string& folder();
};

// The backup files and folders that the entries of a memento stack read when
// they are restored (Memento::backupFiles), for the stack held by `text` (a
// memento.json) in `folder`. Entries that cannot be rebuilt name none, and a
// text that is no stack names none.
std::vector<BackupFile> backupFilesOfStack(const std::string& text, const std::string& folder);

// Refuses a backup folder of another VPC before anything changes: when a
// history.json or memento.json in `folder` (or in a folder below it) names a
// VPC other than `vpc_id`, logs an ERROR line naming the file and both VPCs
// and ends the process with status 1. Files without a VPC pass.
void requireFolderOfVpc(const std::string& folder, const std::string& vpc_id);

// Forgets the current folders and every in-memory (dry-run) record (tests).
void resetHistoriesForTests();

}  // namespace gatewarden::commands
