// The command history and the memento stack of a backup folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "commands/history.hpp"
#include "core/Globals.hpp"
#include "support/temp_folder.hpp"

namespace gatewarden::commands {
namespace {

namespace stdfs = std::filesystem;

// Drives the memento stack and the command history through their static interfaces on a fresh temp
// folder, checking both their answers and the text of memento.json and history.json. Both
// histories keep state for the whole process, so the fixture resets them and the global flags
// around each test, and a folder has to be selected with init before either is used. StepMemento
// carries one JSON value that works as a label: a test appends it, then recognises it after a read
// or a pop. Where a test needs a stack in an older, damaged or foreign form, spill writes the file
// text by hand. The later tests cover dry run, matching steps by identity instead of position, and
// folders that belong to another VPC.
class StepMemento : public Memento {
  public:
    explicit StepMemento(Json step) : step_(std::move(step)) {}
    std::string className() const override { return "StepMemento"; }
    // This key must match the one fromDict reads. In a stored entry it sits under "attributes",
    // apart from the entry's own "step", which holds the identity given to append.
    Json toDict() const override { return Json{{"step", step_}}; }
    // The tests read and pop mementos but do not call restore, so there is nothing to undo here.
    Json restore() override { return nullptr; }
    // A missing "step" surfaces as a KeyError whose key() is "step";
    // AnEntryThatCannotBeRebuiltStaysStored depends on that.
    static std::shared_ptr<StepMemento> fromDict(const Json& fields) {
        return std::make_shared<StepMemento>(at(fields, "step"));
    }

  private:
    Json step_;
};
// Reading back needs this registration: a stored entry holds only the class name and its fields,
// and a name that is not registered, such as GoneMemento below, ends in a ValueError.
GATEWARDEN_REGISTER_MEMENTO(StepMemento);

std::string slurp(const stdfs::path& path) {
    return files::read_file(path.string());
}

// Creates the parent folders first, because SetUp only composes the path of the backup folder and
// leaves it uncreated.
void spill(const stdfs::path& path, const std::string& text) {
    files::make_dirs(path.parent_path().string());
    files::write_atomic(path.string(), text);
}

// Reads the label through the base interface, so no cast to StepMemento is needed. The memento
// must not be null, which is what read_last gives for an empty stack.
Json stepOf(const std::shared_ptr<Memento>& memento) {
    return memento->toDict().at("step");
}

class HistoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root = testing_support::makeTempFolder("gw-history");
        // Only a path, two levels below the root. EmptyStack and the first discovery test rely on
        // nothing existing there until something is recorded.
        folder = (root / "acct" / "vpc-1").string();
        core::Globals::reset();
        resetHistoriesForTests();
    }
    void TearDown() override {
        // Needed even though SetUp resets too: DryRunRecordsInMemoryAndWritesNothing ends with
        // dry_run still on, and a failed ASSERT leaves a test early.
        core::Globals::reset();
        resetHistoriesForTests();
        stdfs::remove_all(root);
    }

    stdfs::path mementoFile() const { return stdfs::path(folder) / "memento.json"; }
    stdfs::path historyFile() const { return stdfs::path(folder) / "history.json"; }

    stdfs::path root;
    std::string folder;
};

// --- MementoHistory -----------------------------------------------------------

TEST_F(HistoryTest, EmptyStack) {
    MementoHistory::init(folder);
    EXPECT_TRUE(MementoHistory::isEmpty());
    EXPECT_FALSE(MementoHistory::isCmdBegin());
    // On an empty stack a peek gives null while a pop throws, so callers can look at the top
    // without a guard but must not pop blindly.
    EXPECT_EQ(MementoHistory::read_last(), nullptr);
    EXPECT_EQ(MementoHistory::getDeployedSpokeCount(), 0);
    EXPECT_THROW(MementoHistory::pop(), IndexError);
    // Reading creates nothing.
    EXPECT_FALSE(stdfs::exists(folder));
}

