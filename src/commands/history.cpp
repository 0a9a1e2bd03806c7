/*
 * Keeps the recorded commands and the memento stack of a backup folder as two JSON documents. The
 * init functions only store a folder and a VPC in process-wide state; later calls load a whole
 * document, check its layout and VPC, and a change edits that copy and saves it whole, so a throw
 * before the save leaves what was stored. Documents sits beneath them and chooses between disk
 * and, in a dry run, memory. The iterators and StoredSteps hold their own path, so a later init
 * does not move them to another folder. Resuming rests on the step identities stored beside the
 * mementos, or on position for entries without one.
 */
#include "commands/history.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <utility>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/json_parse.hpp"
#include "base/logging.hpp"
#include "core/Globals.hpp"

namespace gatewarden::commands {

namespace {

namespace stdfs = std::filesystem;

constexpr const char* kModule = "gatewarden.commands.history";
constexpr const char* kHistoryFile = "history.json";
constexpr const char* kMementoFile = "memento.json";
constexpr int kDiscoverCommand = 0;
constexpr const char* kDiscoverCommandName = "discover_ngw";
// Compared with the stored "class" text, which append takes from className(), so the two must stay
// equal for the count of spoke creations to work.
constexpr const char* kSpokeCreateMemento = "HsSpokeCreateMemento";

std::string joinPath(const std::string& folder, const char* file) {
    return (stdfs::path(folder) / file).string();
}

// One spelling per file, so that "a/b" and "a/b/" share their dry-run record.
std::string recordKey(const std::string& path) {
    // The work is on text only: with /w as working directory, "b/./memento.json" becomes
    // "/w/b/memento.json". Symbolic links are not resolved, so a path through a link has a record
    // of its own.
    return stdfs::absolute(stdfs::path(path)).lexically_normal().string();
}

// The JSON documents of the backup folders. A real run reads the file at each
// call and replaces it atomically at each change. A dry run reads a folder's
// file once, then keeps every change in memory for the rest of the process:
// it sees what it recorded and what earlier runs left, and changes nothing.
class Documents {
  public:
    static Documents& instance() {
        // Built at the first call and shared by both histories, which is what lets a dry run read
        // back its own changes.
        static Documents documents;
        return documents;
    }

    // The file's document; nothing when there is no file.
    std::optional<Json> load(const std::string& path) {
        if (core::Globals::dry_run) {
            const std::string key = recordKey(path);
            auto found = dry_run_records_.find(key);
            if (found == dry_run_records_.end()) {
                // Absence is remembered too, as an empty optional, so a file that appears later in
                // the dry run is not seen. When readFile throws, nothing is inserted and the next
                // call reads the file again.
                found = dry_run_records_.emplace(key, readFile(path)).first;
            }
            // A copy goes out, so a caller's edits reach the record only through save.
            return found->second;
        }
        return readFile(path);
    }

    void save(const std::string& path, const Json& document) {
        if (core::Globals::dry_run) {
            // Replaces whatever was read or recorded before under this key; no folder is created
            // either.
            dry_run_records_[recordKey(path)] = document;
            return;
        }
        // Serialise first: a value that cannot be written leaves the file as it was.
        const std::string text = document.dump(2) + "\n";
        // The folder may not exist before the first write, so it is made before the file is
        // written into it.
        files::make_dirs(stdfs::path(path).parent_path().string());
        files::write_atomic(path, text);
    }

    void forget() { dry_run_records_.clear(); }

  private:
    // An absent file reads as no document: a file holding null is a file,
    // and not of any layout.
    static std::optional<Json> readFile(const std::string& path) {
        if (!files::exists(path)) {
            return std::nullopt;
        }
        const std::string text = files::read_file(path);
        try {
            return parse_json(text);
        } catch (const Json::parse_error& error) {
            // The parser's message does not know the file, so the path is added, and callers get
            // the same error type as for a wrong layout.
            throw ValueError(path + " is not valid JSON: " + error.what());
        }
    }

