// Where the backup of one VPC lives: a local folder and the S3 location that
// mirrors it.
#pragma once

#include <string>

#include "base/value.hpp"

namespace gatewarden::core {

class BackupLayout {
  public:
    // The values are stored unchanged, neither checked nor converted.
    BackupLayout(std::string base_path, std::string relative_path, std::string bucket_name);

    const std::string& getBucketName() const { return bucket_name_; }
    const std::string& getBasePath() const { return base_path_; }
    // The VPC's folder below the base path, and the S3 key prefix of its copy.
    const std::string& getRelativePath() const { return relative_path_; }
    // base_path + "/" + relative_path, joined as they are: nothing is
    // normalised, resolved, read or created.
    std::string getAbsolutePath() const;

    // ValueError naming the link when the VPC's folder, or a folder on the
    // relative path that leads to it, is a symbolic link: the run's log,
    // history, mementos and backups would land wherever it points. The base
    // path is the operator's and may be one. Missing folders pass.
    void refuseLinks() const;

    // The three fields as a mapping (base_path, relative_path, bucket_name).
    Json toJson() const;

    bool operator==(const BackupLayout&) const = default;

  private:
    std::string base_path_;
    std::string relative_path_;
    std::string bucket_name_;
};

}  // namespace gatewarden::core
