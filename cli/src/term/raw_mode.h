// Key-at-a-time input from a terminal for the lifetime of a guard.
#pragma once

#include <termios.h>

#include <csignal>
#include <cstddef>

namespace korvel::cli::term {

/// While alive, the terminal on `fd` hands over each key as it is typed, without echo; ISIG
/// stays on, so Ctrl-C still interrupts the program. The settings found are put back when the
/// guard ends, and also when a signal that ends the program (interrupt, quit, hang-up,
/// termination) arrives meanwhile and would end the program: its handler restores the terminal
/// and the signal then ends the program as it would have. A signal that is ignored or handled
/// elsewhere is left alone. One guard at a time.
class RawMode {
public:
    explicit RawMode(int fd);
    ~RawMode();
    RawMode(const RawMode&) = delete;
    RawMode& operator=(const RawMode&) = delete;

    /// Whether the terminal was switched; false when `fd` is no terminal or refused.
    bool active() const { return active_; }

private:
    static constexpr int kEndingSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

    static constexpr std::size_t kSignalCount = sizeof(kEndingSignals) / sizeof(kEndingSignals[0]);

    void put_back_handlers();

    int fd_;
    bool active_ = false;
    struct sigaction previous_[kSignalCount] {};
    bool replaced_[kSignalCount] {};
};

}  // namespace korvel::cli::term
