// A scripted peer on the loopback interface for protocol tests: it accepts
// one connection, reads the request up to its line feed and runs the test's
// script on the connection.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "util/net.h"

namespace testsupport {

using namespace std::chrono_literals;

void sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return;  // the client may have given up already
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Waits (at most ten seconds) until the client closes its end.
void waitForClose(int fd) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        if (recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
}

void resetConnection(int fd) {
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// A socket listening on 127.0.0.1 at a port of its own (an empty port when
// that failed).
struct Listening {
    util::Fd fd;
    std::string port;
};

inline Listening listenLoopback(int backlog = 4) {
    Listening l{util::Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), ""};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(l.fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(l.fd.get(), backlog) != 0 ||
        getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return l;
    l.port = std::to_string(ntohs(addr.sin_port));
    return l;
}

// Reads from `fd` until a line feed has arrived, the peer closes, `stop` is
// set or `deadline` passes; returns what arrived.
inline std::string readRequestLine(int fd, std::chrono::steady_clock::time_point deadline,
                                   const std::atomic<bool>& stop) {
    std::string request;
    char buf[4096];
    while (request.find('\n') == std::string::npos && !stop &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd q{fd, POLLIN, 0};
        if (poll(&q, 1, 50) <= 0) continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
    }
    return request;
}

// Accepts one connection on 127.0.0.1, reads the request up to its line
// feed, then runs the test's script on the connection and closes it. Every
// wait is bounded, and the destructor stops the thread.
class ScriptedServer {
public:
    explicit ScriptedServer(std::function<void(int)> script) : script_(std::move(script)) {
        Listening l = listenLoopback();
        listen_ = std::move(l.fd);
        port_ = l.port;
        if (port_.empty()) {
            ADD_FAILURE() << "cannot listen on 127.0.0.1";
            return;
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    const std::string& port() const { return port_; }
    // What the client sent, once the exchange is over.
    std::string request() {
        if (thread_.joinable()) thread_.join();
        return request_;
    }

private:
    void serve() {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!stop_ && std::chrono::steady_clock::now() < deadline) {
            pollfd p{listen_.get(), POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            util::Fd conn(accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!conn) return;
            const std::atomic<bool> never{false};
            request_ = readRequestLine(conn.get(), deadline, never);
            script_(conn.get());
            return;
        }
    }

    std::function<void(int)> script_;
    util::Fd listen_;
    std::string port_;
    std::string request_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace testsupport