    // A missing key means the file was not read yet; a key holding nothing means it was looked for
    // and was absent.
    std::map<std::string, std::optional<Json>> dry_run_records_;
};

// The version and vpc_id given here are written only into a document that starts from no file; an
// existing history keeps its own values.
struct CommandHistoryState {
    std::string folder;
    std::string vpc_id;
    std::string version = "v2";
};

CommandHistoryState& commandHistoryState() {
    static CommandHistoryState state;
    return state;
}

// An empty folder is the sign that init was not called. Without this check the joined path would
// be just the file name, and the histories would be read and written in the working directory.
const std::string& requireFolder(const std::string& folder, const char* owner) {
    if (folder.empty()) {
        throw Error(std::string(owner) + " is used before init() chose its folder");
    }
    return folder;
}

// A stored "vpc_id" other than `vpc_id` (when both are known): the folder
// is another VPC's, and nothing of it may be used here.
void refuseOtherVpc(const Json& document, const std::string& vpc_id, const std::string& path) {
    if (vpc_id.empty() || !document.is_object()) {
        return;
    }
    const auto stored = get(document, "vpc_id");
    // With "vpc-1" stored, asking for "vpc-2" throws and asking for "vpc-1" passes. A "vpc_id"
    // that is missing, empty or not a string names no VPC and passes as well.
    if (stored && stored->is_string() && !stored->get<std::string>().empty() &&
        stored->get<std::string>() != vpc_id) {
        throw ValueError(path + " belongs to " + stored->get<std::string>() + ", not to " + vpc_id);
    }
}

// history.json of the current folder, checked and completed to its layout.
Json loadHistory(const std::string& path) {
    const auto& state = commandHistoryState();
    // The default lives in memory only: reading a history that does not exist creates no file.
    Json document = Documents::instance().load(path).value_or(
        Json{{"version", state.version}, {"vpc_id", state.vpc_id}, {"commands", Json::array()}});
    if (!document.is_object() || !has_key(document, "commands") ||
        !at(document, "commands").is_array()) {
        throw ValueError(path + " is not a command history (no list \"commands\")");
    }
    refuseOtherVpc(document, state.vpc_id, path);
    // Checked once here so that the callers can take "id" of each command without a test of their
    // own.
    for (const auto& command : at(document, "commands")) {
        if (!command.is_object() || !has_key(command, "id")) {
            throw ValueError(path + " holds a command without an \"id\"");
        }
    }
    return document;
}

struct MementoState {
    std::string folder;
    std::string vpc_id;
};

MementoState& mementoState() {
    static MementoState state;
    return state;
}

// memento.json of a folder, checked: its stack (oldest first) and its VPC
// (the stored one, else the one the caller knows).
struct StackFile {
    Json stack = Json::array();
    std::string vpc_id;
};

// Only the outer layout and the VPC are checked. The entries are left to rebuildEntry and hasStep,
// so one damaged entry does not stop the stack from being counted, listed or extended.
StackFile loadStackFile(const std::string& path, const std::string& vpc_id) {
    const std::optional<Json> loaded = Documents::instance().load(path);
    StackFile file;
    file.vpc_id = vpc_id;
    if (!loaded) {
        return file;
    }
    const Json& document = *loaded;
    if (!document.is_object() || !has_key(document, "stack") || !at(document, "stack").is_array()) {
        throw ValueError(path + " is not a memento stack (no list \"stack\")");
    }
    refuseOtherVpc(document, vpc_id, path);
    const auto stored_vpc = get(document, "vpc_id");
    if (stored_vpc && stored_vpc->is_string() && !stored_vpc->get<std::string>().empty()) {
        // After refuseOtherVpc the stored name can differ from the given one only when the caller
        // gave none. Taking it over keeps the file's VPC from being lost at the next save.
        file.vpc_id = stored_vpc->get<std::string>();
    }
    file.stack = at(document, "stack");
    return file;
}

// StoredSteps calls this form with the VPC it took at its creation; the one-argument form uses the
// VPC of the current init.
Json loadStack(const std::string& path, const std::string& vpc_id) {
    return loadStackFile(path, vpc_id).stack;
}

Json loadStack(const std::string& path) {
    return loadStack(path, mementoState().vpc_id);
}

// The document is built anew from these two values, so a stack stored without a VPC gains the
// caller's at its next save, and other top-level keys are not carried over.
void saveStack(const std::string& path, StackFile file) {
    Json document = Json::object();
    if (!file.vpc_id.empty()) {
        document["vpc_id"] = file.vpc_id;
    }
    document["stack"] = std::move(file.stack);
    Documents::instance().save(path, document);
}

std::string& mementoFolder() {
    return mementoState().folder;
}

std::string mementoPath() {
    return joinPath(requireFolder(mementoFolder(), "MementoHistory"), kMementoFile);
}

std::string historyPath() {
    return joinPath(requireFolder(commandHistoryState().folder, "CommandHistory"), kHistoryFile);
}

// A stored entry rebuilt as a memento of its class. The entry stays stored
// whatever happens here.
std::shared_ptr<Memento> rebuildEntry(const Json& entry, const std::string& path) {
    const auto name = get(entry, "class");
    if (!entry.is_object() || !name || !name->is_string() || !has_key(entry, "attributes")) {
        throw ValueError(path + " holds an entry without \"class\" or \"attributes\"");
    }
    const std::string class_name = name->get<std::string>();
    // Looked up before rebuilding so that an unregistered class is reported with the file and the
    // class name. Errors from the rebuild itself pass through unchanged.
    if (!Memento::class_map().contains(class_name)) {
        throw ValueError(path + " holds a memento of unknown class '" + class_name + "'");
    }
    return Memento::rebuild(class_name, at(entry, "attributes"));
}

// An entry without "begin" counts as not beginning a command.
bool entryBegins(const Json& entry) {
    const auto begin = get(entry, "begin");
    return begin && truthy(*begin);
}

// The presence of the key decides, not its value. Entries are not checked at load, hence the test
// for an object first.
bool hasStep(const Json& entry) {
    return entry.is_object() && has_key(entry, "step");
}

}  // namespace

// --- CommandHistory ---------------------------------------------------------

void CommandHistory::init(const std::string& folder, const std::string& vpc_id,
                          const std::string& version) {
    // Nothing is read here: a damaged file or one of another VPC is reported by the first call
    // that loads it.
    auto& state = commandHistoryState();
    state.folder = folder;
    state.vpc_id = vpc_id;
    state.version = version;
}

bool CommandHistory::is_command_i_done(int i) {
    const Json document = loadHistory(historyPath());
    for (const auto& command : at(document, "commands")) {
        if (py_eq(at(command, "id"), static_cast<std::int64_t>(i))) {
            return true;
        }
    }
    return false;
}

void CommandHistory::log_discover_ngw_cmd(const Json& ngw_entries) {
    // Checked before anything is loaded, so a wrong argument leaves the recorded discovery in
    // place.
    if (!ngw_entries.is_array()) {
        throw TypeError("the discovered NAT gateways must be a list, not " +
                        py_type_name(ngw_entries));
    }
    const std::string path = historyPath();
    Json document = loadHistory(path);
    Json commands = Json::array();
    // The discovery is recorded once: a new one replaces the old.
    for (auto& command : document["commands"]) {
        // The commands kept are moved out of the document, which is why its list is assigned again
        // below. With ids 1, 0, 2 stored, 1 and 2 are kept and the result is 0, 1, 2.
        if (!py_eq(at(command, "id"), static_cast<std::int64_t>(kDiscoverCommand))) {
            commands.push_back(std::move(command));
        }
    }
    // The discovery goes first whatever its old place, so pop, which takes from the end, reaches
    // it only once no other command is left.
    commands.insert(
        commands.begin(),
        Json{{"id", kDiscoverCommand}, {"name", kDiscoverCommandName}, {"ngws", ngw_entries}});
    document["commands"] = std::move(commands);
    Documents::instance().save(path, document);
}

Json CommandHistory::get_discovered_ngws() {
    const Json document = loadHistory(historyPath());
    for (const auto& command : at(document, "commands")) {
        if (py_eq(at(command, "id"), static_cast<std::int64_t>(kDiscoverCommand))) {
            const auto ngws = get(command, "ngws");
            // A command 0 without a usable list also gives an empty list. To tell a discovery that
            // found nothing from one not recorded, ask is_command_i_done(0).
            return ngws && ngws->is_array() ? *ngws : Json::array();
        }
    }
    return Json::array();
}

void CommandHistory::pop() {
    const std::string path = historyPath();
    Json document = loadHistory(path);
    if (at(document, "commands").empty()) {
        return;  // nothing recorded: nothing to drop, and no file to create
    }
    document["commands"].erase(document["commands"].end() - 1);
    Documents::instance().save(path, document);
}

const std::string& CommandHistory::folder() {
    return commandHistoryState().folder;
}

// --- MementoHistory ---------------------------------------------------------

void MementoHistory::init(const std::string& folder, const std::string& vpc_id) {
    // Both values are replaced together, so a call without a VPC also clears the one set before.
    mementoState() = MementoState{folder, vpc_id};
}

void MementoHistory::append(const Memento& memento, bool MarkBegin, const Json& step,
                            bool complete) {
    const std::string path = mementoPath();
    StackFile file = loadStackFile(path, mementoState().vpc_id);
    Json entry = Json{{"class", memento.className()}, {"begin", MarkBegin}};
    // A null identity is left out rather than stored, because hasStep would take the key for an
    // identity and the entry would no longer answer by position.
    if (!step.is_null()) {
        entry["step"] = step;
    }
    // Only the unfinished state is written: readers take a missing "complete" as true, which also
    // makes entries from before the key existed count as finished.
    if (!complete) {
        entry["complete"] = false;
    }
    entry["attributes"] = memento.toDict();
    file.stack.push_back(std::move(entry));
    saveStack(path, std::move(file));
}

bool MementoHistory::isEmpty() {
    return loadStack(mementoPath()).empty();
}

bool MementoHistory::isCmdBegin() {
    const Json stack = loadStack(mementoPath());
    return !stack.empty() && entryBegins(stack.back());
}

std::shared_ptr<Memento> MementoHistory::pop() {
    const std::string path = mementoPath();
    StackFile file = loadStackFile(path, mementoState().vpc_id);
    if (file.stack.empty()) {
        throw IndexError("pop from an empty memento stack (" + path + ")");
    }
    // Rebuild before removing: an entry that cannot be rebuilt stays stored.
    auto memento = rebuildEntry(file.stack.back(), path);
    file.stack.erase(file.stack.end() - 1);
    // The memento is handed out only after the shorter stack is saved; if the save throws, the
    // caller gets none.
    saveStack(path, std::move(file));
    return memento;
}

std::shared_ptr<Memento> MementoHistory::read_last() {
    const std::string path = mementoPath();
    const Json stack = loadStack(path);
    // Unlike pop, an empty stack is an ordinary answer here and not an error.
    if (stack.empty()) {
        return nullptr;
    }
    return rebuildEntry(stack.back(), path);
}

std::size_t MementoHistory::size() {
    return loadStack(mementoPath()).size();
}

Json MementoHistory::entries() {
    return loadStack(mementoPath());
}

std::shared_ptr<Memento> MementoHistory::rebuild(const Json& entry) {
    return rebuildEntry(entry, mementoPath());
}

namespace {

// Positions count from 0, so a stack of 3 entries accepts 0 to 2. The callers check before they
// touch the entry, and thus before any save.
void requirePosition(const Json& stack, std::size_t position, const std::string& path) {
    if (position >= stack.size()) {
        throw IndexError("no memento at position " + std::to_string(position) + " of " + path);
    }
}

}  // namespace

std::shared_ptr<Memento> MementoHistory::read_at(std::size_t position) {
    const std::string path = mementoPath();
    const Json stack = loadStack(path);
    requirePosition(stack, position, path);
    return rebuildEntry(stack.at(position), path);
}

bool MementoHistory::isCmdBeginAt(std::size_t position) {
    const std::string path = mementoPath();
    const Json stack = loadStack(path);
    requirePosition(stack, position, path);
    return entryBegins(stack.at(position));
}

// Only "class" and "attributes" change. An entry marked unfinished stays so; the form with
// `complete` is the one that can close it.
void MementoHistory::replace_at(std::size_t position, const Memento& memento) {
    const std::string path = mementoPath();
    StackFile file = loadStackFile(path, mementoState().vpc_id);
    requirePosition(file.stack, position, path);
    Json& entry = file.stack.at(position);
    entry["class"] = memento.className();
    entry["attributes"] = memento.toDict();
    saveStack(path, std::move(file));
}

void MementoHistory::replace_at(std::size_t position, const Memento& memento, bool complete) {
    const std::string path = mementoPath();
    StackFile file = loadStackFile(path, mementoState().vpc_id);
    requirePosition(file.stack, position, path);
    // A reference into the slot that is overwritten below, so "begin" and "step" must be taken
    // from it before that assignment.
    const Json& stored = file.stack.at(position);
    Json entry = Json{{"class", memento.className()}, {"begin", get_or(stored, "begin", false)}};
    if (const auto step = get(stored, "step")) {
        entry["step"] = *step;
    }
    // The entry is built anew instead of edited so that finishing a step drops an earlier
    // "complete": false.
    if (!complete) {
        entry["complete"] = false;
    }
    entry["attributes"] = memento.toDict();
    file.stack.at(position) = std::move(entry);
    saveStack(path, std::move(file));
}

void MementoHistory::remove_at(std::size_t position) {
    const std::string path = mementoPath();
    StackFile file = loadStackFile(path, mementoState().vpc_id);
    requirePosition(file.stack, position, path);
    // Later entries move down by one: after position 1 of 4 is removed, the old position 2 is 1.
    // Positions a caller holds, and iterators already under way, do not follow the shift.
    file.stack.erase(file.stack.begin() + static_cast<std::ptrdiff_t>(position));
    saveStack(path, std::move(file));
}

MementoExistIterator MementoHistory::is_memento_exist() {
    MementoExistIterator iterator;
    iterator.path_ = mementoPath();
    return iterator;
}

MementoEntryIterator MementoHistory::get_memento() {
    MementoEntryIterator iterator;
    iterator.path_ = mementoPath();
    return iterator;
}

StoredSteps MementoHistory::stored_steps() {
    StoredSteps steps;
    steps.path_ = mementoPath();
    // Taken along with the path, so that answers given after another init are still checked
    // against the VPC this folder was opened for.
    steps.vpc_id_ = mementoState().vpc_id;
    return steps;
}

int MementoHistory::getDeployedSpokeCount() {
    int count = 0;
    for (const auto& entry : loadStack(mementoPath())) {
        // Counts by the stored class name without rebuilding, so entries of unregistered classes
        // do no harm, and unfinished creations count too.
        const auto name = get(entry, "class");
        if (name && *name == kSpokeCreateMemento) {
            ++count;
        }
    }
    return count;
}

const std::string& MementoHistory::folder() {
    return mementoFolder();
}

// The iterators read the stack of the folder chosen when they were taken, at
// each step, so that a step's answer reflects what is stored at that moment.
bool MementoExistIterator::next() {
    const Json stack = loadStack(path_);
    // The position moves on even when the answer is false. With 2 entries the calls give true,
    // true, false and leave it at 3, so an entry appended then, at position 2, is passed over.
    return position_++ < stack.size();
}

std::optional<Json> MementoEntryIterator::next() {
    const Json stack = loadStack(path_);
    const std::size_t position = position_++;
    if (position < stack.size()) {
        return stack.at(position);
    }
    return std::nullopt;
}

Json stepIdentity(const std::string& kind, const Json& entry) {
    return Json{{"kind", kind}, {"entry", entry}};
}

namespace {

// A stored identity is the asked one, or one stored before identities named
// what the step acts on: the same kind and entry.
bool sameStep(const Json& stored, const Json& asked) {
    if (stored == asked) {
        return true;
    }
    // The match works in one direction only. Stored kind K, entry 3 without "on" answers for K, 3
    // on "nat-1"; a stored step on "nat-2" does not, and neither does a stored step with "on" when
    // the asked one has none.
    if (!stored.is_object() || !asked.is_object() || has_key(stored, "on") ||
        !has_key(asked, "on")) {
        return false;
    }
    return get(stored, "kind") == get(asked, "kind") && get(stored, "entry") == get(asked, "entry");
}

}  // namespace

bool holdsFinishedStep(const Json& step) {
    for (const auto& entry : loadStack(mementoPath())) {
        // An unfinished match does not end the search; a finished entry further up the stack still
        // answers true.
        if (hasStep(entry) && sameStep(at(entry, "step"), step) &&
            truthy(get_or(entry, "complete", true))) {
            return true;
        }
    }
    return false;
}

// Asking here counts as asking for find: a new step takes its position in either call, so the
// order of first questions must follow the order of the steps.
bool StoredSteps::done(const Json& step) {
    const auto entry = find(step);
    return entry && truthy(get_or(*entry, "complete", true));
}

std::optional<Json> StoredSteps::find(const Json& step) {
    const Json stack = loadStack(path_, vpc_id_);
    // A new step gets the number of different steps asked before it, and a known one keeps its
    // own: A, B, A give 0, 1, 0. The text of the whole identity is the key, so a step asked with
    // another "on" takes a new position.
    const std::size_t asked = positions_.emplace(step.dump(), positions_.size()).first->second;
    // The entries of a stack written before steps carried identities answer
    // by position, as they did when they were written.
    std::size_t untagged = 0;
    // Only the unbroken run at the bottom of the stack counts; an entry without identity above a
    // tagged one is not reached by position.
    while (untagged < stack.size() && !hasStep(stack.at(untagged))) {
        ++untagged;
    }
    // With 2 untagged entries, the first two steps asked get entries 0 and 1 whatever their
    // identity, and the third, at 2, is searched by identity. The run is counted at each call, so
    // removing old entries changes these answers.
    if (asked < untagged) {
        return stack.at(asked);
    }
    // The oldest match is returned, finished or not; done then judges that entry alone.
    for (const auto& entry : stack) {
        if (hasStep(entry) && sameStep(at(entry, "step"), step)) {
            return entry;
        }
    }
    return std::nullopt;
}

// Works on the given text alone, with no need of init and no use of the current folder or the
// dry-run records.
std::vector<BackupFile> backupFilesOfStack(const std::string& text, const std::string& folder) {
    std::vector<BackupFile> backups;
    Json document;
    try {
        document = parse_json(text);
    } catch (const Json::parse_error&) {
        return backups;
    }
    const Json stack = document.is_object() ? get_or(document, "stack", nullptr) : Json();
    if (!stack.is_array()) {
        return backups;
    }
    const std::string path = joinPath(folder, kMementoFile);
    for (const Json& entry : stack) {
        // The guard is around each entry, so one that fails names no files while the others still
        // give theirs.
        try {
            for (BackupFile& backup : rebuildEntry(entry, path)->backupFiles(folder)) {
                backups.push_back(std::move(backup));
            }
        } catch (const std::exception&) {
            continue;  // its damage is the revert's to name
        }
    }
    return backups;
}

void requireFolderOfVpc(const std::string& folder, const std::string& vpc_id) {
    std::error_code error;
    // A folder that does not exist yet belongs to nobody and passes, as does a run whose VPC is
    // not known.
    if (vpc_id.empty() || !stdfs::is_directory(folder, error)) {
        return;
    }
    for (const auto& item : stdfs::recursive_directory_iterator(folder, error)) {
        const std::string name = item.path().filename().string();
        if ((name != kHistoryFile && name != kMementoFile) || !item.is_regular_file()) {
            continue;
        }
        Json document;
        try {
            // Read straight from disk and not through Documents, so the check sees what is stored
            // even in a dry run and leaves no record behind.
            document = parse_json(files::read_file(item.path().string()));
        } catch (const Json::parse_error&) {
            continue;  // not ours to judge here: its reader names it
        }
        try {
            refuseOtherVpc(document, vpc_id, item.path().string());
        } catch (const ValueError& foreign) {
            // The first foreign file ends the search. The exit is thrown as an exception, so
            // callers must let it pass for the process to end.
            logger(kModule).error(std::string("**Error** ") + foreign.what() +
                                  ": refusing to use this backup folder");
            throw SystemExit{1};
        }
    }
}

// All three are cleared together: dry-run records left behind would answer for a folder that a
// later test opens under the same path. The version goes back to "v2".
void resetHistoriesForTests() {
    commandHistoryState() = CommandHistoryState{};
    mementoState() = MementoState{};
    Documents::instance().forget();
}

}  // namespace gatewarden::commands
