#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "support/temp_folder.hpp"

namespace files = gatewarden::files;
namespace fs = std::filesystem;

namespace {

class FilesTest : public testing::Test {
  protected:
    void SetUp() override {
        folder_ = std::make_unique<gatewarden::testing_support::TempFolder>(
            "files_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
        root_ = folder_->path();
        observer_ = files::add_observer({[this](const std::string& p) { written_.push_back(p); },
                                         [this](const std::string& p) { removed_.push_back(p); }});
    }
    void TearDown() override { files::remove_observer(observer_); }

    std::string at(const std::string& name) const { return (root_ / name).string(); }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(root_)) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    std::unique_ptr<gatewarden::testing_support::TempFolder> folder_;
    fs::path root_;
    int observer_ = 0;
    std::vector<std::string> written_, removed_;
};

}  // namespace

TEST_F(FilesTest, AtomicWriteReplacesAndLeavesNoTemporary) {
    files::write_atomic(at("history.json"), "old");
    files::write_atomic(at("history.json"), "new content");
    EXPECT_EQ(files::read_file(at("history.json")), "new content");
    EXPECT_EQ(entries(), std::vector<std::string>{"history.json"});
    EXPECT_EQ(written_, (std::vector<std::string>{at("history.json"), at("history.json")}));
    struct stat info {};
    ASSERT_EQ(::stat(at("history.json").c_str(), &info), 0);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);

    // A folder that is missing: an error naming the path, nothing left behind.
    try {
        files::write_atomic(at("missing/x.json"), "x");
        FAIL() << "no error";
    } catch (const gatewarden::OSError& error) {
        EXPECT_NE(std::string(error.what()).find("missing/x.json"), std::string::npos);
    }
    EXPECT_EQ(entries(), std::vector<std::string>{"history.json"});
}

TEST_F(FilesTest, WriteOnceKeepsAnExistingBackup) {
    EXPECT_TRUE(files::write_once(at("rtb-1.txt"), "first"));
    EXPECT_FALSE(files::write_once(at("rtb-1.txt"), "second"));
    EXPECT_EQ(files::read_file(at("rtb-1.txt")), "first");
    EXPECT_EQ(entries(), std::vector<std::string>{"rtb-1.txt"});
    EXPECT_EQ(written_.size(), 1u);
    // The same when an observer keeps the file safe itself (the bytes then
    // go unforced), and for a link left where the file would go.
    const int keeper =
        files::add_observer({{}, {}, nullptr, [](const std::string&) { return true; }});
    EXPECT_FALSE(files::write_once(at("rtb-1.txt"), "third"));
    fs::create_symlink(at("gone"), at("rtb-2.txt"));
    EXPECT_FALSE(files::write_once(at("rtb-2.txt"), "fourth"));
    files::remove_observer(keeper);
    EXPECT_EQ(files::read_file(at("rtb-1.txt")), "first");
    EXPECT_EQ(entries(), (std::vector<std::string>{"rtb-1.txt", "rtb-2.txt"}));
    EXPECT_FALSE(fs::exists(at("gone")));
    EXPECT_EQ(written_.size(), 1u);
}

TEST_F(FilesTest, RemoveFileTellsObservers) {
    files::write_atomic(at("a"), "x");
    EXPECT_TRUE(files::remove_file(at("a")));
    EXPECT_FALSE(files::remove_file(at("a")));
    EXPECT_EQ(removed_, std::vector<std::string>{at("a")});
}

TEST_F(FilesTest, RemoveTreeOnlyInsideTheRootAndNeverThroughLinks) {
    const std::string vpc = at("vpc");
    files::make_dirs(vpc + "/1_pre_merge/rt");
    files::write_atomic(vpc + "/1_pre_merge/rt/rtb-1.txt", "x");
    files::write_atomic(vpc + "/1_pre_merge/history.json", "{}");
    // A link inside the tree to a folder outside it: removed as a link only.
    const std::string outside = at("outside");
    files::make_dirs(outside);
    files::write_atomic(outside + "/keep.txt", "keep");
    fs::create_directory_symlink(outside, vpc + "/1_pre_merge/link");
    written_.clear();

    for (const std::string& bad : {vpc, vpc + "/..", at("vpc/../outside"), std::string("/tmp")}) {
        EXPECT_THROW(files::remove_tree_inside(bad, vpc), gatewarden::ValueError) << bad;
    }
    // Reaching out of the root through a linked folder is refused too.
    files::make_dirs(outside + "/sub");
    fs::create_directory_symlink(outside, vpc + "/escape");
    EXPECT_THROW(files::remove_tree_inside(vpc + "/escape/sub", vpc), gatewarden::ValueError);

    files::remove_tree_inside(vpc + "/1_pre_merge", vpc);
    EXPECT_FALSE(files::exists(vpc + "/1_pre_merge"));
    EXPECT_EQ(files::read_file(outside + "/keep.txt"), "keep");
    EXPECT_TRUE(files::is_directory(outside + "/sub"));
    std::sort(removed_.begin(), removed_.end());
    EXPECT_EQ(removed_, (std::vector<std::string>{vpc + "/1_pre_merge/history.json",
                                                  vpc + "/1_pre_merge/link",
                                                  vpc + "/1_pre_merge/rt/rtb-1.txt"}));
    files::remove_tree_inside(vpc + "/gone", vpc);  // nothing there: nothing to do
}

