// A folder of a test's own under the temporary folder. Its name is made unique
// when it is created, since the unit suites of several checkouts may run on
// one machine at once; it is removed, with all it holds, when the object goes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace gatewarden::testing_support {

// Makes a folder "<prefix>-XXXXXX" of a unique name under the temporary
// folder and returns its path; removing it is the caller's task.
inline std::string makeTempFolder(const std::string& prefix) {
    std::string pattern =
        (std::filesystem::path(::testing::TempDir()) / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a temporary folder from " + pattern);
    }
    return pattern;
}

class TempFolder {
  public:
    explicit TempFolder(const std::string& prefix) : path_(makeTempFolder(prefix)) {}
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The path of `name` inside the folder.
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

}  // namespace gatewarden::testing_support
