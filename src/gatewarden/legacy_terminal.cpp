// The operator's terminal on standard input. Where standard input is a
// terminal, echo is off while the password is typed, and a signal that ends
// the process meanwhile gives the terminal its echo back first.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <iostream>

#include "gatewarden/legacy.hpp"

namespace gatewarden::gatewarden {

namespace {

std::optional<std::string> read_stdin_line() {
    std::string line;
    if (!std::getline(std::cin, line)) {
        return std::nullopt;
    }
    return line;
}

constexpr std::array<int, 4> kEndingSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
termios saved_terminal{};

extern "C" void restore_echo_and_reraise(int signal_number) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

// Echo off on standard input for its lifetime.
class EchoOff {
  public:
    EchoOff() {
        if (tcgetattr(STDIN_FILENO, &saved_terminal) != 0) {
            return;
        }
        struct sigaction handler {};
        handler.sa_handler = restore_echo_and_reraise;
        sigemptyset(&handler.sa_mask);
        for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
            sigaction(kEndingSignals[i], &handler, &previous_[i]);
        }
        termios quiet = saved_terminal;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        if (!active_) {
            restore_handlers();
        }
    }
    ~EchoOff() {
        if (active_) {
            tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
            restore_handlers();
        }
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

  private:
    void restore_handlers() {
        for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
            sigaction(kEndingSignals[i], &previous_[i], nullptr);
        }
    }
    bool active_ = false;
    std::array<struct sigaction, kEndingSignals.size()> previous_{};
};

class StandardTerminal : public Terminal {
  public:
    StandardTerminal(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}

    std::optional<std::string> read_password(const std::string& prompt) override {
        // The prompt goes where the run's lines do not, as with other tools
        // that ask for a password.
        if (isatty(STDIN_FILENO) == 0) {
            err_ << prompt << std::flush;
            return read_stdin_line();
        }
        std::optional<std::string> line;
        {
            // Echo goes off before the prompt shows, so that nothing typed
            // after it is echoed.
            EchoOff quiet;
            err_ << prompt << std::flush;
            line = read_stdin_line();
        }
        // The operator's Enter was not echoed.
        err_ << '\n' << std::flush;
        return line;
    }

    std::optional<std::string> read_line(const std::string& prompt) override {
        out_ << prompt << std::flush;
        return read_stdin_line();
    }

  private:
    std::ostream& out_;
    std::ostream& err_;
};

}  // namespace

std::unique_ptr<Terminal> standard_terminal(std::ostream& out, std::ostream& err) {
    return std::make_unique<StandardTerminal>(out, err);
}

}  // namespace gatewarden::gatewarden