TEST(SafeComponent, RefusesNamesThatLeaveTheirFolder) {
    for (const std::string good :
         {"rtb-0a1b", "nat-virtual-1", "us-east-1a", "..x", "a..b", "s1"}) {
        EXPECT_TRUE(files::is_safe_component(good)) << good;
        EXPECT_EQ(files::safe_component(good), good);
    }
    for (const std::string& bad :
         {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
          std::string("/etc"), std::string("x\0y", 3)}) {
        EXPECT_FALSE(files::is_safe_component(bad)) << bad;
        EXPECT_THROW(files::safe_component(bad), gatewarden::ValueError);
    }
}

TEST(PathInside, ComparesWholeComponentsAfterNormalising) {
    struct Case {
        std::string path, root;
        bool allow_equal, inside;
    };
    const std::vector<Case> cases = {
        {"/b/vpc/rt/x", "/b/vpc", false, true},  {"/b/vpc", "/b/vpc", false, false},
        {"/b/vpc/", "/b/vpc", true, true},       {"/b/vpc2/x", "/b/vpc", false, false},
        {"/b/vpc/../x", "/b/vpc", false, false}, {"/b/vpc/./a/../b", "/b/vpc/", false, true},
        {"/b//vpc//a", "/b/vpc", false, true},   {"/b", "/b/vpc", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(files::path_inside(c.path, c.root, c.allow_equal), c.inside)
            << c.path << " in " << c.root;
    }
}

// What each write forces to disk: the content, before the file takes its
// place, unless an observer keeps it safe itself; the folder entry unless the
// caller or an observer can do without.
TEST_F(FilesTest, WritesForceTheirContentAndTheirFolderEntryToDisk) {
    std::vector<std::string> events;
    files::set_sync_probe([&](const std::string& event) { events.push_back(event); });
    bool keep = false;
    bool keeps = false;
    const int keeper = files::add_observer({{},
                                            {},
                                            [&](const files::WrittenFile& file) {
                                                // Told whether the content is on disk already.
                                                EXPECT_EQ(file.synced, !keeps) << file.path;
                                                return keep;
                                            },
                                            [&](const std::string&) { return keeps; }});
    struct Case {
        const char* what;
        std::function<void()> write;
        bool keeps;  // the observer's promise before the write
        bool kept;   // its answer after it
        std::vector<std::string> forced;
    };
    const std::string content = "content " + root_.string() + "/";
    const std::string folder = "folder " + root_.string();
    const std::vector<Case> cases = {
        {"atomic write",
         [&] { files::write_atomic(at("a.json"), "a"); },
         false,
         false,
         {content, folder}},
        {"atomic write, content only",
         [&] { files::write_atomic(at("b.json"), "b", files::Sync::ContentOnly); },
         false,
         false,
         {content}},
        {"write once",
         [&] { files::write_once(at("c.txt"), "c"); },
         false,
         false,
         {content, folder}},
        {"atomic write an observer kept",
         [&] { files::write_atomic(at("d.json"), "d"); },
         false,
         true,
         {content}},
        {"write once an observer kept",
         [&] { files::write_once(at("e.txt"), "e"); },
         false,
         true,
         {content}},
        {"atomic write an observer keeps",
         [&] { files::write_atomic(at("f.json"), "f"); },
         true,
         true,
         {}},
        {"write once an observer keeps",
         [&] { files::write_once(at("g.txt"), "g"); },
         true,
         true,
         {}},
        // A promise not kept: the writer forces it all to disk after all.
        {"write once an observer failed to keep",
         [&] { files::write_once(at("h.txt"), "h"); },
         true,
         false,
         {content + "h.txt", folder}},
    };
    for (const auto& c : cases) {
        events.clear();
        keep = c.kept;
        keeps = c.keeps;
        c.write();
        ASSERT_EQ(events.size(), c.forced.size()) << c.what;
        for (std::size_t i = 0; i < events.size(); ++i) {
            // Temporary names carry random letters: their folder tells enough.
            EXPECT_TRUE(events[i].starts_with(c.forced[i])) << c.what << ": " << events[i];
        }
    }
    // A backup that exists already is not written, so nothing is forced either.
    events.clear();
    keeps = false;
    EXPECT_FALSE(files::write_once(at("c.txt"), "again"));
    EXPECT_EQ(events, std::vector<std::string>{});
    files::remove_observer(keeper);
    files::set_sync_probe({});
    for (const char* name : {"b.json", "f.json", "g.txt", "h.txt"}) {
        EXPECT_EQ(files::read_file(at(name)), std::string(1, name[0]));
    }
}

// A file is read whole into one buffer of its size (a run's log reaches
// megabytes); empty files read empty.
TEST_F(FilesTest, ReadsAFileIntoOneBufferOfItsSize) {
    std::string big(3 << 20, 'x');
    big.back() = '\n';
    // Sizes about the reader's pieces of 64 KiB too.
    for (const std::string& content :
         {big, std::string("short"), std::string(), std::string(65535, 'a'),
          std::string(65536, 'b'), std::string(65537, 'c'), std::string(131072, 'd')}) {
        files::write_atomic(at("file.log"), content);
        const std::string read = files::read_file(at("file.log"));
        EXPECT_TRUE(read == content) << content.size();
        if (content.size() > 15) {
            EXPECT_EQ(read.capacity(), content.size());
        }
    }
    // A file that tells no size is read to its end all the same.
    EXPECT_NE(files::read_file("/proc/self/status").find("Pid:"), std::string::npos);
    // Neither a missing file nor a folder reads as empty.
    for (const std::string& path : {at("missing"), root_.string()}) {
        EXPECT_THROW(files::read_file(path), gatewarden::OSError) << path;
    }
}
