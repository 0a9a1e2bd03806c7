#include "core/BackupLayout.hpp"

namespace gatewarden::core {

BackupLayout::BackupLayout(std::string base_path, std::string relative_path,
                           std::string bucket_name)
    : base_path_(std::move(base_path)),
      relative_path_(std::move(relative_path)),
      bucket_name_(std::move(bucket_name)) {}

std::string BackupLayout::getAbsolutePath() const {
    return base_path_ + "/" + relative_path_;
}

Json BackupLayout::toJson() const {
    return {{"base_path", base_path_},
            {"relative_path", relative_path_},
            {"bucket_name", bucket_name_}};
}

}  // namespace gatewarden::core
