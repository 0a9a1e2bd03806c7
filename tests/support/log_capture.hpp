// Captures the records that reach one logger, for tests that check log lines.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/logging.hpp"

namespace gatewarden::testing {

class LogCapture {
  public:
    struct Entry {
        int level;
        std::string message;
        bool operator==(const Entry&) const = default;
    };

    // Attaches a handler to the named logger and sets the logger's threshold.
    explicit LogCapture(const std::string& loggerName, int level = logging::DEBUG)
        : logger_(logging::getLogger(loggerName)), handler_(std::make_shared<Handler>()) {
        logger_.setLevel(level);
        logger_.addHandler(handler_);
    }
    ~LogCapture() { logger_.removeHandler(handler_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::vector<Entry>& entries() const { return handler_->entries; }
    // The messages, in order, of the records at `level` or above.
    std::vector<std::string> messages(int level = logging::NOTSET) const {
        std::vector<std::string> out;
        for (const auto& entry : handler_->entries) {
            if (entry.level >= level) {
                out.push_back(entry.message);
            }
        }
        return out;
    }
    void clear() { handler_->entries.clear(); }

  private:
    struct Handler : logging::Handler {
        std::vector<Entry> entries;
        void emit(const logging::LogRecord& record) override {
            entries.push_back({record.levelno, record.message});
        }
    };

    logging::Logger& logger_;
    std::shared_ptr<Handler> handler_;
};

}  // namespace gatewarden::testing