TEST_F(HistoryTest, StackIsNewestFirstWithItsBeginMarks) {
    MementoHistory::init(folder);
    MementoHistory::append(StepMemento(0), true);
    MementoHistory::append(StepMemento(1));
    MementoHistory::append(StepMemento(2), true);

    EXPECT_TRUE(MementoHistory::isCmdBegin());
    EXPECT_EQ(stepOf(MementoHistory::read_last()), 2);
    EXPECT_EQ(stepOf(MementoHistory::read_last()), 2) << "read_last leaves the top stored";

    // Steps went in as 0, 1, 2 and come out as 2, 1, 0. Step 1 was appended without a begin
    // argument, so its mark is false.
    const std::vector<std::pair<int, bool>> expected = {{2, true}, {1, false}, {0, true}};
    for (const auto& [step, begins] : expected) {
        // Asked before the pop because the mark belongs to the entry on top, which the pop takes
        // away.
        EXPECT_EQ(MementoHistory::isCmdBegin(), begins) << "before popping step " << step;
        const auto memento = MementoHistory::pop();
        EXPECT_EQ(memento->className(), "StepMemento");
        EXPECT_EQ(stepOf(memento), step);
    }
    EXPECT_TRUE(MementoHistory::isEmpty());
    EXPECT_FALSE(MementoHistory::isCmdBegin());
}

// Entries by position: read and rewritten in place (keeping their begin mark
// and step identity) or removed, each in one write; a position past the top
// is an IndexError that changes nothing.
TEST_F(HistoryTest, EntriesByPosition) {
    MementoHistory::init(folder);
    MementoHistory::append(StepMemento(0), true, stepIdentity("first"));
    MementoHistory::append(StepMemento(1));
    MementoHistory::append(StepMemento(2));
    ASSERT_EQ(MementoHistory::size(), 3u);
    // Positions count from the oldest entry, the opposite direction to pop: 0 is the first one
    // appended and size() - 1 is the top.
    EXPECT_EQ(stepOf(MementoHistory::read_at(0)), 0);
    EXPECT_EQ(stepOf(MementoHistory::read_at(2)), 2);

    MementoHistory::replace_at(0, StepMemento("again"));
    auto entries = MementoHistory::get_memento();
    // The iterator hands out the raw stored entry, which shows the begin mark and the identity
    // that a rebuilt memento does not carry. The two "step" keys differ: the outer one is the
    // identity, the one under "attributes" is the label.
    const Json first = entries.next().value();
    EXPECT_EQ(first["begin"], true);
    EXPECT_EQ(first["step"], stepIdentity("first"));
    EXPECT_EQ(first["attributes"]["step"], "again");

    // Taking out the middle of [again, 1, 2] leaves [again, 2], so the former position 2 is now 1,
    // and 2 is the first position past the top for the checks below.
    MementoHistory::remove_at(1);
    ASSERT_EQ(MementoHistory::size(), 2u);
    EXPECT_EQ(stepOf(MementoHistory::read_at(0)), "again");
    EXPECT_EQ(stepOf(MementoHistory::read_at(1)), 2);

    const std::string stored = slurp(mementoFile());
    EXPECT_THROW(MementoHistory::read_at(2), IndexError);
    EXPECT_THROW(MementoHistory::replace_at(2, StepMemento(9)), IndexError);
    EXPECT_THROW(MementoHistory::remove_at(2), IndexError);
    EXPECT_EQ(slurp(mementoFile()), stored);
}

TEST_F(HistoryTest, FileLayout) {
    MementoHistory::init(folder);
    MementoHistory::append(StepMemento(Json{{"ngw_id", "nat-1"}, {"az", nullptr}}), true);
    // Compared as text, so the two-space indent, the key order and the final newline are all part
    // of the format. "ngw_id" stays ahead of "az" as inserted, and the null is written out.
    // Without a VPC or an identity, neither "vpc_id" nor the entry's "step" appears.
    EXPECT_EQ(slurp(mementoFile()), R"({
  "stack": [
    {
      "class": "StepMemento",
      "begin": true,
      "attributes": {
        "step": {
          "ngw_id": "nat-1",
          "az": null
        }
      }
    }
  ]
}
)");
}

TEST_F(HistoryTest, EachFolderKeepsItsOwnStack) {
    // Lies inside the first folder on purpose: a nested folder must neither see nor change the
    // stack of the folder around it.
    const std::string other = (root / "acct" / "vpc-1" / "4_merge").string();
    MementoHistory::init(folder);
    MementoHistory::append(StepMemento("outer"));
    MementoHistory::init(other);
    EXPECT_TRUE(MementoHistory::isEmpty());
    MementoHistory::append(StepMemento("inner"));
    // A trailing slash must select the same stack, so "outer" has to be found again.
    MementoHistory::init(folder + "/");
    EXPECT_EQ(stepOf(MementoHistory::read_last()), "outer");
    MementoHistory::init(other);
    EXPECT_EQ(stepOf(MementoHistory::read_last()), "inner");
}

