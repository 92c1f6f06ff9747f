// A real nginx serving one directory on 127.0.0.1 for one test. The listening socket is made
// here and handed to nginx, so connections queue from the start and nothing waits for nginx.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tests/unit/support/child_process.h"

namespace korvel::test {

class NginxServer {
public:
    /// Serves `root` with nginx's own files in `work_dir` (both must exist).
    NginxServer(const std::filesystem::path& root, const std::filesystem::path& work_dir) {
        const int listener = listen_on_free_port();
        write_config(root, work_dir);
        // nginx takes over listening sockets named in NGINX ("fd;") instead of binding anew.
        constexpr int kInheritedFd = 3;
        try {
            process_ = std::make_unique<ChildProcess>(
                std::vector<std::string>{"/usr/sbin/nginx", "-p", work_dir.string(), "-c",
                                         (work_dir / "nginx.conf").string(), "-e",
                                         (work_dir / "error.log").string()},
                std::vector<std::string>{"NGINX=" + std::to_string(kInheritedFd) + ";"},
                std::vector{std::pair{listener, kInheritedFd}});
        } catch (...) {
            ::close(listener);
            throw;
        }
        ::close(listener);
    }

    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }

private:
    int listen_on_free_port() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        auto* generic = reinterpret_cast<sockaddr*>(&address);
        if (fd < 0 || ::bind(fd, generic, length) != 0 || ::listen(fd, 64) != 0 ||
            ::getsockname(fd, generic, &length) != 0) {
            if (fd >= 0) ::close(fd);
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        port_ = ntohs(address.sin_port);
        return fd;
    }

    void write_config(const std::filesystem::path& root, const std::filesystem::path& work) {
        const std::string temp = (work / "temp").string();
        std::filesystem::create_directories(temp);
        std::ofstream config(work / "nginx.conf");
        // Workers run as root when the tests do, so they can read a scratch directory.
        if (::geteuid() == 0) config << "user root;\n";
        config << "daemon off;\nworker_processes 1;\npid " << (work / "nginx.pid").string()
               << ";\nerror_log " << (work / "error.log").string() << ";\nevents {}\nhttp {\n"
               << "  access_log off;\n  client_body_temp_path " << temp << ";\n  proxy_temp_path "
               << temp << ";\n  fastcgi_temp_path " << temp << ";\n  uwsgi_temp_path " << temp
               << ";\n  scgi_temp_path " << temp << ";\n  server {\n    listen 127.0.0.1:"
               << port_ << ";\n    root " << root.string() << ";\n  }\n}\n";
    }

    int port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace korvel::test
