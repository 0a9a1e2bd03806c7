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
// memento.json: {"stack": [{"class": "<class name>", "begin": true|false,
//   "attributes": <toDict()>}, ...]} oldest first.
// A file that is not valid JSON or not of this layout is a ValueError naming
// it, and is left as it is.
#pragma once

#include <memory>
#include <optional>
#include <string>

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
    static void init(const std::string& folder);
    static void append(const Memento& memento, bool MarkBegin = false);
    static bool isEmpty();
    // Whether the top entry was appended with MarkBegin (false when empty).
    static bool isCmdBegin();
    // Removes the top entry and returns it rebuilt through Memento::class_map.
    // IndexError when the stack is empty.
    // An entry whose class is not registered is a ValueError naming the class
    // (a missing attribute is the class's KeyError); the entry stays stored.
    static std::shared_ptr<Memento> pop();
    // The top entry rebuilt and left stored; nullptr when the stack is empty.
    static std::shared_ptr<Memento> read_last();
    static MementoExistIterator is_memento_exist();
    static MementoEntryIterator get_memento();
    // How many spoke gateway creation mementos (HsSpokeCreateMemento) are stored.
    static int getDeployedSpokeCount();
    static const std::string& folder();
};

// Forgets the current folders and every in-memory (dry-run) record (tests).
void resetHistoriesForTests();

}  // namespace gatewarden::commands