TEST_F(HistoryTest, WritesGoThroughTheFileHelpers) {
    std::vector<std::string> written;
    // Only the first callback, which hears of written paths, matters here; the second is left
    // empty.
    const int id = files::add_observer(
        {[&](const std::string& path) { written.push_back(path); }, [](const std::string&) {}});
    MementoHistory::init(folder);
    MementoHistory::append(StepMemento(1));
    MementoHistory::pop();
    CommandHistory::init(folder, "vpc-1");
    CommandHistory::log_discover_ngw_cmd(Json::array());
    files::remove_observer(id);
    // One write each for append, pop and the discovery log, in that order. The two init calls add
    // none, which is why the count is exactly 3.
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(stdfs::path(written[0]), mementoFile());
    EXPECT_EQ(stdfs::path(written[1]), mementoFile());
    EXPECT_EQ(stdfs::path(written[2]), historyFile());
}

TEST_F(HistoryTest, IsMementoExistAnswersPositionByPosition) {
    struct Case {
        int stored;
        std::vector<bool> answers;
    };
    // The rows ask past the end as well: with 3 entries stored, positions 0 to 2 answer true and
    // positions 3 and 4 keep answering false.
    const std::vector<Case> cases = {
        {0, {false, false, false}},
        {1, {true, false, false}},
        {3, {true, true, true, false, false}},
    };
    for (const auto& c : cases) {
        resetHistoriesForTests();
        // The previous row's file has to go as well as the in-process state, or init would find
        // its entries and the stored count would be off.
        stdfs::remove_all(folder);
        MementoHistory::init(folder);
        for (int i = 0; i < c.stored; ++i) {
            MementoHistory::append(StepMemento(i));
        }
        auto exists = MementoHistory::is_memento_exist();
        auto entries = MementoHistory::get_memento();
        for (std::size_t position = 0; position < c.answers.size(); ++position) {
            SCOPED_TRACE("stored " + std::to_string(c.stored) + ", position " +
                         std::to_string(position));
            EXPECT_EQ(exists.next(), c.answers[position]);
            const auto entry = entries.next();
            ASSERT_EQ(entry.has_value(), c.answers[position]);
            if (entry) {
                EXPECT_EQ(entry->at("class"), "StepMemento");
                // Entries were appended with their index as label, so a label equal to the
                // position shows that the iterator runs from oldest to newest.
                EXPECT_EQ(entry->at("attributes").at("step"), static_cast<int>(position));
            }
        }
    }
}

TEST_F(HistoryTest, IteratorsFollowTheStackAsStepsAppend) {
    MementoHistory::init(folder);
    MementoHistory::append(StepMemento(0));
    auto exists = MementoHistory::is_memento_exist();
    // Taken while one entry is stored, yet it answers true twice further down: iterators look at
    // the stack as it is when asked, not as it was when they were made.
    auto second = MementoHistory::is_memento_exist();
    EXPECT_TRUE(exists.next());   // step 0 done: skipped
    EXPECT_FALSE(exists.next());  // step 1 runs ...
    MementoHistory::append(StepMemento(1));
    // A false answer moves the iterator on too. The calls asked about positions 0, 1 and now 2, so
    // the entry just appended at 1 is not mistaken for the next step being done.
    EXPECT_FALSE(exists.next());  // ... and step 2 is still to run
    // Another iterator starts from position 0 on its own.
    EXPECT_TRUE(second.next());
    EXPECT_TRUE(second.next());
    EXPECT_FALSE(second.next());
    // An iterator keeps to the folder it was taken from.
    MementoHistory::init((root / "elsewhere").string());
    auto fresh = MementoHistory::get_memento();
    EXPECT_FALSE(fresh.next().has_value());
    auto third = MementoHistory::is_memento_exist();
    EXPECT_FALSE(third.next());
}

