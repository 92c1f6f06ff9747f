// A real pseudo-terminal for tests: the far end (slave) for the code under test, the near end
// (master) for the test, which types keys and reads what was drawn. A child process can be
// started with the terminal as its controlling terminal and standard streams.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvel::test {

class PseudoTerminal {
public:
    explicit PseudoTerminal(unsigned short columns = 80, unsigned short rows = 24) {
        struct winsize size {};
        size.ws_row = rows;
        size.ws_col = columns;
        if (::openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) {
            throw std::runtime_error("openpty failed");
        }
        ::fcntl(master_, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    }
    ~PseudoTerminal() {
        ::close(master_);
        ::close(slave_);
    }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    int master() const { return master_; }
    int slave() const { return slave_; }

    /// The terminal's current settings.
    struct termios settings() const {
        struct termios current {};
        ::tcgetattr(slave_, &current);
        return current;
    }

    /// Types `keys` as if on the keyboard.
    void type(std::string_view keys) const { write_fully(master_, keys); }

    /// Reads what was drawn until it holds `text`; gives up
    /// after ten seconds without output. Returns everything read.
    std::string read_until(std::string_view text) {
        while (pending_.find(text) == std::string::npos && read_more()) {
        }
        const auto end = pending_.find(text);
        const auto cut = end == std::string::npos ? pending_.size() : end + text.size();
        std::string out = pending_.substr(0, cut);
        pending_.erase(0, cut);
        return out;
    }

    /// Everything drawn so far: a marker written behind it through the terminal is read back,
    /// so every byte written before the call has arrived. Output processing turns each "\n"
    /// into "\r\n".
    std::string drain() {
        static constexpr std::string_view kMarker = "\x1b[999;999~end";
        write_fully(slave_, kMarker);
        std::string out = read_until(kMarker);
        if (out.size() >= kMarker.size()) out.resize(out.size() - kMarker.size());
        return out;
    }

private:
    static void write_fully(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t written = ::write(fd, bytes.data(), bytes.size());
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) throw std::runtime_error("write to the pseudo-terminal failed");
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
    }

    bool read_more() {
        struct pollfd ready {master_, POLLIN, 0};
        if (::poll(&ready, 1, 10000) <= 0) return false;
        char buffer[4096];
        const ssize_t count = ::read(master_, buffer, sizeof buffer);
        if (count <= 0) return false;
        pending_.append(buffer, static_cast<std::size_t>(count));
        return true;
    }

    int master_ = -1;
    int slave_ = -1;
    std::string pending_;
};

/// A child process whose session, controlling terminal and standard input, output and error
/// are `terminal`; it runs `body` and exits with its result.
class ChildOnTerminal {
public:
    ChildOnTerminal(PseudoTerminal& terminal, const std::function<int()>& body) {
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::close(terminal.master());
            if (::login_tty(::dup(terminal.slave())) != 0) ::_exit(126);
            ::_exit(body());
        }
    }
    ~ChildOnTerminal() {
        if (pid_ > 0 && !waited_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    ChildOnTerminal(const ChildOnTerminal&) = delete;
    ChildOnTerminal& operator=(const ChildOnTerminal&) = delete;

    /// Waits for the child to end; its wait status. A child still running after ten seconds
    /// is killed, so a test of a program that hangs fails instead of hanging too.
    int wait() {
        const int process = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        if (process >= 0) {
            struct pollfd ended {process, POLLIN, 0};
            if (::poll(&ended, 1, 10000) == 0) ::kill(pid_, SIGKILL);
            ::close(process);
        }
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        waited_ = true;
        return status;
    }

private:
    pid_t pid_ = -1;
    bool waited_ = false;
};

/// Whether two terminal settings are the same in every flag and control character.
inline bool same_settings(const struct termios& a, const struct termios& b) {
    if (a.c_iflag != b.c_iflag || a.c_oflag != b.c_oflag || a.c_cflag != b.c_cflag ||
        a.c_lflag != b.c_lflag) {
        return false;
    }
    for (std::size_t i = 0; i < NCCS; ++i) {
        if (a.c_cc[i] != b.c_cc[i]) return false;
    }
    return true;
}

}  // namespace korvel::test
