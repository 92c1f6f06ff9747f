/*
 * Puts a terminal into key-at-a-time input without echo for the life of a guard and restores it
 * afterwards. The constructor saves the settings into file-level globals, points `restore_and_end`
 * at each ending signal still at its default action, then applies the new settings. The destructor
 * and the signal handler restore from the same saved copy, and `g_restore_fd` tells the handler
 * whether a guard is active. Because of these globals, only one guard can work at a time.
 */
#include "cli/src/term/raw_mode.h"

#include <unistd.h>

namespace korvel::cli::term {

namespace {

// What the signal handler needs to put the terminal back; set only while a guard is active.
volatile sig_atomic_t g_restore_fd = -1;
struct termios g_saved_settings {};

extern "C" void restore_and_end(int signal_number) {
    // The terminal is restored first; resetting to SIG_DFL and raising again then ends the program
    // as the signal would have.
    if (g_restore_fd >= 0) ::tcsetattr(g_restore_fd, TCSANOW, &g_saved_settings);
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

}  // namespace

RawMode::RawMode(int fd) : fd_(fd) {
    struct termios settings {};
    // Not a terminal: nothing is changed and `active_` stays false.
    if (::tcgetattr(fd_, &settings) != 0) return;
    g_saved_settings = settings;
    settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    settings.c_lflag |= ISIG;
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;

    struct sigaction handler {};
    handler.sa_handler = restore_and_end;
    sigemptyset(&handler.sa_mask);
    g_restore_fd = fd_;
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        // A signal whose action cannot be read is left alone.
        if (::sigaction(kEndingSignals[i], nullptr, &previous_[i]) != 0) continue;
        const bool ends_program =
            (previous_[i].sa_flags & SA_SIGINFO) == 0 && previous_[i].sa_handler == SIG_DFL;
        replaced_[i] = ends_program && ::sigaction(kEndingSignals[i], &handler, nullptr) == 0;
    }
    // TCSANOW keeps keys typed ahead of the question.
    if (::tcsetattr(fd_, TCSANOW, &settings) != 0) {
        // Handlers go back and `active_` stays false, so the destructor does nothing.
        put_back_handlers();
        return;
    }
    active_ = true;
}

RawMode::~RawMode() {
    if (!active_) return;
    ::tcsetattr(fd_, TCSANOW, &g_saved_settings);
    put_back_handlers();
}

void RawMode::put_back_handlers() {
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        if (replaced_[i]) ::sigaction(kEndingSignals[i], &previous_[i], nullptr);
        replaced_[i] = false;
    }
    g_restore_fd = -1;
}

}  // namespace korvel::cli::term