TEST_F(HistoryTest, DeployedSpokeCountCountsSpokeCreations) {
    spill(mementoFile(), R"({"stack": [
        {"class": "HsSpokeCreateMemento", "begin": true, "attributes": {"spoke_info": {}}},
        {"class": "SnatEnableMemento", "begin": false, "attributes": {"spoke_gw_name": "s"}},
        {"class": "HsSpokeCreateMemento", "begin": false, "attributes": {"spoke_info": {}}}]})");
    MementoHistory::init(folder);
    // Two of the three entries have the counted class. One is marked as a begin and the other is
    // not, so the mark plays no part.
    EXPECT_EQ(MementoHistory::getDeployedSpokeCount(), 2);
}

TEST_F(HistoryTest, AnEntryThatCannotBeRebuiltStaysStored) {
    struct Case {
        std::string entry;
        std::string message_part;  // empty: a KeyError naming the field
    };
    // Three ways for a rebuild to fail: a class nobody registered, a known class lacking its
    // field, and an entry with no class at all.
    const std::vector<Case> cases = {
        {R"({"class": "GoneMemento", "begin": false, "attributes": {}})", "'GoneMemento'"},
        {R"({"class": "StepMemento", "begin": false, "attributes": {"other": 1}})", ""},
        {R"({"begin": false, "attributes": {}})", "without \"class\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        const std::string text = R"({"stack": [)" + c.entry + "]}";
        spill(mementoFile(), text);
        MementoHistory::init(folder);
        if (c.message_part.empty()) {
            try {
                // The pop has to rebuild the memento before it drops the entry; the other order
                // would lose the stored record when the rebuild throws.
                MementoHistory::pop();
                FAIL() << "rebuilt an entry without its field";
            } catch (const KeyError& error) {
                EXPECT_EQ(error.key(), "step");
            }
            EXPECT_THROW(MementoHistory::read_last(), KeyError);
        } else {
            try {
                MementoHistory::pop();
                FAIL() << "rebuilt an unusable entry";
            } catch (const ValueError& error) {
                EXPECT_NE(std::string(error.what()).find(c.message_part), std::string::npos)
                    << error.what();
                // The message has to name the file too, so that a user knows which one to look at.
                EXPECT_NE(std::string(error.what()).find("memento.json"), std::string::npos);
            }
        }
        EXPECT_FALSE(MementoHistory::isEmpty());
        // The text was written on one line, unlike the indented layout append produces, so even a
        // rewrite with the same content would show up here.
        EXPECT_EQ(slurp(mementoFile()), text);
    }
}

TEST_F(HistoryTest, ABrokenFileIsAClearErrorAndIsKept) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"memento.json", "{\"stack\": [tru"},
        {"memento.json", "[1, 2]"},
        {"history.json", "{\"commands\": {}}"},
        {"history.json", "not json"},
        // Only a missing file reads as empty: null and the other values
        // are files of no layout.
        {"memento.json", "null"},
        {"memento.json", " null\n"},
        {"memento.json", "\"stack\""},
        {"memento.json", "0"},
        {"history.json", "null"},
        {"history.json", "false"},
        {"history.json", "[]"},
    };
    // Dry run keeps its changes in memory but still starts from the stored file, so a broken file
    // has to be reported in both modes.
    for (const bool dry_run : {false, true}) {
        for (const auto& [file, text] : cases) {
            SCOPED_TRACE(file + ": " + text + (dry_run ? " (dry run)" : ""));
            resetHistoriesForTests();
            core::Globals::dry_run = dry_run;
            const stdfs::path path = stdfs::path(folder) / file;
            spill(path, text);
            // Selecting a folder does not throw even when its file is broken; the error comes with
            // the first use, which is what the checks below provoke.
            MementoHistory::init(folder);
            CommandHistory::init(folder, "vpc-1");
            if (file == "memento.json") {
                EXPECT_THROW(MementoHistory::isEmpty(), ValueError);
                // An append must fail as well: starting a new stack here would overwrite the only
                // copy of what the broken file still holds.
                EXPECT_THROW(MementoHistory::append(StepMemento(1)), ValueError);
            } else {
                EXPECT_THROW(CommandHistory::is_command_i_done(0), ValueError);
                EXPECT_THROW(CommandHistory::log_discover_ngw_cmd(Json::array()), ValueError);
            }
            EXPECT_EQ(slurp(path), text);
            // Rows alternate between two files in one folder, so each row clears its own before
            // the next is set up.
            stdfs::remove(path);
        }
    }
    core::Globals::dry_run = false;
}

