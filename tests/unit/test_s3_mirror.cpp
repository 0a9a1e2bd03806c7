// The S3 copy of a backup folder: download, upload, folder deletion and the
// continuous mirror, over the in-memory S3.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "aws/run_changes.hpp"
#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/logging.hpp"
#include "core/BackupLayout.hpp"
#include "core/Globals.hpp"
#include "lib/folder_lock.hpp"
#include "lib/s3.hpp"
#include "support/fake_aws.hpp"
#include "support/temp_folder.hpp"

namespace gatewarden::lib::s3 {
namespace {

namespace stdfs = std::filesystem;
using testing::FakeS3Client;

constexpr const char* kBucket = "backups";
constexpr const char* kRelative = "ngw/111122223333/vpc-1";
constexpr const char* kPrefix = "ngw/111122223333/vpc-1/";

std::string slurp(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void spill(const stdfs::path& path, const std::string& text) {
    stdfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The regular files below a folder, by path inside it, with their content.
std::map<std::string, std::string> tree(const stdfs::path& folder) {
    std::map<std::string, std::string> files;
    if (!stdfs::exists(folder)) {
        return files;
    }
    for (const auto& entry : stdfs::recursive_directory_iterator(folder)) {
        // The run's lock stays beside the backup; it is none of it.
        if (entry.is_regular_file() && entry.path().filename() != "gatewarden.lock") {
            files[entry.path().lexically_relative(folder).generic_string()] = slurp(entry.path());
        }
    }
    return files;
}

ino_t inodeOf(const stdfs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_ino;
}

class RecordingHandler : public logging::Handler {
  public:
    void emit(const logging::LogRecord& record) override { records.push_back(record); }
    std::vector<logging::LogRecord> records;
};

// An S3 that refuses every write.
class RefusingS3 : public FakeS3Client {
  public:
    void put_object(const std::string&, const std::string&, const std::string&) override {
        throw aws::ClientError("AccessDenied", "Access Denied", "PutObject", 403);
    }
};

// An S3 whose writes and deletions fail while `down` is set (an outage,
// expired credentials); reads keep working.
class FlakyS3 : public FakeS3Client {
  public:
    void put_object(const std::string& bucket, const std::string& key,
                    const std::string& body) override {
        refuseWhileDown("PutObject");
        FakeS3Client::put_object(bucket, key, body);
    }
    void delete_object(const std::string& bucket, const std::string& key) override {
        refuseWhileDown("DeleteObject");
        FakeS3Client::delete_object(bucket, key);
    }
    std::size_t puts() const {
        return static_cast<std::size_t>(std::count_if(
            calls().begin(), calls().end(), [](const Call& c) { return c.operation == "put"; }));
    }
    bool down = false;
    std::size_t refused = 0;  // requests refused while down

  private:
    void refuseWhileDown(const char* operation) {
        if (down) {
            ++refused;
            throw aws::ClientError("ServiceUnavailable", "Please reduce your request rate.",
                                   operation, 503);
        }
    }
};

// An S3 that runs `on_put` as each write arrives, before storing it: what
// the folder holds then is what a run stopped at that moment leaves.
class HookedS3 : public FlakyS3 {
  public:
    void put_object(const std::string& bucket, const std::string& key,
                    const std::string& body) override {
        if (on_put) {
            on_put();
        }
        FlakyS3::put_object(bucket, key, body);
    }
    std::function<void()> on_put;
};

class S3MirrorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        base = testing_support::makeTempFolder("gw-s3");
        folder = base / kRelative;
        core::Globals::reset();
        s3 = std::make_shared<FakeS3Client>();
    }
    void TearDown() override {
        stopMirrorsForTests();
        folder_lock::releaseAllForTests();
        aws::resume_changes_for_tests();
        core::Globals::reset();
        stdfs::remove_all(base);
    }

    core::BackupLayout layout() const {
        return core::BackupLayout(base.string(), kRelative, kBucket);
    }
    S3BackupCmdV2 command() const { return S3BackupCmdV2(s3, layout()); }
    std::map<std::string, std::string>& bucket() { return s3->buckets()[kBucket]; }
    void store(const std::string& inside, const std::string& body) {
        bucket()[kPrefix + inside] = body;
    }
    // The stored copy, by path inside the folder.
    std::map<std::string, std::string> stored() {
        std::map<std::string, std::string> copy;
        for (const auto& [key, body] : bucket()) {
            if (key.starts_with(kPrefix)) {
                copy[key.substr(std::string(kPrefix).size())] = body;
            }
        }
        return copy;
    }

    stdfs::path base;
    stdfs::path folder;
    std::shared_ptr<FakeS3Client> s3;
};

TEST_F(S3MirrorTest, DownloadMakesTheFolderEqualToTheCopy) {
    store("history.json", "{\"commands\": []}");
    store("memento.json", "{\"stack\": []}");
    store("rt/s1/rtb-1.txt", "{}");
    store("4_merge/memento.json", "{\"stack\": []}");
    store("rt/", "");  // a folder marker is no file
    bucket()["ngw/111122223333/vpc-12/history.json"] = "a sibling's";
    bucket()["ngw/111122223333/vpc-1"] = "not inside";

    // Local files that the copy lacks go, and so do the folders they leave empty.
    spill(folder / "nat" / "nat-0.txt", "stale");
    spill(folder / "rt" / "s1" / "rtb-1.txt", "old");
    spill(folder / "gone" / "deep" / "x.txt", "stale");

    command().download();
    EXPECT_EQ(tree(folder),
              (std::map<std::string, std::string>{{"4_merge/memento.json", "{\"stack\": []}"},
                                                  {"history.json", "{\"commands\": []}"},
                                                  {"memento.json", "{\"stack\": []}"},
                                                  {"rt/s1/rtb-1.txt", "{}"}}));
    EXPECT_FALSE(stdfs::exists(folder / "gone"));
    EXPECT_FALSE(stdfs::exists(folder / "nat"));
    EXPECT_EQ(s3->writeCalls(), 0u);
}

TEST_F(S3MirrorTest, DownloadOfNothingGivesAnEmptyFolder) {
    command().download();
    EXPECT_TRUE(stdfs::is_directory(folder));
    EXPECT_TRUE(tree(folder).empty());
}

TEST_F(S3MirrorTest, ThePerVpcLogIsNeverReplacedOrCut) {
    struct Case {
        const char* name;
        std::optional<std::string> local;
        std::optional<std::string> stored;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"only local", "a\nb\n", std::nullopt, "a\nb\n"},
        {"only stored", std::nullopt, "a\n", "a\n"},
        {"local continues stored", "a\nb\nc\n", "a\nb\n", "a\nb\nc\n"},
        {"fresh host", "banner\n", "a\nb\n", "a\nb\nbanner\n"},
        {"both went on", "a\nb\nlocal\n", "a\nb\nremote\n", "a\nb\nremote\nlocal\n"},
        {"shared part of a line", "a\nbx\n", "a\nby\n", "a\nby\nbx\n"},
        {"local behind stored", "a\n", "a\nb\n", "a\nb\n"},
        {"both empty", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(folder);
        bucket().clear();
        const stdfs::path log = folder / "gatewarden.log";
        if (c.local) {
            spill(log, *c.local);
        }
        if (c.stored) {
            store("gatewarden.log", *c.stored);
        }
        const ino_t inode_before = c.local ? inodeOf(log) : 0;
        command().download();
        EXPECT_EQ(slurp(log), c.expected);
        if (c.local) {
            EXPECT_EQ(inodeOf(log), inode_before) << "the log file was replaced";
        }
    }
}

TEST_F(S3MirrorTest, TheLogKeepsItsFileSoAnOpenHandlerGoesOnWritingIntoIt) {
    spill(folder / "gatewarden.log", "");
    auto handler = std::make_shared<logging::FileHandler>((folder / "gatewarden.log").string());
    logging::LogRecord record;
    record.message = "banner";
    handler->emit(record);
    handler->flush();
    store("gatewarden.log", "earlier run\n");
    command().download();
    record.message = "after download";
    handler->emit(record);
    handler->close();
    EXPECT_EQ(slurp(folder / "gatewarden.log"), "earlier run\nbanner\nafter download\n");
}

TEST_F(S3MirrorTest, KeysLeadingOutOfTheFolderAreRefusedBeforeAnyWrite) {
    const std::vector<std::string> bad = {"../x", "/etc/x", "a/../../x",           "..",
                                          "a//b", "./x",    std::string("a\0b", 3)};
    spill(folder / "keep.txt", "local");
    for (const auto& inside : bad) {
        SCOPED_TRACE(inside);
        bucket().clear();
        store("a-good-one.txt", "fine");
        store(inside, "evil");
        EXPECT_THROW(command().download(), ValueError);
        EXPECT_EQ(
            tree(base),
            (std::map<std::string, std::string>{{std::string(kRelative) + "/keep.txt", "local"}}));
    }
    EXPECT_FALSE(stdfs::exists(base / "ngw" / "111122223333" / "x"));
}

TEST_F(S3MirrorTest, ALinkedFolderInsideIsNotWrittenThrough) {
    const stdfs::path outside = base / "outside";
    stdfs::create_directories(outside);
    stdfs::create_directories(folder);
    stdfs::create_directory_symlink(outside, folder / "rt");
    store("rt/rtb-1.txt", "{}");
    EXPECT_THROW(command().download(), ValueError);
    EXPECT_TRUE(stdfs::is_empty(outside));
}

TEST_F(S3MirrorTest, AStoredLogIsNotWrittenThroughALocalLink) {
    const stdfs::path outside = base / "outside.log";
    spill(outside, "not the tool's\n");
    stdfs::create_directories(folder);
    stdfs::create_symlink(outside, folder / "gatewarden.log");
    store("gatewarden.log", "stored lines\n");
    EXPECT_THROW(command().download(), ValueError);
    EXPECT_EQ(slurp(outside), "not the tool's\n");
}

TEST_F(S3MirrorTest, UploadNeverLosesTheStoredPerVpcLog) {
    struct Case {
        const char* name;
        bool downloaded;
        std::optional<std::string> local;  // after the download, if any
        std::string stored;                // when the upload starts
        std::string expected;              // stored and local after the upload
    };
    const std::vector<Case> cases = {
        {"never fetched, stale local log", false, "old local\n", "a\nb\n", "a\nb\nold local\n"},
        {"never fetched, local continues", false, "a\nb\nc\n", "a\nb\n", "a\nb\nc\n"},
        {"never fetched, no local log", false, std::nullopt, "a\n", "a\n"},
        {"another host went on meanwhile", true, "a\nlocal\n", "a\nremote\n", "a\nremote\nlocal\n"},
        {"local log removed after the download", true, std::nullopt, "a\n", "a\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stopMirrorsForTests();
        stdfs::remove_all(folder);
        bucket().clear();
        store("memento.json", "{}");
        if (c.downloaded) {
            store("gatewarden.log", "a\n");
            command().download();
            stdfs::remove(folder / "gatewarden.log");
        }
        files::make_dirs(folder.string());
        if (c.local) {
            spill(folder / "gatewarden.log", *c.local);
        }
        store("gatewarden.log", c.stored);
        command().upload();
        EXPECT_EQ(stored().at("gatewarden.log"), c.expected);
        if (c.local) {
            EXPECT_EQ(slurp(folder / "gatewarden.log"), c.expected);
        }
    }
}

TEST_F(S3MirrorTest, AfterDownloadEveryChangeReachesS3AtOnce) {
    store("nat/nat-1.txt", "old");
    command().download();

    files::write_atomic((folder / "memento.json").string(), "{\"stack\": [1]}");
    EXPECT_EQ(stored().at("memento.json"), "{\"stack\": [1]}");
    files::make_dirs((folder / "rt" / "s2").string());
    EXPECT_TRUE(files::write_once((folder / "rt" / "s2" / "rtb-2.txt").string(), "{}"));
    EXPECT_EQ(stored().at("rt/s2/rtb-2.txt"), "{}");
    files::remove_file((folder / "nat" / "nat-1.txt").string());
    EXPECT_FALSE(stored().contains("nat/nat-1.txt"));
    files::remove_tree_inside((folder / "rt" / "s2").string(), folder.string());
    EXPECT_FALSE(stored().contains("rt/s2/rtb-2.txt"));
    EXPECT_EQ(stored(), (std::map<std::string, std::string>{{"memento.json", "{\"stack\": [1]}"}}));

    // Files outside the folder, or in a sibling that begins the same way, stay local.
    const std::size_t calls_before = s3->calls().size();
    const stdfs::path sibling = base / "ngw" / "111122223333" / "vpc-12";
    files::make_dirs(sibling.string());
    files::write_atomic((sibling / "memento.json").string(), "{}");
    files::write_atomic((base / "other.txt").string(), "x");
    EXPECT_EQ(s3->calls().size(), calls_before);
}

// However a path names a file, the mirror stores it under the key of the
// file it names, and nothing outside the folder.
TEST_F(S3MirrorTest, EverySpellingOfAPathReachesTheKeyOfItsFile) {
    command().download();
    files::make_dirs((folder / "rt" / "s1").string());
    files::make_dirs((base / "ngw" / "111122223333" / "vpc-12").string());
    const std::string root = folder.string();
    struct Case {
        std::string path;
        std::optional<std::string> key;  // path inside the folder; none: not stored
    };
    const std::vector<Case> cases = {
        {root + "/rt/s1/rtb-1.txt", "rt/s1/rtb-1.txt"},
        {root + "/rt/./s1//rtb-2.txt", "rt/s1/rtb-2.txt"},
        {root + "/rt/s1/../rtb-3.txt", "rt/rtb-3.txt"},
        {root + "/../vpc-1/rtb-4.txt", "rtb-4.txt"},
        {root + "/../vpc-12/rtb-5.txt", std::nullopt},
        {root + "/rt/s1/../../../vpc-12/rtb-6.txt", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto before = stored();
        files::write_atomic(c.path, "table");
        auto added = stored();
        for (const auto& [inside, content] : before) {
            added.erase(inside);
        }
        const auto expected = c.key ? std::map<std::string, std::string>{{*c.key, "table"}}
                                    : std::map<std::string, std::string>{};
        EXPECT_EQ(added, expected);
    }
}

TEST_F(S3MirrorTest, AFailedCopyIsLoggedAndTheRunGoesOn) {
    auto refusing = std::make_shared<RefusingS3>();
    S3BackupCmdV2(refusing, layout()).download();
    auto handler = std::make_shared<RecordingHandler>();
    auto& log = logging::getLogger("gatewarden.lib.s3");
    log.addHandler(handler);
    EXPECT_NO_THROW(files::write_atomic((folder / "memento.json").string(), "{}"));
    log.removeHandler(handler);
    ASSERT_EQ(handler->records.size(), 1u);
    EXPECT_EQ(handler->records[0].levelno, logging::ERROR);
    EXPECT_NE(handler->records[0].message.find(std::string(kPrefix) + "memento.json"),
              std::string::npos);
    EXPECT_EQ(slurp(folder / "memento.json"), "{}");
}

TEST_F(S3MirrorTest, UploadMakesTheCopyEqualToADownloadedFolder) {
    store("memento.json", "old");
    store("nat/nat-1.txt", "backup");
    command().download();
    // Changes made behind the file helpers' back.
    stdfs::remove(folder / "nat" / "nat-1.txt");
    spill(folder / "rt" / "rtb-1.txt", "{}");
    spill(folder / "gatewarden.log", "lines\n");
    stdfs::create_symlink("/etc/hostname", folder / "link.txt");

    command().upload();
    EXPECT_EQ(stored(),
              (std::map<std::string, std::string>{
                  {"gatewarden.log", "lines\n"}, {"memento.json", "old"}, {"rt/rtb-1.txt", "{}"}}));
}

TEST_F(S3MirrorTest, UploadOfAFolderNeverFetchedDeletesNothing) {
    store("memento.json", "from another host");
    store("nat/nat-1.txt", "backup");
    spill(folder / "gatewarden.log", "lines\n");
    command().upload();
    EXPECT_EQ(stored(), (std::map<std::string, std::string>{{"gatewarden.log", "lines\n"},
                                                            {"memento.json", "from another host"},
                                                            {"nat/nat-1.txt", "backup"}}));
    stdfs::remove_all(folder);
    const std::size_t writes_before = s3->writeCalls();
    command().upload();
    EXPECT_EQ(s3->writeCalls(), writes_before);
}

TEST_F(S3MirrorTest, DeleteFolderDeletesTheFolderOnly) {
    store("memento.json", "x");
    store("rt/s1/rtb-1.txt", "x");
    bucket()["ngw/111122223333/vpc-12/memento.json"] = "sibling";
    bucket()["other/memento.json"] = "other";
    deleteFolder(s3, kBucket, kRelative);
    EXPECT_EQ(bucket(), (std::map<std::string, std::string>{
                            {"ngw/111122223333/vpc-12/memento.json", "sibling"},
                            {"other/memento.json", "other"}}));
    // A prefix shorter than a VPC's folder holds other VPCs' folders (an
    // empty VPC id, an empty account id): refused, and nothing goes, not even
    // keys that begin with "/".
    bucket()["/etc/x"] = "rooted";
    const std::size_t writes = s3->writeCalls();
    for (const char* prefix : {"", "/", "ngw", "ngw/111122223333", "ngw//vpc-1",
                               "/ngw/111122223333/", "ngw/111122223333//"}) {
        try {
            deleteFolder(s3, kBucket, prefix);
            ADD_FAILURE() << "'" << prefix << "' accepted";
        } catch (const ValueError& error) {
            EXPECT_NE(std::string(error.what()).find("'" + std::string(prefix) + "'"),
                      std::string::npos)
                << error.what();
        }
    }
    EXPECT_EQ(bucket().size(), 3u);
    EXPECT_EQ(s3->writeCalls(), writes);
    bucket().erase("/etc/x");

    // Then a download keeps the local folder, which the cleared copy knows
    // nothing of, and the next upload stores it again.
    spill(folder / "memento.json", "x");
    spill(folder / "gatewarden.log", "lines\n");
    command().download();
    EXPECT_EQ(tree(folder).at("memento.json"), "x");
    EXPECT_TRUE(stored().empty());
    command().upload();
    EXPECT_EQ(stored().at("memento.json"), "x");
}

TEST_F(S3MirrorTest, DryRunWritesNothingToS3OrTheFolder) {
    store("memento.json", "stored");
    spill(folder / "memento.json", "local");
    spill(folder / "local-only.txt", "x");
    command().download();  // the mirror of a real run, then a dry run
    // Folder and copy differ, as they may when a dry run starts.
    spill(folder / "local-only.txt", "x");
    store("stored-only.txt", "y");
    const auto local_before = tree(folder);
    const auto stored_before = stored();

    core::Globals::dry_run = true;
    const std::size_t writes_before = s3->writeCalls();
    const std::vector<std::pair<const char*, std::function<void()>>> actions = {
        {"download", [&] { command().download(); }},
        {"upload", [&] { command().upload(); }},
        {"deleteFolder", [&] { deleteFolder(s3, kBucket, kRelative); }},
        {"mirrored write", [&] { files::write_atomic((folder / "rt.txt").string(), "x"); }},
        {"mirrored removal", [&] { files::remove_file((folder / "rt.txt").string()); }},
    };
    for (const auto& [name, action] : actions) {
        SCOPED_TRACE(name);
        action();
        EXPECT_EQ(s3->writeCalls(), writes_before);
        EXPECT_EQ(stored(), stored_before);
    }
    EXPECT_EQ(tree(folder), local_before);
}

// --- What S3 never confirmed ----------------------------------------------------

class S3UnconfirmedTest : public S3MirrorTest {
  protected:
    void SetUp() override {
        S3MirrorTest::SetUp();
        flaky = std::make_shared<FlakyS3>();
        s3 = flaky;
        logging::getLogger("gatewarden.lib.s3").addHandler(handler);
    }
    void TearDown() override {
        logging::getLogger("gatewarden.lib.s3").removeHandler(handler);
        S3MirrorTest::TearDown();
    }
    // A later run: this process's mirror is gone, the folder stays.
    void nextRun() { stopMirrorsForTests(); }
    // A later run's download, into a folder holding `local` only, from a
    // copy holding `stored` only; the folder after it, but its record of
    // unconfirmed changes.
    std::map<std::string, std::string> downloadOver(
        const std::map<std::string, std::string>& stored,
        const std::map<std::string, std::string>& local) {
        nextRun();
        stdfs::remove_all(folder);
        bucket().clear();
        handler->records.clear();
        for (const auto& [inside, content] : stored) {
            store(inside, content);
        }
        for (const auto& [inside, content] : local) {
            spill(folder / inside, content);
        }
        command().download();
        auto kept = tree(folder);
        kept.erase("s3_unconfirmed.json");
        return kept;
    }
    std::vector<std::string> errors() {
        std::vector<std::string> out;
        for (const auto& record : handler->records) {
            if (record.levelno == logging::ERROR) {
                out.push_back(record.message);
            }
        }
        handler->records.clear();
        return out;
    }

    std::vector<std::string> warnings() {
        std::vector<std::string> out;
        for (const auto& record : handler->records) {
            if (record.levelno == logging::WARNING) {
                out.push_back(record.message);
            }
        }
        return out;
    }

    // The record on disk; "" when there is none.
    std::string onRecord() const {
        const stdfs::path record = folder / "s3_unconfirmed.json";
        return stdfs::exists(record) ? slurp(record) : "";
    }
    // The paths a journal leaves on record as written, in order.
    static std::vector<std::string> namesIn(const std::string& journal) {
        std::vector<std::string> names;
        std::istringstream lines(journal);
        for (std::string line; std::getline(lines, line);) {
            const std::string path = line.substr(line.rfind(' ') + 1);
            std::erase(names, path);
            if (!line.starts_with("confirmed ")) {
                names.push_back(path);
            }
        }
        return names;
    }

    // A fresh download of a folder holding `memento`, mirrored to an S3 that
    // stops the process at its first put: `at_stop` then gets the folder as
    // the page cache holds it while S3 is asked.
    std::shared_ptr<HookedS3> stopAtFirstPut(const std::string& memento,
                                             std::map<std::string, std::string>& at_stop,
                                             const std::string& why) {
        auto stopping = std::make_shared<HookedS3>();
        flaky = stopping;
        s3 = stopping;
        stdfs::remove_all(folder);
        store("memento.json", memento);
        command().download();
        files::make_dirs((folder / "nat").string());
        stopping->on_put = [&at_stop, why, this] {
            at_stop = tree(folder);
            throw std::runtime_error(why);
        };
        return stopping;
    }
    // The folder as the stop left it, for the next run.
    void leaveOnDisk(const std::map<std::string, std::string>& at_stop) {
        stdfs::remove_all(folder);
        for (const auto& [inside, content] : at_stop) {
            spill(folder / inside, content);
        }
    }

    std::shared_ptr<FlakyS3> flaky;
    std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
};

TEST_F(S3UnconfirmedTest, ABackupS3RefusedIsKeptAndStoredByTheNextDownloadBeforeAnyChange) {
    store("memento.json", "{\"stack\": []}");
    command().download();
    flaky->down = true;
    files::make_dirs((folder / "nat").string());
    files::write_once((folder / "nat" / "nat-1.txt").string(), "the NAT gateway");
    EXPECT_TRUE(aws::changes_stopped()) << "a change now could not be resumed elsewhere";
    files::write_atomic((folder / "memento.json").string(), "{\"stack\": [1]}");
    EXPECT_EQ(errors().size(), 2u);
    EXPECT_THROW(command().upload(), aws::ClientError);  // the run's own upload fails too
    nextRun();
    aws::resume_changes_for_tests();

    // S3 still holds the older stack and no NAT gateway backup: the local
    // files win and are named; the download tries to store them, and while
    // S3 refuses, the run may change nothing.
    command().download();
    EXPECT_EQ(slurp(folder / "nat" / "nat-1.txt"), "the NAT gateway");
    EXPECT_EQ(slurp(folder / "memento.json"), "{\"stack\": [1]}");
    const auto named = warnings();
    ASSERT_EQ(named.size(), 1u);
    EXPECT_NE(named[0].find("memento.json, nat/nat-1.txt"), std::string::npos) << named[0];
    EXPECT_EQ(errors().size(), 2u);  // a failed copy of each
    EXPECT_TRUE(aws::changes_stopped());
    EXPECT_NE(onRecord(), "");
    nextRun();
    aws::resume_changes_for_tests();

    // S3 is back: the next download stores them before anything else.
    flaky->down = false;
    handler->records.clear();
    command().download();
    EXPECT_EQ(warnings().size(), 1u);  // named again
    EXPECT_EQ(errors(), std::vector<std::string>{});
    EXPECT_FALSE(aws::changes_stopped());
    EXPECT_EQ(stored(), (std::map<std::string, std::string>{{"memento.json", "{\"stack\": [1]}"},
                                                            {"nat/nat-1.txt", "the NAT gateway"}}));
    EXPECT_EQ(namesIn(onRecord()), std::vector<std::string>{});
    const std::size_t puts = flaky->puts();
    command().upload();
    EXPECT_EQ(flaky->puts(), puts) << "stored once";
    nextRun();
    command().download();
    EXPECT_EQ(errors(), std::vector<std::string>{});
    EXPECT_EQ(tree(folder).size(), 2u);
}

// A download removes a local file only where the copy holds the backup and
// lacks a file it held before: another run removed it. A copy without any
// record of the backup (cleared, expired, another bucket) removes nothing.
TEST_F(S3UnconfirmedTest, ADownloadRemovesOnlyWhatAnotherRunRemovedFromTheCopy) {
    using Files = std::map<std::string, std::string>;
    const Files records = {{"history.json", "h"}, {"memento.json", "m"}, {"rt/s1/rtb-1.txt", "t"}};
    struct Case {
        const char* what;
        Files stored;
        Files local;
        Files after;
        bool warned;
    };
    const std::vector<Case> cases = {
        {"copy absent", {}, records, records, true},
        {"copy holds only the log",
         {{"gatewarden.log", "a\n"}},
         records,
         {{"gatewarden.log", "a\n"},
          {"history.json", "h"},
          {"memento.json", "m"},
          {"rt/s1/rtb-1.txt", "t"}},
         true},
        {"copy holds only objects of this host alone",
         {{"s3_unconfirmed.json", "removed memento.json\n"}, {"gatewarden.lock", "x"}},
         records,
         records,
         true},
        {"copy lacks a file another run removed",
         {{"history.json", "h2"}, {"memento.json", "m2"}},
         records,
         {{"history.json", "h2"}, {"memento.json", "m2"}},
         false},
        {"copy absent, nothing but the log here",
         {},
         {{"gatewarden.log", "l\n"}},
         {{"gatewarden.log", "l\n"}},
         false},
        {"copy absent, nothing here", {}, {}, {}, false},
        {"copy absent, a write cut off is no record",
         {},
         {{"memento.json", "m"}, {"rt/.rtb-1.txt.tmp-abcdef", "cut"}},
         {{"memento.json", "m"}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(downloadOver(c.stored, c.local), c.after);
        const auto warned = warnings();
        EXPECT_EQ(warned.size(), c.warned ? 1u : 0u);
        if (c.warned && !warned.empty()) {
            EXPECT_NE(warned[0].find(folder.string()), std::string::npos) << warned[0];
            EXPECT_NE(warned[0].find("s3://backups/" + std::string(kPrefix)), std::string::npos)
                << warned[0];
        }
        EXPECT_EQ(errors(), std::vector<std::string>{});
        // The next upload makes the copy equal to the folder.
        command().upload();
        Files copy = stored();
        copy.erase("s3_unconfirmed.json");
        copy.erase("gatewarden.lock");
        EXPECT_EQ(copy, c.after);
    }
}

// A copy in S3 that is damaged, or lacks backups its stored memento stack
// still reads, never costs the folder a good backup: the local file stays,
// named in one WARNING line, and is stored again at once. A file that no
// stored stack reads and the copy lacks was removed by another run (a
// revert, which dropped the records that read it): it goes, so that no
// later run reads a stale backup.
TEST_F(S3UnconfirmedTest, ADownloadKeepsTheBackupsTheStoredStackReads) {
    using Files = std::map<std::string, std::string>;
    const std::string host_folder = "/another/host/ngw/111122223333/vpc-1";
    const auto stack = [&](std::initializer_list<Json> entries) {
        Json document{{"vpc_id", "vpc-1"}, {"stack", Json::array()}};
        for (const Json& attributes : entries) {
            const bool deletion = attributes.contains("ngw_id");
            document["stack"].push_back(
                {{"class", deletion ? "NgwDeleteMemento" : "SnapshotRTMemento"},
                 {"begin", false},
                 {"attributes", attributes}});
        }
        return document.dump(2);
    };
    const Json deletion{
        {"ngw_id", "nat-1"}, {"vpc_id", "vpc-1"}, {"backupdir", host_folder}, {"version", "v2"}};
    const Json snapshot{
        {"backupdir", host_folder}, {"vpc_id", "vpc-1"}, {"ngw_infos", Json::array()},
        {"s3_bucket", "backups"},   {"tag", "s1"},       {"version", "v2"},
        {"rt_ids", {"rtb-1"}}};
    const std::string ngw =
        R"({"NatGatewayId": "nat-1", "SubnetId": "subnet-1", "NatGatewayAddresses": )"
        R"([{"PublicIp": "1.1.1.1", "AllocationId": "eipalloc-1"}]})";
    const std::string table = R"({"RouteTableId": "rtb-1", "Routes": []})";
    const std::string other = R"({"RouteTableId": "rtb-2", "Routes": []})";
    struct Case {
        const char* what;
        Files stored;
        Files local;
        Files after;        // the folder and, once stored again, the copy
        std::string named;  // in the one WARNING line; "" for none
    };
    const std::vector<Case> cases = {
        {"a NAT gateway backup cut short in the copy",
         {{"memento.json", stack({deletion})}, {"nat/nat-1.txt", ngw.substr(0, 40)}},
         {{"memento.json", stack({deletion})}, {"nat/nat-1.txt", ngw}},
         {{"memento.json", stack({deletion})}, {"nat/nat-1.txt", ngw}},
         "nat/nat-1.txt"},
        {"an emptied route table backup in the copy",
         {{"memento.json", stack({snapshot})}, {"rt/s1/rtb-1.txt", ""}},
         {{"rt/s1/rtb-1.txt", table}},
         {{"memento.json", stack({snapshot})}, {"rt/s1/rtb-1.txt", table}},
         "rt/s1/rtb-1.txt"},
        {"a memento stack cut short in the copy",
         {{"memento.json", stack({deletion}).substr(0, 30)}, {"nat/nat-1.txt", ngw}},
         {{"memento.json", stack({deletion})}},
         {{"memento.json", stack({deletion})}, {"nat/nat-1.txt", ngw}},
         "memento.json"},
        {"the copy lacks the NAT gateway backup",
         {{"memento.json", stack({deletion})}},
         {{"memento.json", stack({deletion})}, {"nat/nat-1.txt", ngw}},
         {{"memento.json", stack({deletion})}, {"nat/nat-1.txt", ngw}},
         "nat/nat-1.txt"},
        {"the copy lacks the snapshot, its tables and the rest of its folder",
         {{"memento.json", stack({snapshot})}},
         {{"rt/s1/rtb-1.txt", table}, {"rt/s1/rtb-2.txt", other}, {"rt/s2/rtb-1.txt", table}},
         {{"memento.json", stack({snapshot})},
          {"rt/s1/rtb-1.txt", table},
          {"rt/s1/rtb-2.txt", other}},
         "rt/s1/rtb-1.txt, rt/s1/rtb-2.txt"},
        {"a revert elsewhere removed them with their records",
         {{"memento.json", stack({})}},
         {{"memento.json", stack({deletion, snapshot})},
          {"nat/nat-1.txt", ngw},
          {"rt/s1/rtb-1.txt", table}},
         {{"memento.json", stack({})}},
         ""},
        {"a local file no better than its copy",
         {{"memento.json", stack({deletion})}, {"nat/nat-1.txt", "cut"}},
         {{"nat/nat-1.txt", "cut too"}},
         {{"memento.json", stack({deletion})}, {"nat/nat-1.txt", "cut"}},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(downloadOver(c.stored, c.local), c.after);
        const auto warned = warnings();
        ASSERT_EQ(warned.size(), c.named.empty() ? 0u : 1u);
        if (!c.named.empty()) {
            EXPECT_NE(warned[0].find(c.named), std::string::npos) << warned[0];
            EXPECT_NE(warned[0].find(folder.string()), std::string::npos) << warned[0];
        }
        EXPECT_EQ(errors(), std::vector<std::string>{});
        // Stored again by the download itself.
        Files copy = stored();
        copy.erase("gatewarden.lock");
        EXPECT_EQ(copy, c.after);
    }
}

// A folder kept for a copy without the backup stays on the record until an
// upload stores it: a run stopped after the mirror stored one file leaves a
// copy that holds records, and the next download must not take the files it
// lacks for removals.
TEST_F(S3UnconfirmedTest, AFolderKeptForACopyWithoutTheBackupStaysUntilAnUploadStoresIt) {
    spill(folder / "history.json", "h");
    spill(folder / "memento.json", "m");
    spill(folder / "nat" / "nat-1.txt", "n");
    command().download();  // after a clear: nothing stored
    EXPECT_EQ(namesIn(onRecord()),
              (std::vector<std::string>{"history.json", "memento.json", "nat/nat-1.txt"}));
    files::write_atomic((folder / "memento.json").string(), "m2");  // mirrored at once
    EXPECT_EQ(stored(), (std::map<std::string, std::string>{{"memento.json", "m2"}}));
    nextRun();  // stopped before its upload

    command().download();
    EXPECT_EQ(tree(folder).count("history.json"), 1u);
    EXPECT_EQ(tree(folder).count("nat/nat-1.txt"), 1u);
    EXPECT_EQ(stored(), (std::map<std::string, std::string>{
                            {"history.json", "h"}, {"memento.json", "m2"}, {"nat/nat-1.txt", "n"}}))
        << "stored again by the download, before anything changes";
}

// Names and paths the file system cannot hold are refused with the other
// checks of the keys, before any local file is rewritten.
TEST_F(S3MirrorTest, KeysTooLongForTheFileSystemAreRefusedBeforeAnyWrite) {
    const std::string long_name(300, 'n');
    std::string deep_path;
    for (int i = 0; i < 30; ++i) {
        deep_path += std::string(200, 'd') + "/";
    }
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"a file name", "rt/" + long_name + ".txt"},
        {"a folder name", long_name + "/rtb-1.txt"},
        {"a name that leaves no room for the temporary name", "rt/" + std::string(250, 'x')},
        {"a path", deep_path + "rtb-1.txt"},
    };
    for (const auto& [what, inside] : cases) {
        SCOPED_TRACE(what);
        stdfs::remove_all(folder);
        bucket().clear();
        spill(folder / "history.json", "local history");
        spill(folder / "memento.json", "local stack");
        store("history.json", "stored history");
        store("memento.json", "stored stack");
        store(inside, "x");
        EXPECT_THROW(command().download(), ValueError);
        EXPECT_EQ(tree(folder),
                  (std::map<std::string, std::string>{{"history.json", "local history"},
                                                      {"memento.json", "local stack"}}));
    }
    // The longest name that fits is fetched.
    stdfs::remove_all(folder);
    bucket().clear();
    store("rt/" + std::string(243, 'y'), "x");
    command().download();
    EXPECT_EQ(tree(folder).size(), 1u);
}

TEST_F(S3UnconfirmedTest, ARemovalS3RefusedStaysRemovedAndReachesS3Later) {
    store("memento.json", "{\"stack\": []}");
    store("rt/s1/rtb-1.txt", "table");
    command().download();
    flaky->down = true;
    files::remove_tree_inside((folder / "rt").string(), folder.string());
    EXPECT_EQ(errors().size(), 1u);
    nextRun();

    command().download();
    EXPECT_FALSE(stdfs::exists(folder / "rt"));
    flaky->down = false;
    command().upload();
    EXPECT_EQ(stored(), (std::map<std::string, std::string>{{"memento.json", "{\"stack\": []}"}}));
    EXPECT_FALSE(stdfs::exists(folder / "s3_unconfirmed.json"));
}

TEST_F(S3UnconfirmedTest, TheFinalUploadStoresOnlyWhatS3DoesNotHoldYet) {
    store("memento.json", "{\"stack\": []}");
    store("rt/s1/rtb-1.txt", "table");
    command().download();
    files::make_dirs((folder / "nat").string());
    for (const char* name : {"nat-1.txt", "nat-2.txt", "nat-3.txt"}) {
        files::write_once((folder / "nat" / name).string(), name);
    }
    files::write_atomic((folder / "memento.json").string(), "{\"stack\": [1, 2, 3]}");
    EXPECT_EQ(flaky->puts(), 4u) << "the mirror stores each write once";

    // Written behind the helpers' back: S3 lacks it.
    spill(folder / "rt" / "s1" / "rtb-1.txt", "changed");
    command().upload();
    EXPECT_EQ(flaky->puts(), 5u);
    EXPECT_EQ(stored(), tree(folder));
    command().upload();
    EXPECT_EQ(flaky->puts(), 5u);
    // The record of unconfirmed changes is this host's own: never in S3.
    EXPECT_FALSE(stored().contains("s3_unconfirmed.json"));
}

TEST_F(S3UnconfirmedTest, ARewriteWithTheSameBytesIsStoredOnlyWhenS3LacksThem) {
    store("memento.json", "{\"stack\": []}");
    command().download();
    const std::string memento = (folder / "memento.json").string();
    struct Step {
        const char* content;
        bool down;
        std::size_t puts;  // after the write
    };
    const std::vector<Step> steps = {
        {"{\"stack\": []}", false, 0},   // as downloaded
        {"{\"stack\": [1]}", false, 1},  // changed
        {"{\"stack\": [1]}", false, 1},  // the same again
        {"{\"stack\": []}", false, 2},   // back to what was stored before
        {"{\"stack\": [2]}", true, 2},   // refused: S3 keeps the older copy
        {"{\"stack\": [2]}", false, 3},  // so the same bytes go again
        {"{\"stack\": [2]}", false, 3},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        flaky->down = steps[i].down;
        files::write_atomic(memento, steps[i].content);
        EXPECT_EQ(flaky->puts(), steps[i].puts) << "step " << i;
    }
    EXPECT_EQ(stored().at("memento.json"), "{\"stack\": [2]}");
    EXPECT_EQ(namesIn(onRecord()), std::vector<std::string>{});
}

// The record stays open while the mirror runs, and each change goes into the
// file that is on disk at that moment: not into one the record replaced
// (forced to disk after a refusal) or removed (an upload that left nothing
// on record). A run killed while S3 is asked finds the change on record.
TEST_F(S3UnconfirmedTest, EachChangeGoesOnTheRecordThatIsOnDisk) {
    auto hooked = std::make_shared<HookedS3>();
    flaky = hooked;
    s3 = hooked;
    store("memento.json", "{\"stack\": []}");
    command().download();
    files::make_dirs((folder / "nat").string());
    const auto descriptors = [] {
        return std::distance(stdfs::directory_iterator("/proc/self/fd"),
                             stdfs::directory_iterator());
    };
    const auto open_before = descriptors();
    struct Step {
        const char* what;
        const char* name;
        bool down;
        bool upload_after;
        std::vector<std::string> while_asked;  // names on record while S3 is asked
        std::vector<std::string> after;        // names on record afterwards
    };
    const std::vector<Step> steps = {
        {"stored", "nat-1.txt", false, false, {"nat/nat-1.txt"}, {}},
        {"stored again", "nat-2.txt", false, false, {"nat/nat-2.txt"}, {}},
        {"refused: the record is replaced",
         "nat-3.txt",
         true,
         false,
         {"nat/nat-3.txt"},
         {"nat/nat-3.txt"}},
        {"stored beside the refused one",
         "nat-4.txt",
         false,
         true,
         {"nat/nat-3.txt", "nat/nat-4.txt"},
         {"nat/nat-3.txt"}},
        {"stored after the upload removed the record",
         "nat-5.txt",
         false,
         false,
         {"nat/nat-5.txt"},
         {}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        std::string asked;
        hooked->on_put = [&] { asked = onRecord(); };
        flaky->down = step.down;
        files::write_once((folder / "nat" / step.name).string(), step.name);
        EXPECT_EQ(namesIn(asked), step.while_asked) << asked;
        EXPECT_EQ(namesIn(onRecord()), step.after) << onRecord();
        hooked->on_put = nullptr;
        if (step.upload_after) {
            command().upload();
            EXPECT_FALSE(stdfs::exists(folder / "s3_unconfirmed.json"));
        }
    }
    errors();
    // A long run's record names nothing once S3 confirmed it all, and does
    // not grow without end.
    for (int i = 0; i < 3000; ++i) {
        files::write_atomic((folder / "memento.json").string(), std::to_string(i));
    }
    EXPECT_EQ(namesIn(onRecord()), std::vector<std::string>{});
    EXPECT_LT(onRecord().size(), 300'000u);
    EXPECT_LE(descriptors(), open_before + 1) << "one descriptor for the record at most";
    nextRun();
    command().download();
    EXPECT_EQ(errors(), std::vector<std::string>{});
    EXPECT_EQ(tree(folder), stored());
}

// A mirrored change is on this host's record while S3 is asked, so that a run
// killed meanwhile keeps it: a line appended to the record, which only has
// to outlive the process. What S3 confirmed needs nothing on disk (S3 holds
// it; the next download brings it back); what S3 refused is forced to disk,
// its content and folder entry first and then the record naming it.
TEST_F(S3UnconfirmedTest, OnlyWhatS3RefusedIsForcedToDiskWithItsRecord) {
    class WatchingS3 : public FlakyS3 {
      public:
        void put_object(const std::string& bucket, const std::string& key,
                        const std::string& body) override {
            on_put();
            FlakyS3::put_object(bucket, key, body);
        }
        std::function<void()> on_put;
    };
    auto watching = std::make_shared<WatchingS3>();
    flaky = watching;
    s3 = watching;
    const stdfs::path record = folder / "s3_unconfirmed.json";
    std::vector<std::string> on_record_while_asked;
    watching->on_put = [&] { on_record_while_asked.push_back(slurp(record)); };
    command().download();
    files::make_dirs((folder / "nat").string());
    std::vector<std::string> events;
    files::set_sync_probe([&](const std::string& event) {
        // Temporary names carry random letters: the folder tells enough.
        events.push_back(event.starts_with("content ")
                             ? "content " + stdfs::path(event.substr(8)).parent_path().string()
                             : event);
    });
    const std::string nat = (folder / "nat").string();
    const std::string root = folder.string();
    struct Case {
        const char* what;
        bool down;
        std::function<void()> change;
        std::vector<std::string> forced;
    };
    const std::vector<Case> cases = {
        {"a backup S3 stored", false, [&] { files::write_once(nat + "/nat-1.txt", "one"); }, {}},
        {"a replaced file S3 stored",
         false,
         [&] { files::write_atomic(root + "/memento.json", "{}"); },
         {}},
        {"a backup S3 refused",
         true,
         [&] { files::write_once(nat + "/nat-2.txt", "two"); },
         {"content " + nat, "folder " + nat, "content " + root, "folder " + root}},
        {"a removal S3 refused",
         true,
         [&] { files::remove_file(nat + "/nat-1.txt"); },
         {"folder " + nat, "content " + root, "folder " + root}},
    };
    for (const auto& c : cases) {
        events.clear();
        flaky->down = c.down;
        c.change();
        EXPECT_EQ(events, c.forced) << c.what;
    }
    files::set_sync_probe({});
    EXPECT_EQ(errors().size(), 2u);
    ASSERT_EQ(on_record_while_asked.size(), 3u);
    EXPECT_EQ(namesIn(on_record_while_asked[0]), std::vector<std::string>{"nat/nat-1.txt"});
    EXPECT_EQ(namesIn(on_record_while_asked[1]), std::vector<std::string>{"memento.json"});
    EXPECT_EQ(slurp(record), "written nat/nat-2.txt\nremoved nat/nat-1.txt\n");
    EXPECT_EQ(stored(), (std::map<std::string, std::string>{{"memento.json", "{}"},
                                                            {"nat/nat-1.txt", "one"}}));
}

}  // namespace
}  // namespace gatewarden::lib::s3

namespace gatewarden::lib::s3 {
namespace {

// The record as a run leaves it on disk (earlier versions wrote one JSON
// document; the mirror appends a line per change and a line may be cut off
// by a crash): a download keeps exactly the local files it names as written.
TEST_F(S3UnconfirmedTest, TheRecordIsReadInEveryFormARunMayLeave) {
    struct Case {
        const char* what;
        std::string record;
        std::set<std::string> kept;  // of nat/nat-1.txt and nat/nat-2.txt
    };
    const std::vector<Case> cases = {
        {"an earlier version's document",
         "{\n  \"removed\": [],\n  \"written\": [\n    \"nat/nat-1.txt\"\n  ]\n}\n",
         {"nat/nat-1.txt"}},
        {"a line per change",
         "written nat/nat-1.txt\nwritten nat/nat-2.txt\n",
         {"nat/nat-1.txt", "nat/nat-2.txt"}},
        {"a confirmed write",
         "written nat/nat-1.txt\nwritten nat/nat-2.txt\nconfirmed nat/nat-1.txt\n",
         {"nat/nat-2.txt"}},
        {"a write then a removal of the same file",
         "written nat/nat-2.txt\nremoved nat/nat-2.txt\n",
         {}},
        {"a last line cut off by a crash",
         "written nat/nat-1.txt\nwritten nat/na",
         {"nat/nat-1.txt"}},
        {"a last line cut off before its end of line", "written nat/nat-2.txt", {}},
        {"an empty record", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        stdfs::remove_all(folder);
        bucket().clear();
        store("memento.json", "{\"stack\": []}");
        spill(folder / "nat" / "nat-1.txt", "one");
        spill(folder / "nat" / "nat-2.txt", "two");
        spill(folder / "s3_unconfirmed.json", c.record);
        nextRun();
        command().download();
        std::set<std::string> kept;
        for (const auto& [inside, content] : tree(folder)) {
            if (inside.starts_with("nat/")) {
                kept.insert(inside);
            }
        }
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(warnings().size(), c.kept.empty() ? 0u : 1u);
        EXPECT_EQ(errors(), std::vector<std::string>{});
        // Stored at once, and the next upload leaves no record behind.
        for (const auto& inside : c.kept) {
            EXPECT_TRUE(stored().contains(inside)) << inside;
        }
        command().upload();
        for (const auto& inside : c.kept) {
            EXPECT_TRUE(stored().contains(inside)) << inside;
        }
        EXPECT_FALSE(stdfs::exists(folder / "s3_unconfirmed.json"));
    }
}

// A record with a line that is no change cannot say which local files S3
// lacks: the download stops before the folder changes.
TEST_F(S3UnconfirmedTest, AnUnreadableRecordStopsTheDownloadBeforeAnyChange) {
    for (const std::string record :
         {"written nat/nat-1.txt\nrewritten nat/nat-2.txt\n", "written\n", "written %zz\n",
          "{\"written\": \"nat/nat-1.txt\"}", "{\"written\": [\"nat/nat-1.txt\"",
          // A value of another layout is no record, with or without an end of line.
          "null", "null\n", "[]", "42", "written nat/nat-1.txt\nnull"}) {
        SCOPED_TRACE(record);
        stdfs::remove_all(folder);
        store("memento.json", "{\"stack\": []}");
        spill(folder / "nat" / "nat-1.txt", "one");
        spill(folder / "s3_unconfirmed.json", record);
        const auto before = tree(folder);
        nextRun();
        EXPECT_THROW(command().download(), ValueError);
        EXPECT_EQ(tree(folder), before);
    }
}

// A run killed while S3 is being asked (after the file is written, before S3
// answers) leaves the file and the record as they stand at that moment: the
// next run keeps the file, names it, and its download stores it. Names with
// bytes that could break a line go on record intact.
TEST_F(S3UnconfirmedTest, ARunKilledWhileS3IsAskedKeepsTheWrite) {
    for (const std::string name : {"nat-1.txt", "nat 100%\n.txt"}) {
        SCOPED_TRACE(name);
        // S3 never stores the object.
        std::map<std::string, std::string> at_kill;
        auto killing = stopAtFirstPut("{\"stack\": []}", at_kill, "killed");
        files::write_once((folder / "nat" / name).string(), "the NAT gateway");
        errors();

        nextRun();
        leaveOnDisk(at_kill);
        killing->on_put = nullptr;
        command().download();
        EXPECT_EQ(slurp(folder / "nat" / name), "the NAT gateway");
        EXPECT_EQ(warnings().size(), 1u);
        EXPECT_EQ(errors(), std::vector<std::string>{});
        EXPECT_EQ(stored().at("nat/" + name), "the NAT gateway");
        command().upload();
        EXPECT_EQ(stored().at("nat/" + name), "the NAT gateway");
        EXPECT_FALSE(stdfs::exists(folder / "s3_unconfirmed.json"));
    }
}

// A run killed after S3 stored a write but before its answer came: the next
// download finds S3's copy of the same bytes, counts the write confirmed and
// names nothing. A copy of other bytes (S3 took an older write only) leaves
// the local file kept and named, as when S3 has none.
TEST_F(S3UnconfirmedTest, AWriteS3StoredBeforeTheRunWasKilledIsConfirmedByItsCopy) {
    struct Case {
        const char* what;
        std::optional<std::string> s3_took;  // what S3 holds for the file at the kill
        std::size_t named;                   // WARNING lines of the next download
    };
    const std::vector<Case> cases = {
        {"S3 took the write", "the NAT gateway", 0},
        {"S3 holds other bytes", "an older NAT gateway", 1},
        {"S3 took nothing", std::nullopt, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::map<std::string, std::string> at_kill;
        auto killing = stopAtFirstPut("{\"stack\": []}", at_kill, "killed");
        killing->on_put = [&at_kill, &c, this] {
            if (c.s3_took) {
                store("nat/nat-1.txt", *c.s3_took);
            }
            at_kill = tree(folder);
            throw std::runtime_error("killed");
        };
        files::write_once((folder / "nat" / "nat-1.txt").string(), "the NAT gateway");
        errors();

        nextRun();
        leaveOnDisk(at_kill);
        killing->on_put = nullptr;
        const std::size_t puts = killing->puts();
        command().download();
        EXPECT_EQ(slurp(folder / "nat" / "nat-1.txt"), "the NAT gateway");
        EXPECT_EQ(warnings().size(), c.named);
        EXPECT_EQ(errors(), std::vector<std::string>{});
        // Stored by the download itself, before the run changes anything.
        EXPECT_EQ(stored().at("nat/nat-1.txt"), "the NAT gateway");
        EXPECT_EQ(killing->puts(), puts + c.named);
        EXPECT_FALSE(stdfs::exists(folder / "s3_unconfirmed.json"));
        command().upload();
        EXPECT_EQ(stored().at("nat/nat-1.txt"), "the NAT gateway");
        EXPECT_EQ(killing->puts(), puts + c.named) << "a confirmed write is not stored again";
        EXPECT_FALSE(stdfs::exists(folder / "s3_unconfirmed.json"));
        handler->records.clear();
    }
}

// The final upload passes over the files the mirror stored and nobody
// touched since, and stores every file changed behind its back, however
// small the change.
TEST_F(S3UnconfirmedTest, TheFinalUploadStoresEveryFileChangedBehindTheMirrorsBack) {
    store("rt/s1/rtb-0.txt", "table 0");
    command().download();
    files::make_dirs((folder / "rt" / "s1").string());
    for (const char* name : {"rtb-1.txt", "rtb-2.txt", "rtb-3.txt", "rtb-4.txt"}) {
        files::write_once((folder / "rt" / "s1" / name).string(), "table 1");
    }
    const std::size_t puts = flaky->puts();
    struct Case {
        const char* what;
        const char* name;
        std::function<void(const stdfs::path&)> change;
        bool stored;
    };
    const std::vector<Case> cases = {
        {"untouched", "rtb-1.txt", [](const stdfs::path&) {}, false},
        {"the same size, other bytes", "rtb-2.txt",
         [](const stdfs::path& path) { spill(path, "table 2"); }, true},
        {"replaced by the same bytes", "rtb-3.txt",
         [](const stdfs::path& path) {
             spill(path.string() + ".new", "table 1");
             stdfs::rename(path.string() + ".new", path);
         },
         false},
        {"rewritten in place by the same bytes", "rtb-4.txt",
         [](const stdfs::path& path) { spill(path, "table 1"); }, false},
        {"downloaded, then changed", "rtb-0.txt",
         [](const stdfs::path& path) { spill(path, "table 9"); }, true},
    };
    std::size_t expected = puts;
    for (const auto& c : cases) {
        c.change(folder / "rt" / "s1" / c.name);
        expected += c.stored ? 1 : 0;
    }
    command().upload();
    EXPECT_EQ(flaky->puts(), expected);
    EXPECT_EQ(stored(), tree(folder));
    // Nothing changed since: the next upload stores nothing.
    command().upload();
    EXPECT_EQ(flaky->puts(), expected);
}

}  // namespace
}  // namespace gatewarden::lib::s3

namespace gatewarden::lib::s3 {
namespace {

// A mirrored write leaves its content to the page cache while S3 is asked. A
// crash then (a power loss, not a kill) may leave the file cut short while
// the record names it: the next run keeps the file only whole, takes S3's
// copy otherwise, and never stores a cut file over it.
TEST_F(S3UnconfirmedTest, AWriteACrashCutShortNeverReplacesS3sCopy) {
    struct Case {
        const char* what;
        const char* inside;
        const char* on_disk;                // the file as the crash left it
        bool downloaded;                    // the next run fetches the folder first
        std::optional<std::string> local;   // after the next run's download
        std::optional<std::string> stored;  // after its upload
    };
    const std::string zeros(5, '\0');
    const std::vector<Case> cases = {
        {"a rewrite left whole", "memento.json", "{\"s\":1}", true, "{\"s\":1}", "{\"s\":1}"},
        {"a rewrite left empty", "memento.json", "", true, "{\"s\":0}", "{\"s\":0}"},
        {"a rewrite left as zeros", "memento.json", zeros.c_str(), true, "{\"s\":0}", "{\"s\":0}"},
        {"a new backup left empty", "nat/nat-1.txt", "", true, std::nullopt, std::nullopt},
        {"a new backup left whole", "nat/nat-1.txt", "{\"s\":1}", true, "{\"s\":1}", "{\"s\":1}"},
        {"a rewrite left empty, uploaded without a download", "memento.json", "", false, "",
         "{\"s\":0}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::map<std::string, std::string> at_crash;
        auto crashing = stopAtFirstPut("{\"s\":0}", at_crash, "the host went down");
        const std::string path = (folder / c.inside).string();
        files::write_atomic(path, "{\"s\":1}");
        errors();

        nextRun();
        at_crash[c.inside] =
            std::string(c.on_disk, c.on_disk == zeros.c_str() ? 5 : std::strlen(c.on_disk));
        leaveOnDisk(at_crash);
        crashing->on_put = nullptr;
        if (c.downloaded) {
            command().download();
        }
        if (c.local) {
            EXPECT_EQ(slurp(path), *c.local);
        } else {
            EXPECT_FALSE(stdfs::exists(path));
        }
        command().upload();
        if (c.stored) {
            EXPECT_EQ(stored()[c.inside], *c.stored);
        } else {
            EXPECT_FALSE(stored().contains(c.inside));
        }
        handler->records.clear();
    }
}

// --- Held copies ---------------------------------------------------------------

// The folder's files but its record, by path inside it, with their content.
std::map<std::string, std::string> backedUp(const stdfs::path& folder) {
    auto files = tree(folder);
    files.erase("s3_unconfirmed.json");
    return files;
}

// The S3 operations asked so far, as "<operation> <path inside the folder>".
std::vector<std::string> operations(const FakeS3Client& s3) {
    std::vector<std::string> out;
    for (const auto& call : s3.calls()) {
        if (call.operation == "put" || call.operation == "delete") {
            out.push_back(call.operation + " " + call.key.substr(std::strlen(kPrefix)));
        }
    }
    return out;
}

// While copies are held, S3 and the record hear nothing of the files
// written; they reach S3 in the order written, and before any later change:
// a removal, the end of the outermost scope, a megabyte of content held.
TEST_F(S3UnconfirmedTest, HeldCopiesReachS3InTheOrderWrittenAndBeforeAnyLaterChange) {
    store("nat/nat-1.txt", "old");
    command().download();
    files::make_dirs((folder / "rt").string());
    {
        HeldCopies copies;
        {
            HeldCopies inner;
            files::write_once((folder / "rt" / "rtb-2.txt").string(), "two");
            files::write_once((folder / "rt" / "rtb-1.txt").string(), "one");
        }
        EXPECT_EQ(operations(*flaky), std::vector<std::string>{}) << "an inner scope sends nothing";
        EXPECT_EQ(onRecord(), "") << "a held file is on no record";
        files::remove_file((folder / "nat" / "nat-1.txt").string());
        EXPECT_EQ(operations(*flaky),
                  (std::vector<std::string>{"put rt/rtb-2.txt", "put rt/rtb-1.txt",
                                            "delete nat/nat-1.txt"}));

        files::write_atomic((folder / "memento.json").string(), "{}");
        EXPECT_FALSE(stored().contains("memento.json"));
        copies.send();
        EXPECT_EQ(stored().at("memento.json"), "{}");

        const std::string large(600 << 10, 'x');
        files::write_once((folder / "rt" / "rtb-3.txt").string(), large);
        EXPECT_FALSE(stored().contains("rt/rtb-3.txt"));
        files::write_once((folder / "rt" / "rtb-4.txt").string(), large);
        EXPECT_EQ(stored().at("rt/rtb-3.txt"), large) << "past a megabyte held, all are sent";
        EXPECT_EQ(stored().at("rt/rtb-4.txt"), large);
        files::write_once((folder / "rt" / "rtb-5.txt").string(), "five");
    }
    EXPECT_EQ(stored().at("rt/rtb-5.txt"), "five") << "the outermost scope sends what is left";
    EXPECT_EQ(stored(), backedUp(folder));
    EXPECT_EQ(namesIn(onRecord()), std::vector<std::string>{});
    EXPECT_EQ(errors(), std::vector<std::string>{});
}

// A run stopped while copies are held leaves files S3 never heard of and no
// record names: the next download removes them, as if the run had stopped
// before writing them, and reports nothing. A held copy S3 refuses is kept
// as one sent at once: an ERROR line, the next download keeps the file and
// the next upload stores it.
TEST_F(S3UnconfirmedTest, AStopOrARefusalWhileCopiesAreHeldLosesNoBackupThatCounts) {
    store("memento.json", "{\"stack\": []}");
    command().download();
    files::make_dirs((folder / "rt").string());
    std::map<std::string, std::string> at_stop;
    {
        HeldCopies copies;
        files::write_once((folder / "rt" / "rtb-1.txt").string(), "one");
        at_stop = tree(folder);
        nextRun();  // the held copies go with the stopped process
    }
    EXPECT_TRUE(at_stop.contains("rt/rtb-1.txt"));
    leaveOnDisk(at_stop);
    command().download();
    EXPECT_EQ(backedUp(folder), stored());
    EXPECT_EQ(errors(), std::vector<std::string>{});

    files::make_dirs((folder / "rt").string());
    {
        HeldCopies copies;
        files::write_once((folder / "rt" / "rtb-1.txt").string(), "one");
        files::write_once((folder / "rt" / "rtb-2.txt").string(), "two");
        flaky->down = true;
        copies.send();
        EXPECT_EQ(errors().size(), 2u);
        // Once S3 refused one, the rest of the pass is not asked again: each
        // would spend the whole retry budget, and no change follows.
        EXPECT_EQ(flaky->refused, 1u);
        EXPECT_TRUE(aws::changes_stopped());
        // Nor is a later pass.
        files::write_once((folder / "rt" / "rtb-3.txt").string(), "three");
        copies.send();
        EXPECT_EQ(flaky->refused, 1u);
        EXPECT_EQ(errors().size(), 1u);
    }
    EXPECT_EQ(namesIn(onRecord()),
              (std::vector<std::string>{"rt/rtb-1.txt", "rt/rtb-2.txt", "rt/rtb-3.txt"}));
    flaky->down = false;
    nextRun();
    aws::resume_changes_for_tests();
    command().download();
    EXPECT_EQ(slurp(folder / "rt" / "rtb-2.txt"), "two");
    command().upload();
    EXPECT_EQ(stored(), backedUp(folder));
}

}  // namespace
}  // namespace gatewarden::lib::s3
