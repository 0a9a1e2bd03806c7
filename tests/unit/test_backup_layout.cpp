#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "core/BackupLayout.hpp"
#include "support/temp_folder.hpp"

using gatewarden::core::BackupLayout;

TEST(BackupLayout, AbsolutePathJoinsWithOneSlashAsGiven) {
    struct Case {
        std::string base, relative, absolute;
    };
    const std::vector<Case> cases = {
        {"/data/backups", "ngw/123456789012/vpc-1", "/data/backups/ngw/123456789012/vpc-1"},
        {"/data/backups/", "ngw/1/vpc-1", "/data/backups//ngw/1/vpc-1"},  // two in a row
        {"", "ngw/1/vpc-1", "/ngw/1/vpc-1"},                              // from the root
        {"rel/../x", "a", "rel/../x/a"},                                  // nothing resolved
    };
    for (const auto& c : cases) {
        const BackupLayout layout(c.base, c.relative, "bucket");
        EXPECT_EQ(layout.getAbsolutePath(), c.absolute);
        EXPECT_EQ(layout.getBasePath(), c.base);
        EXPECT_EQ(layout.getRelativePath(), c.relative);
        EXPECT_EQ(layout.getBucketName(), "bucket");
    }
}

// A VPC folder that is a link would take the run's log, history, mementos and
// backups wherever it points: refused, naming the link. The base folder is
// the operator's own choice and may be one.
TEST(BackupLayout, ALinkOnTheWayToTheVpcFolderIsRefused) {
    namespace fs = std::filesystem;
    const gatewarden::testing_support::TempFolder folder("layout");
    const fs::path base = folder.path() / "base";
    const fs::path elsewhere = folder.path() / "elsewhere";
    fs::create_directories(elsewhere);
    struct Case {
        const char* name;
        std::string link;  // inside the base folder; empty: none
        bool refused;
    };
    const std::vector<Case> cases = {
        {"nothing there yet", "", false},
        {"the VPC folder", "ngw/111122223333/vpc-1", true},
        {"the account folder", "ngw/111122223333", true},
        {"the backup dir", "ngw", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(base);
        fs::create_directories(base);
        if (!c.link.empty()) {
            fs::create_directories((base / c.link).parent_path());
            fs::create_directory_symlink(elsewhere, base / c.link);
        }
        const BackupLayout layout(base.string(), "ngw/111122223333/vpc-1", "bucket");
        if (!c.refused) {
            EXPECT_NO_THROW(layout.refuseLinks());
            continue;
        }
        try {
            layout.refuseLinks();
            ADD_FAILURE() << "followed";
        } catch (const gatewarden::ValueError& error) {
            EXPECT_NE(std::string(error.what()).find((base / c.link).string()), std::string::npos)
                << error.what();
        }
    }
    // A real folder passes, and so does a base folder that is a link.
    fs::remove_all(base);
    fs::create_directories(elsewhere / "ngw/111122223333/vpc-1");
    fs::create_directory_symlink(elsewhere, base);
    EXPECT_NO_THROW(BackupLayout(base.string(), "ngw/111122223333/vpc-1", "b").refuseLinks());
}