TEST_F(HistoryTest, UseBeforeInitIsAnError) {
    // Depends on the reset in SetUp, which forgets any folder an earlier test selected.
    EXPECT_THROW(MementoHistory::isEmpty(), Error);
    EXPECT_THROW(CommandHistory::get_discovered_ngws(), Error);
}

// --- CommandHistory -----------------------------------------------------------

const Json kNgws = Json::array({
    {{"ngw_id", "nat-1"},
     {"subnet_id", "subnet-1"},
     {"subnet_cidr", "10.0.1.0/24"},
     {"eip", "3.3.3.1"},
     {"size", "t3.small"},
     {"initial_size", "t3.small"},
     {"bps", 12.5},
     {"az", "us-east-1a"},
     {"target_spoke", nullptr}},
    {{"ngw_id", "nat-2"},
     {"subnet_id", "subnet-2"},
     {"subnet_cidr", "10.0.2.0/24"},
     {"eip", "3.3.3.2"},
     {"size", "c5.large"},
     {"initial_size", "t3.small"},
     {"bps", 0},
     {"az", "us-east-1b"},
     {"target_spoke", nullptr}},
});

TEST_F(HistoryTest, DiscoveryIsRecordedReadBackAndDropped) {
    CommandHistory::init(folder, "vpc-1");
    EXPECT_FALSE(CommandHistory::is_command_i_done(0));
    EXPECT_EQ(CommandHistory::get_discovered_ngws(), Json::array());
    CommandHistory::pop();  // nothing recorded: nothing happens
    EXPECT_FALSE(stdfs::exists(historyFile()));

    CommandHistory::log_discover_ngw_cmd(kNgws);
    EXPECT_TRUE(CommandHistory::is_command_i_done(0));
    EXPECT_FALSE(CommandHistory::is_command_i_done(1));
    // Comparing the dumped text also holds the key order and the form of the numbers, such as 12.5
    // and 0, to what was recorded.
    EXPECT_EQ(CommandHistory::get_discovered_ngws().dump(), kNgws.dump());

    // Selecting the folder again keeps what it records.
    CommandHistory::init((root / "other").string(), "vpc-2");
    EXPECT_FALSE(CommandHistory::is_command_i_done(0));
    CommandHistory::init(folder, "vpc-1");
    EXPECT_TRUE(CommandHistory::is_command_i_done(0));

    // A new discovery replaces the recorded one.
    CommandHistory::log_discover_ngw_cmd(Json::array({kNgws.at(1)}));
    EXPECT_EQ(CommandHistory::get_discovered_ngws(), Json::array({kNgws.at(1)}));

    // One pop is enough after two recordings, because the second discovery took the place of the
    // first instead of joining it.
    CommandHistory::pop();
    EXPECT_FALSE(CommandHistory::is_command_i_done(0));
    EXPECT_EQ(CommandHistory::get_discovered_ngws(), Json::array());
}

TEST_F(HistoryTest, HistoryFileLayout) {
    CommandHistory::init(folder, "vpc-1");
    // The extra level of braces makes an array with one object in it, as the expected text shows.
    CommandHistory::log_discover_ngw_cmd(Json::array({{{"ngw_id", "nat-1"}, {"bps", 1.5}}}));
    EXPECT_EQ(slurp(historyFile()), R"({
  "version": "v2",
  "vpc_id": "vpc-1",
  "commands": [
    {
      "id": 0,
      "name": "discover_ngw",
      "ngws": [
        {
          "ngw_id": "nat-1",
          "bps": 1.5
        }
      ]
    }
  ]
}
)");
    // The discovery has to be an array; an object is refused by type even though it is empty.
    EXPECT_THROW(CommandHistory::log_discover_ngw_cmd(Json::object()), TypeError);
}

// --- Dry run --------------------------------------------------------------------

