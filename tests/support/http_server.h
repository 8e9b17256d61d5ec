// The scripted web server of tests/servers/http_server.py on a loopback
// port, for the tests of web addresses.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "util/process.h"

// POSIX leaves this declaration to the program. It is passed on so that the server inherits the
// test's environment.
extern char** environ;

namespace testsupport {

// The scripted server of tests/servers/http_server.py, on a loopback port.
// It ends when its standard input closes, and is also killed by PID.
class HttpServer {
public:
    HttpServer() {
        int in[2];
        int out[2];
        // Both pipes are close-on-exec, so the server keeps only the copies made as descriptors 0
        // and 1. If it also held in[1], closing stdin_ would not end its input.
        if (pipe2(in, O_CLOEXEC) != 0) return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::string script = std::string(QM_SOURCE_DIR) + "/tests/servers/http_server.py";
        char python[] = "python3";
        char* argv[] = {python, script.data(), nullptr};
        std::string path = util::LookPath("python3");
        // Without python3 nothing is started and pid_ stays -1; readPort() then meets the end of
        // the pipe and ok() is false.
        if (!path.empty() && posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv, environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        // Must be closed before readPort(), or a server that dies early would not show as end of
        // file.
        close(out[1]);
        stdin_ = in[1];
        readPort(out[0]);
        close(out[0]);
    }
    ~HttpServer() {
        if (stdin_ >= 0) close(stdin_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    bool ok() const { return port_ > 0; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    void readPort(int fd) {
        std::string line;
        // At most 100 polls of 100 ms, about ten seconds of silence.
        for (int i = 0; i < 100 && line.find('\n') == std::string::npos; ++i) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[64];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<std::size_t>(n));
        }
        // Parsed only once the line feed is in, so that half of a port number is not taken for the
        // whole.
        if (line.find('\n') != std::string::npos) port_ = std::atoi(line.c_str());
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
};

}  // namespace testsupport
