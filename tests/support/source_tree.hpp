// The project's source tree, for the tests of what ships beside the program
// (examples, policies). GW_SOURCE_DIR is defined for those tests only.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace gatewarden::testing_support {

inline std::filesystem::path sourceDir() {
    return GW_SOURCE_DIR;
}

inline std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The text of every C++ source and header under src/, one after the other.
inline std::string programSources() {
    std::string code;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(sourceDir() / "src")) {
        const auto extension = entry.path().extension();
        if (entry.is_regular_file() && (extension == ".cpp" || extension == ".hpp")) {
            code += readText(entry.path());
        }
    }
    return code;
}

}  // namespace gatewarden::testing_support