TEST_F(HistoryTest, DryRunRecordsInMemoryAndWritesNothing) {
    // What an earlier run left is seen, and stays as it was.
    MementoHistory::init(folder);
    MementoHistory::append(StepMemento("earlier"), true);
    CommandHistory::init(folder, "vpc-1");
    CommandHistory::log_discover_ngw_cmd(kNgws);
    const std::string memento_text = slurp(mementoFile());
    const std::string history_text = slurp(historyFile());
    const std::string fresh = (root / "fresh").string();

    // Switched on only after both files were written for real, so that there is something to read
    // and to leave alone.
    core::Globals::dry_run = true;
    std::vector<std::string> touched;
    // Both callbacks record, so a single notification of either kind fails the check at the end.
    const int id = files::add_observer({[&](const std::string& p) { touched.push_back(p); },
                                        [&](const std::string& p) { touched.push_back(p); }});

    // Each row changes the records in a dry run and reads them back.
    const std::vector<std::pair<std::string, std::function<void()>>> steps = {
        {"append",
         [] {
             MementoHistory::append(StepMemento("dry"));
             EXPECT_EQ(stepOf(MementoHistory::read_last()), "dry");
             EXPECT_FALSE(MementoHistory::isCmdBegin());
         }},
        {"pop",
         [] {
             // The rows run in order and build on each other: this pops the entry of the row
             // before, then the one loaded from the file.
             EXPECT_EQ(stepOf(MementoHistory::pop()), "dry");
             EXPECT_EQ(stepOf(MementoHistory::pop()), "earlier");
             EXPECT_TRUE(MementoHistory::isEmpty());
         }},
        {"history pop",
         [] {
             CommandHistory::pop();
             EXPECT_FALSE(CommandHistory::is_command_i_done(0));
         }},
        {"history log",
         [] {
             CommandHistory::log_discover_ngw_cmd(Json::array({kNgws.at(0)}));
             EXPECT_EQ(CommandHistory::get_discovered_ngws(), Json::array({kNgws.at(0)}));
         }},
        {"fresh folder",
         [&] {
             MementoHistory::init(fresh);
             MementoHistory::append(StepMemento("new"));
             auto exists = MementoHistory::is_memento_exist();
             EXPECT_TRUE(exists.next());
             EXPECT_FALSE(exists.next());
             MementoHistory::init(folder);
         }},
    };
    for (const auto& [name, step] : steps) {
        SCOPED_TRACE(name);
        step();
        EXPECT_EQ(slurp(mementoFile()), memento_text);
        EXPECT_EQ(slurp(historyFile()), history_text);
    }
    files::remove_observer(id);
    EXPECT_TRUE(touched.empty());
    EXPECT_FALSE(stdfs::exists(fresh));

    // The dry run's records end with the process.
    resetHistoriesForTests();
    MementoHistory::init(folder);
    // The dry run popped "earlier" from its own records. Finding it again after the reset shows
    // that the stack was loaded anew from an untouched file.
    EXPECT_EQ(stepOf(MementoHistory::read_last()), "earlier");
}

// --- Steps known by identity ----------------------------------------------------

TEST_F(HistoryTest, AStepIsDoneOnlyWhenItsIdentityIsStored) {
    MementoHistory::init(folder, "vpc-1");
    const Json resize = stepIdentity("resize", 0);
    const Json snapshot = stepIdentity("route snapshot s1", 0);
    const Json deletion = stepIdentity("NAT gateway deletion", 1);
    // A run stopped early recorded the step that comes last in a full run.
    MementoHistory::append(StepMemento("resize"), false, resize);

    auto steps = MementoHistory::stored_steps();
    EXPECT_FALSE(steps.done(snapshot)) << "position 0 holds another step";
    EXPECT_FALSE(steps.done(deletion));
    // Found although two other steps were asked about first: with identities stored, neither the
    // order of the questions nor the position matters.
    EXPECT_TRUE(steps.done(resize));
    EXPECT_FALSE(steps.done(stepIdentity("NAT gateway deletion", 2))) << "same kind, other entry";
    EXPECT_FALSE(steps.done(stepIdentity("resize"))) << "same kind, no entry";

    MementoHistory::append(StepMemento("s1"), true, snapshot);
    const auto found = MementoHistory::stored_steps().find(snapshot);
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)["attributes"]["step"], "s1");
    EXPECT_EQ((*found)["step"], snapshot);
    // A popped step is no longer done.
    MementoHistory::pop();
    // Asks a freshly taken view, since the question is about the stack after the pop.
    EXPECT_FALSE(MementoHistory::stored_steps().done(snapshot));
}

