/*
 * Drives finger::Finger over loopback TCP against small scripted servers and compares the answer,
 * the query bytes and the error texts. A scripted server runs its callback on a connection's
 * descriptor and keeps what the client sent for server.request(). The limit cases change one field
 * in a copy of finger::kLimits, so that a timeout or a size bound is met quickly.
 */
#include "finger/finger.h"
#include "support/closed_port.h"
#include "support/scripted_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testsupport::ScriptedServer;
using testsupport::resetConnection;
using testsupport::sendAll;

TEST(Finger, QueryAndAnswer) {
    struct Case {
        const char* name;
        std::string resource;
        // A std::string, because one answer holds a NUL byte; the s suffix on that literal keeps
        // its full length, where a plain literal would end at the NUL.
        std::string answer;
        std::string query;
    };
    const Case cases[] = {
        {"list of users", "", "jo    Jo Smith    tty1\r\n", "\r\n"},
        {"one user", "jo", "Login: jo\r\nPlan:\r\n\tnothing\r\n", "jo\r\n"},
        // Menu-looking text and odd bytes come back exactly as sent.
        {"answer as sent", "jo", "0About\t/a\th\t70\r\n\0\xff\x1b[2J."s, "jo\r\n"},
        {"empty answer", "nobody", "", "nobody\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server([&](int fd) { sendAll(fd, c.answer); });
        auto got = finger::Finger("127.0.0.1", server.port(), c.resource);
        ASSERT_TRUE(got) << got.errorText();
        EXPECT_EQ(*got, c.answer);
        EXPECT_EQ(server.request(), c.query);
    }
}

TEST(Finger, Failures) {
    const testsupport::ClosedPort closed;
    const std::string& closedPort = closed.port();
    {
        auto got = finger::Finger("127.0.0.1", closedPort, "jo");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.errorText(), "dial tcp 127.0.0.1:" + closedPort + ": connect: connection refused");
    }
    {
        // Part of an answer and then a reset: the part is dropped.
        ScriptedServer server([](int fd) {
            sendAll(fd, "Login: jo\r\n");
            // The reset must follow the partial answer, so that the client fails in a read and not
            // while connecting.
            resetConnection(fd);
        });
        auto got = finger::Finger("127.0.0.1", server.port(), "jo");
        ASSERT_FALSE(got);
        EXPECT_NE(got.errorText().find(": read: connection reset by peer"), std::string::npos)
            << got.errorText();
    }
    {
        ScriptedServer server([](int fd) {
            // Silent until the client leaves (at most ten seconds).
            char c;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10000) > 0) (void)recv(fd, &c, 1, 0);
        });
        util::ExchangeLimits limits = finger::kLimits;
        // Far below the server's ten seconds of silence, so the client gives up first; its leaving
        // then wakes the poll and lets the callback finish.
        limits.read.idle = 200ms;
        auto got = finger::Finger("127.0.0.1", server.port(), "jo", limits);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.errorText(), "The server sent nothing for 200 milliseconds; giving up");
    }
    {
        // 5000 bytes pass the bound of 4096, which the message gives as 4 KiB.
        ScriptedServer server([](int fd) { sendAll(fd, std::string(5000, 'x')); });
        util::ExchangeLimits limits = finger::kLimits;
        limits.read.maxBytes = 4096;
        auto got = finger::Finger("127.0.0.1", server.port(), "", limits);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.errorText(), "The response is too large: it passed 4 KiB");
    }
}

}  // namespace
