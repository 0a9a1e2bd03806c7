#include <gtest/gtest.h>

#include "core/BackupLayout.hpp"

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