TEST_F(HistoryTest, AStackWithoutIdentitiesResumesByPosition) {
    // Written before steps carried identities: two steps done.
    spill(mementoFile(), R"({"stack": [
        {"class": "StepMemento", "begin": true, "attributes": {"step": "a"}},
        {"class": "StepMemento", "begin": false, "attributes": {"step": "b"}}]})");
    MementoHistory::init(folder, "vpc-1");
    auto steps = MementoHistory::stored_steps();
    // The stored entries have no identity, so each new identity asked about takes the next place:
    // "one" gets entry a, "two" gets entry b, and "three" finds no place left.
    const auto first = steps.find(stepIdentity("one", 0));
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["attributes"]["step"], "a");
    EXPECT_TRUE(steps.done(stepIdentity("two", 0)));
    // The third step runs and is recorded with its identity; from there on
    // the steps answer by identity.
    EXPECT_FALSE(steps.done(stepIdentity("three", 0)));
    MementoHistory::append(StepMemento("c"), false, stepIdentity("three", 0));
    auto again = MementoHistory::stored_steps();
    EXPECT_TRUE(again.done(stepIdentity("one", 0)));
    EXPECT_TRUE(again.done(stepIdentity("two", 0)));
    EXPECT_TRUE(again.done(stepIdentity("three", 0)));
    // The stack now mixes both forms. "one" and "two" take the two unnamed places and "three"
    // matches by identity. Although three entries are stored, "four" must not claim the third,
    // which names another step.
    EXPECT_FALSE(again.done(stepIdentity("four", 0)));
    EXPECT_EQ(stepOf(MementoHistory::pop()), "c");
    EXPECT_EQ(stepOf(MementoHistory::pop()), "b");
}

// A step that names the NAT gateway it acts on ("on") is the step stored
// under the same kind and entry before steps named one, not the other way
// round; a step asked twice answers by the same place of an old stack.
TEST_F(HistoryTest, AnIdentityNamingItsNatGatewayIsTheOldOneOfItsKindAndEntry) {
    // Builds an identity that also says which NAT gateway it acts on; the kind and entry alone
    // give the older form.
    const auto named = [](const char* kind, int entry, const char* eip) {
        Json step = stepIdentity(kind, entry);
        step["on"] = Json{{"subnet_id", "subnet-1"}, {"eip", eip}};
        return step;
    };
    MementoHistory::init(folder, "vpc-1");
    MementoHistory::append(StepMemento("old"), true, stepIdentity("traffic move", 0));
    MementoHistory::append(StepMemento("new"), false, named("NAT gateway deletion", 0, "3.3.3.1"));
    auto steps = MementoHistory::stored_steps();
    // Stored without "on" and asked with it: kind and entry decide. The next line asks for entry 1
    // and finds nothing.
    EXPECT_TRUE(steps.done(named("traffic move", 0, "3.3.3.1")));
    EXPECT_FALSE(steps.done(named("traffic move", 1, "3.3.3.1")));
    EXPECT_TRUE(steps.done(named("NAT gateway deletion", 0, "3.3.3.1")));
    EXPECT_FALSE(steps.done(named("NAT gateway deletion", 0, "3.3.3.9"))) << "another NAT gateway";
    EXPECT_FALSE(steps.done(stepIdentity("NAT gateway deletion", 0)))
        << "the old form asks only itself";

    spill(mementoFile(), R"({"stack": [
        {"class": "StepMemento", "begin": true, "attributes": {"step": "a"}}]})");
    // No init or reset follows the rewritten file, so this view has to reflect the new one-entry
    // stack.
    auto by_place = MementoHistory::stored_steps();
    EXPECT_TRUE(by_place.done(stepIdentity("one", 0)));
    // Were the repeated question given the next place, it would land on position 1, which is
    // empty, and a finished step would run again.
    EXPECT_TRUE(by_place.done(stepIdentity("one", 0))) << "asked again: still the first place";
    EXPECT_FALSE(by_place.done(stepIdentity("two", 0)));
}

