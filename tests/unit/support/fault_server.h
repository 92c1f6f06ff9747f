// The fault-injection HTTP server of tests/support/fault_server.py, run on 127.0.0.1 for one
// test: routes are set as JSON, and every request it received can be read back.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tests/unit/support/child_process.h"

namespace korvel::test {

/// One request as the server logged it.
struct LoggedRequest {
    std::string method;
    std::string target;
    std::optional<std::string> range;
    std::optional<std::string> accept_encoding;
};

class FaultServer {
public:
    /// Starts the server with its files in `dir` (which must exist); with `tls` it speaks HTTPS
    /// with a certificate issued by `root_certificate()`. Returns once the server listens.
    explicit FaultServer(const std::filesystem::path& dir, bool tls = false)
        : routes_(dir / "routes.json"), log_(dir / "requests.jsonl"), tls_dir_(dir / "tls") {
        set_routes(nlohmann::json::object());
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         KORVEL_SOURCE_DIR "/tests/support/fault_server.py",
                                         "--routes", routes_.string(), "--log", log_.string()};
        if (tls) {
            std::filesystem::create_directories(tls_dir_);
            argv.insert(argv.end(), {"--tls", tls_dir_.string()});
        }
        int pipe_ends[2];
        if (::pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        try {
            process_ = std::make_unique<ChildProcess>(argv, std::vector<std::string>{},
                                                      std::vector{std::pair{pipe_ends[1], 1}});
        } catch (...) {
            ::close(pipe_ends[0]);
            ::close(pipe_ends[1]);
            throw;
        }
        ::close(pipe_ends[1]);
        const std::string line = read_line(pipe_ends[0]);
        ::close(pipe_ends[0]);
        port_ = std::stoi(line);
        scheme_ = tls ? "https" : "http";
    }

    /// Replaces the routes (see fault_server.py); the next request reads the new ones.
    void set_routes(const nlohmann::json& routes) const {
        const auto next = routes_.string() + ".next";
        std::ofstream(next) << routes.dump();
        std::filesystem::rename(next, routes_);
    }

    int port() const { return port_; }
    std::string url(std::string_view path) const {
        return scheme_ + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    std::filesystem::path root_certificate() const { return tls_dir_ / "root.pem"; }

    /// Every request received so far, in order.
    std::vector<LoggedRequest> requests() const {
        std::vector<LoggedRequest> requests;
        std::ifstream log(log_);
        for (std::string line; std::getline(log, line);) {
            const auto entry = nlohmann::json::parse(line);
            const auto optional_text = [&](const char* key) -> std::optional<std::string> {
                if (entry[key].is_null()) return std::nullopt;
                return entry[key].get<std::string>();
            };
            requests.push_back({entry["method"], entry["target"], optional_text("range"),
                                optional_text("accept_encoding")});
        }
        return requests;
    }

private:
    // The port line; end of file (the server died) is an error.
    static std::string read_line(int fd) {
        std::string line;
        char c = 0;
        while (::read(fd, &c, 1) == 1) {
            if (c == '\n') return line;
            line += c;
        }
        throw std::runtime_error("the fault server ended before it listened");
    }

    std::filesystem::path routes_;
    std::filesystem::path log_;
    std::filesystem::path tls_dir_;
    std::unique_ptr<ChildProcess> process_;
    int port_ = 0;
    std::string scheme_;
};

}  // namespace korvel::test
