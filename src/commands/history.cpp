#include "commands/history.hpp"

#include <filesystem>
#include <map>
#include <utility>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "core/Globals.hpp"

namespace gatewarden::commands {

namespace {

namespace stdfs = std::filesystem;

constexpr const char* kHistoryFile = "history.json";
constexpr const char* kMementoFile = "memento.json";
constexpr int kDiscoverCommand = 0;
constexpr const char* kDiscoverCommandName = "discover_ngw";
constexpr const char* kSpokeCreateMemento = "HsSpokeCreateMemento";

std::string joinPath(const std::string& folder, const char* file) {
    return (stdfs::path(folder) / file).string();
}

// One spelling per file, so that "a/b" and "a/b/" share their dry-run record.
std::string recordKey(const std::string& path) {
    return stdfs::absolute(stdfs::path(path)).lexically_normal().string();
}

// The JSON documents of the backup folders. A real run reads the file at each
// call and replaces it atomically at each change. A dry run reads a folder's
// file once, then keeps every change in memory for the rest of the process:
// it sees what it recorded and what earlier runs left, and changes nothing.
class Documents {
  public:
    static Documents& instance() {
        static Documents documents;
        return documents;
    }

    Json load(const std::string& path) {
        if (core::Globals::dry_run) {
            const std::string key = recordKey(path);
            auto found = dry_run_records_.find(key);
            if (found == dry_run_records_.end()) {
                found = dry_run_records_.emplace(key, readFile(path)).first;
            }
            return found->second;
        }
        return readFile(path);
    }

    void save(const std::string& path, const Json& document) {
        if (core::Globals::dry_run) {
            dry_run_records_[recordKey(path)] = document;
            return;
        }
        // Serialise first: a value that cannot be written leaves the file as it was.
        const std::string text = document.dump(2) + "\n";
        files::make_dirs(stdfs::path(path).parent_path().string());
        files::write_atomic(path, text);
    }

    void forget() { dry_run_records_.clear(); }

  private:
    // An absent file reads as an empty document (null).
    static Json readFile(const std::string& path) {
        if (!files::exists(path)) {
            return nullptr;
        }
        const std::string text = files::read_file(path);
        try {
            return Json::parse(text);
        } catch (const Json::parse_error& error) {
            throw ValueError(path + " is not valid JSON: " + error.what());
        }
    }

    std::map<std::string, Json> dry_run_records_;
};

struct CommandHistoryState {
    std::string folder;
    std::string vpc_id;
    std::string version = "v2";
};

CommandHistoryState& commandHistoryState() {
    static CommandHistoryState state;
    return state;
}

std::string& mementoFolder() {
    static std::string folder;
    return folder;
}

const std::string& requireFolder(const std::string& folder, const char* owner) {
    if (folder.empty()) {
        throw Error(std::string(owner) + " is used before init() chose its folder");
    }
    return folder;
}

// history.json of the current folder, checked and completed to its layout.
Json loadHistory(const std::string& path) {
    Json document = Documents::instance().load(path);
    const auto& state = commandHistoryState();
    if (document.is_null()) {
        document =
            Json{{"version", state.version}, {"vpc_id", state.vpc_id}, {"commands", Json::array()}};
    }
    if (!document.is_object() || !has_key(document, "commands") ||
        !at(document, "commands").is_array()) {
        throw ValueError(path + " is not a command history (no list \"commands\")");
    }
    for (const auto& command : at(document, "commands")) {
        if (!command.is_object() || !has_key(command, "id")) {
            throw ValueError(path + " holds a command without an \"id\"");
        }
    }
    return document;
}

// memento.json of a folder: its stack, oldest first.
Json loadStack(const std::string& path) {
    const Json document = Documents::instance().load(path);
    if (document.is_null()) {
        return Json::array();
    }
    if (!document.is_object() || !has_key(document, "stack") || !at(document, "stack").is_array()) {
        throw ValueError(path + " is not a memento stack (no list \"stack\")");
    }
    return at(document, "stack");
}

void saveStack(const std::string& path, Json stack) {
    Documents::instance().save(path, Json{{"stack", std::move(stack)}});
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
    if (!Memento::class_map().contains(class_name)) {
        throw ValueError(path + " holds a memento of unknown class '" + class_name + "'");
    }
    return Memento::rebuild(class_name, at(entry, "attributes"));
}

bool entryBegins(const Json& entry) {
    const auto begin = get(entry, "begin");
    return begin && truthy(*begin);
}

}  // namespace

// --- CommandHistory ---------------------------------------------------------

void CommandHistory::init(const std::string& folder, const std::string& vpc_id,
                          const std::string& version) {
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
    if (!ngw_entries.is_array()) {
        throw TypeError("the discovered NAT gateways must be a list, not " +
                        py_type_name(ngw_entries));
    }
    const std::string path = historyPath();
    Json document = loadHistory(path);
    Json commands = Json::array();
    // The discovery is recorded once: a new one replaces the old.
    for (auto& command : document["commands"]) {
        if (!py_eq(at(command, "id"), static_cast<std::int64_t>(kDiscoverCommand))) {
            commands.push_back(std::move(command));
        }
    }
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

void MementoHistory::init(const std::string& folder) {
    mementoFolder() = folder;
}

void MementoHistory::append(const Memento& memento, bool MarkBegin) {
    const std::string path = mementoPath();
    Json stack = loadStack(path);
    stack.push_back(Json{
        {"class", memento.className()}, {"begin", MarkBegin}, {"attributes", memento.toDict()}});
    saveStack(path, std::move(stack));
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
    Json stack = loadStack(path);
    if (stack.empty()) {
        throw IndexError("pop from an empty memento stack (" + path + ")");
    }
    // Rebuild before removing: an entry that cannot be rebuilt stays stored.
    auto memento = rebuildEntry(stack.back(), path);
    stack.erase(stack.end() - 1);
    saveStack(path, std::move(stack));
    return memento;
}

std::shared_ptr<Memento> MementoHistory::read_last() {
    const std::string path = mementoPath();
    const Json stack = loadStack(path);
    if (stack.empty()) {
        return nullptr;
    }
    return rebuildEntry(stack.back(), path);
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

int MementoHistory::getDeployedSpokeCount() {
    int count = 0;
    for (const auto& entry : loadStack(mementoPath())) {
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

void resetHistoriesForTests() {
    commandHistoryState() = CommandHistoryState{};
    mementoFolder().clear();
    Documents::instance().forget();
}

}  // namespace gatewarden::commands