TEST_F(HistoryTest, TheStackNamesItsVpcAndItsSteps) {
    MementoHistory::init(folder, "vpc-1");
    MementoHistory::append(StepMemento("x"), true, stepIdentity("SNAT", 0));
    EXPECT_EQ(slurp(mementoFile()), R"({
  "vpc_id": "vpc-1",
  "stack": [
    {
      "class": "StepMemento",
      "begin": true,
      "step": {
        "kind": "SNAT",
        "entry": 0
      },
      "attributes": {
        "step": "x"
      }
    }
  ]
}
)");
    // Opened without a VPC, the stack keeps the one it names.
    MementoHistory::init(folder);
    MementoHistory::pop();
    // The last pop leaves a file with an empty stack instead of removing it, so the folder still
    // says which VPC it belongs to.
    EXPECT_EQ(slurp(mementoFile()), "{\n  \"vpc_id\": \"vpc-1\",\n  \"stack\": []\n}\n");
}

TEST_F(HistoryTest, FilesOfAnotherVpcAreRefusedAndKept) {
    struct Case {
        const char* what;
        const char* file;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"memento stack", "memento.json", R"({"vpc_id": "vpc-2", "stack": []})"},
        {"command history", "history.json",
         R"({"version": "v2", "vpc_id": "vpc-2", "commands": []})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        resetHistoriesForTests();
        stdfs::remove_all(folder);
        const stdfs::path path = stdfs::path(folder) / c.file;
        spill(path, c.text);
        // Both histories are selected although each row writes only one file; as with broken
        // files, the refusal comes at first use and not here.
        MementoHistory::init(folder, "vpc-1");
        CommandHistory::init(folder, "vpc-1");
        if (std::string(c.file) == "memento.json") {
            EXPECT_THROW(MementoHistory::isEmpty(), ValueError);
            // Accepting this would put steps of vpc-1 into the record of vpc-2.
            EXPECT_THROW(MementoHistory::append(StepMemento("x")), ValueError);
            EXPECT_THROW(MementoHistory::stored_steps().done(stepIdentity("SNAT")), ValueError);
        } else {
            EXPECT_THROW(CommandHistory::is_command_i_done(0), ValueError);
            EXPECT_THROW(CommandHistory::log_discover_ngw_cmd(Json::array()), ValueError);
        }
        EXPECT_EQ(slurp(path), c.text);
    }
}

TEST_F(HistoryTest, FilesWithoutAVpcStillLoad) {
    spill(mementoFile(), R"({"stack": [{"class": "StepMemento", "begin": true,
        "attributes": {"step": "a"}}]})");
    // The command also lacks a "name", and still counts as command 0.
    spill(historyFile(), R"({"version": "v2", "commands": [{"id": 0, "ngws": []}]})");
    MementoHistory::init(folder, "vpc-1");
    CommandHistory::init(folder, "vpc-1");
    EXPECT_FALSE(MementoHistory::isEmpty());
    EXPECT_TRUE(CommandHistory::is_command_i_done(0));
    // The folder check has to agree with the histories: files that name no VPC are no reason to
    // refuse.
    EXPECT_NO_THROW(requireFolderOfVpc(folder, "vpc-1"));
}

TEST_F(HistoryTest, AFolderOfAnotherVpcIsRefusedBeforeUse) {
    // Turns the exit into a yes or no and checks its status on the way. Another kind of exception
    // would pass through and fail the test.
    const auto refused = [&](const std::string& vpc_id) {
        try {
            requireFolderOfVpc(folder, vpc_id);
            return false;
        } catch (const SystemExit& exit) {
            EXPECT_EQ(exit.status, 1);
            return true;
        }
    };
    spill(stdfs::path(folder) / "history.json", R"({"vpc_id": "vpc-1", "commands": []})");
    EXPECT_FALSE(refused("vpc-1"));
    EXPECT_TRUE(refused("vpc-2"));
    // A phase folder's stack counts as much as the top folder's files.
    spill(stdfs::path(folder) / "merge" / "memento.json", R"({"vpc_id": "vpc-2", "stack": []})");
    // The top history.json still names vpc-1, so this refusal comes from the stack in the merge
    // folder alone.
    EXPECT_TRUE(refused("vpc-1"));
    // No folder yet, or no VPC to check: nothing to refuse.
    EXPECT_NO_THROW(requireFolderOfVpc((root / "none").string(), "vpc-1"));
    // The folder now holds files of two VPCs and would be refused for either, yet an empty id
    // skips the check.
    EXPECT_NO_THROW(requireFolderOfVpc(folder, ""));
}

}  // namespace
}  // namespace gatewarden::commands
