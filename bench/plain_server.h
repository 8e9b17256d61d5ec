// A plain TCP server on a loopback port, in this process, for the
// benchmarks of Gopher and Finger loads.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "util/net.h"

namespace bench {

// Serves `body` to every connection on 127.0.0.1, after the request's line
// feed, at full speed, until destroyed.
class PlainServer {
public:
    explicit PlainServer(std::string body) : body_(std::move(body)) {
        listen_ = util::Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // Zeroed, so the port asked for is 0 and the kernel picks a free one; getsockname then
        // writes the chosen port back into addr.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(listen_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            listen(listen_.get(), 16) != 0 ||
            getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            // Without a listening socket no thread starts and port() stays empty.
            return;
        }
        port_ = std::to_string(ntohs(addr.sin_port));
        thread_ = std::thread([this] { serve(); });
    }
    ~PlainServer() {
        // Set before the join, since serve() leaves its loop only on this flag; listen_ is closed
        // after the thread has ended.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    const std::string& port() const { return port_; }

private:
    void serve() {
        while (!stop_) {
            pollfd p{listen_.get(), POLLIN, 0};
            // Wakes every 50 ms with no caller, so that stop_ is seen soon; a bare accept could
            // block the join for good.
            if (poll(&p, 1, 50) <= 0) continue;
            util::Fd conn(accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!conn) continue;
            std::string request;
            char buf[1024];
            // The request may arrive in pieces. Connections are served one at a time, so a silent
            // client holds up the next for up to 5 seconds a wait.
            while (request.find('\n') == std::string::npos) {
                pollfd q{conn.get(), POLLIN, 0};
                if (poll(&q, 1, 5000) <= 0) break;
                ssize_t n = recv(conn.get(), buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, static_cast<std::size_t>(n));
            }
            (void)util::WriteAll(conn.get(), body_, std::chrono::seconds(5));
        }
    }

    std::string body_;
    util::Fd listen_;
    std::string port_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace bench
