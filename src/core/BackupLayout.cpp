/*
 * Joins a base folder and a relative path into the location of a backup, and walks the relative
 * part on disk to refuse symbolic links.
 */
#include "core/BackupLayout.hpp"

#include <filesystem>
#include <system_error>

#include "base/errors.hpp"
#include "base/pytext.hpp"

namespace gatewarden::core {

BackupLayout::BackupLayout(std::string base_path, std::string relative_path,
                           std::string bucket_name)
    : base_path_(std::move(base_path)),
      relative_path_(std::move(relative_path)),
      bucket_name_(std::move(bucket_name)) {}

std::string BackupLayout::getAbsolutePath() const {
    return base_path_ + "/" + relative_path_;
}

void BackupLayout::refuseLinks() const {
    std::filesystem::path path(base_path_);
    // For base /b and relative path n/1, the paths tested are /b/n and then /b/n/1, not /b itself.
    for (const auto& component : std::filesystem::path(relative_path_)) {
        // Appending a root component would replace the path built so far, so it is skipped.
        if (component.empty() || component == "/" || component == ".") {
            continue;
        }
        path /= component;
        std::error_code ignored;
        // symlink_status examines the link itself, where status would follow it and report its
        // target.
        if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, ignored))) {
            throw ValueError("the VPC backup folder " + py_repr_text(getAbsolutePath()) +
                             " leads through the symbolic link " + py_repr_text(path.string()) +
                             ": refused");
        }
    }
}

Json BackupLayout::toJson() const {
    return {{"base_path", base_path_},
            {"relative_path", relative_path_},
            {"bucket_name", bucket_name_}};
}

}  // namespace gatewarden::core
