// A loopback port that refuses connections, for tests of what a client
// says when nothing answers.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include <gtest/gtest.h>

#include "util/net.h"

namespace testsupport {

// A socket bound to 127.0.0.1 that never listens: connections to its port
// are refused, and the port cannot be taken by anything else while the
// object lives.
class ClosedPort {
public:
    ClosedPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ADD_FAILURE() << "cannot bind a port on 127.0.0.1";
            return;
        }
        port_ = std::to_string(ntohs(addr.sin_port));
    }
    const std::string& port() const { return port_; }

private:
    util::Fd fd_;
    std::string port_ = "1";
};

}  // namespace testsupport
