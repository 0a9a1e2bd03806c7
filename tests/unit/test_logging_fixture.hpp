// Shared by the tests of the run's logging set-up: a clean logging facility,
// logging configuration and exit status per test, a folder of its own, and
// helpers to read what went to the console and the log files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/logging.hpp"
#include "core/Globals.hpp"
#include "core/RunExitStatus.hpp"
#include "core/logsetup.hpp"
#include "support/temp_folder.hpp"

namespace gatewarden::testing_support {

// Keeps "<LEVEL> <message>" of every record it receives.
class RecordingHandler : public logging::Handler {
  public:
    void emit(const logging::LogRecord& record) override {
        records.push_back(record.levelname + " " + record.message);
    }
    std::vector<std::string> records;
};

inline std::string read_text(const std::string& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class RunLoggingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        resetAll();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        folder_ =
            std::make_unique<TempFolder>(std::string(info->test_suite_name()) + "_" + info->name());
        dir_ = folder_->path();
    }
    void TearDown() override { resetAll(); }

    static void resetAll() {
        logging::resetForTests();
        core::logsetup::resetForTests();
        core::RunExitStatus::resetForTests();
        core::Globals::reset();
    }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    static std::string read(const std::string& file) { return read_text(file); }

    // The lines of a log file with the time stamp before each message cut off.
    static std::vector<std::string> messages(const std::string& file) {
        std::vector<std::string> out;
        std::istringstream lines(read(file));
        for (std::string line; std::getline(lines, line);) {
            // "YYYY-MM-DD HH:MM:SS,mmm " is 24 characters.
            out.push_back(line.size() >= 24 ? line.substr(24) : "<short line: " + line + ">");
        }
        return out;
    }

    // What `action` writes to standard error.
    static std::string console(const std::function<void()>& action) {
        ::testing::internal::CaptureStderr();
        action();
        return ::testing::internal::GetCapturedStderr();
    }

    std::unique_ptr<TempFolder> folder_;
    std::filesystem::path dir_;
};

}  // namespace gatewarden::testing_support
