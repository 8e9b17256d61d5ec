/*
 * Exercises the socket helpers for dialling, reading until close and writing, against real sockets
 * on the local machine, and checks the exact wording of their errors. Dial tests get their peers
 * from loopback sockets that listen, refuse or leave attempts hanging, while read and write tests
 * use connected socket pairs. Cancellation is tested by binding a load to the calling thread with
 * a scope and cancelling it from a second thread. Descriptors belong to objects, so letting go of
 * one is also how a test ends a stream for its peer.
 */
#include "util/net.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "util/load.h"

namespace {

using namespace std::chrono_literals;

// A TCP socket bound to the loopback interface (IPv4 or IPv6) on a port of
// its own; it listens only when asked to.
struct Bound {
    util::Fd fd;
    // Decimal text, the form DialTcp takes; empty when the bind failed.
    std::string port;
};

// The address is zeroed, so the bind asks for port 0 and the kernel picks a free one, which
// getsockname then reads back. A failure returns an empty Bound, so callers test fd before they
// use the port.
Bound bindLoopback(int family = AF_INET) {
    Bound b{util::Fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)), ""};
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&ss);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *in;
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = in6addr_loopback;
        len = sizeof *in6;
    }
    if (!b.fd || bind(b.fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return {};
    // getsockname takes the room available from len and overwrites it with the size used, so it is
    // set to the whole storage first.
    len = sizeof ss;
    getsockname(b.fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    int port = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                 : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    b.port = std::to_string(port);
    return b;
}

// A listener whose queue is full lets further attempts hang: the loopback
// stand-in for a host that does not answer.
struct Full {
    Bound listener;
    // Client ends of the connections that got through, kept open as long as the listener is in
    // use.
    std::vector<util::Fd> queued;
};
// Nothing accepts here, so connections pile up in a queue asked to be as short as possible. The
// first dial that does not succeed within 200 ms ends the filling, after four at most. An empty
// result means the listener could not be set up.
Full fullListener() {
    Full f{bindLoopback(), {}};
    if (!f.listener.fd || listen(f.listener.fd.get(), 0) != 0) return {};
    for (int i = 0; i < 4; ++i) {
        auto fd = util::DialTcp("127.0.0.1", f.listener.port, 200ms);
        if (!fd) break;
        f.queued.push_back(std::move(*fd));
    }
    return f;
}

struct Pair {
    util::Fd a, b;
};
// Two connected stream ends without ports or a handshake. Either can be moved into a thread or
// reset by itself, which closes that end.
Pair socketPair() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {util::Fd(fds[0]), util::Fd(fds[1])};
}

TEST(NetMessages, Texts) {
    EXPECT_EQ(util::TooLargeMessage(), "The response is too large: it passed 256 MiB");
    // 64 << 10 is 65536, a whole number of KiB, and is shown in that unit; 1000 is not, and stays
    // in bytes.
    EXPECT_EQ(util::TooLargeMessage(64 << 10), "The response is too large: it passed 64 KiB");
    EXPECT_EQ(util::TooLargeMessage(1000), "The response is too large: it passed 1000 bytes");
    EXPECT_EQ(util::IdleTimeoutMessage(30s), "The server sent nothing for 30 seconds; giving up");
    EXPECT_EQ(util::IdleTimeoutMessage(1s), "The server sent nothing for 1 second; giving up");
    EXPECT_EQ(util::IdleTimeoutMessage(250ms),
              "The server sent nothing for 250 milliseconds; giving up");
    EXPECT_EQ(util::WriteStallMessage(30s), "The server read nothing for 30 seconds; giving up");
}

TEST(DialTcp, ConnectsBlockingAndCloseOnExec) {
    struct Case {
        int family;
        const char* host;
    };
    const Case cases[] = {{AF_INET, "127.0.0.1"}, {AF_INET, "localhost"},
                          {AF_INET6, "::1"}, {AF_INET6, "[::1]"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        Bound server = bindLoopback(c.family);
        if (!server.fd) {
            // The IPv6 cases come last: the others have run.
            if (c.family == AF_INET6) GTEST_SKIP() << "::1 cannot be bound here";
            FAIL() << "cannot bind";
        }
        // No accept is needed: the kernel completes the handshake for a listening socket and
        // queues the connection.
        ASSERT_EQ(listen(server.fd.get(), 4), 0);
        auto fd = util::DialTcp(c.host, server.port, 2s);
        ASSERT_TRUE(fd) << fd.errorText();
        EXPECT_NE(fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
        // The dial has a time limit, yet the descriptor it hands over must be in blocking mode.
        EXPECT_EQ(fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
    }
}

TEST(DialTcp, Failures) {
    Bound refusing = bindLoopback();  // bound, not listening: refuses
    ASSERT_TRUE(refusing.fd);

    const Full hanging = fullListener();
    ASSERT_TRUE(hanging.listener.fd);
    const Bound& full = hanging.listener;

    struct Case {
        const char* name;
        std::string host, port;
        std::string want;
        // Set where the message ends in the resolver's own words, which differ between systems;
        // the test then asks for the prefix and some text after it.
        bool prefixOnly = false;
    };
    // Leading zeros are dropped from the port in the message. The name with a NUL is built with
    // its length, 9 characters plus the NUL plus "x" making 11, because a plain literal would end
    // at the NUL.
    const Case cases[] = {
        {"refused", "127.0.0.1", refusing.port,
         "dial tcp 127.0.0.1:" + refusing.port + ": connect: connection refused"},
        {"no answer", "127.0.0.1", full.port, "dial tcp 127.0.0.1:" + full.port + ": i/o timeout"},
        {"unknown name", "nonexistent.invalid", "70", "dial tcp: lookup nonexistent.invalid: ", true},
        {"port out of range", "127.0.0.1", "99999", "dial tcp: address 99999: invalid port"},
        {"unknown service", "127.0.0.1", "no-such-service",
         "dial tcp: lookup tcp/no-such-service: unknown port"},
        {"missing port", "127.0.0.1", "", "dial tcp: address 127.0.0.1:: missing port in address"},
        {"zeros before the port", "127.0.0.1", "0000" + refusing.port,
         "dial tcp 127.0.0.1:" + refusing.port + ": connect: connection refused"},
        {"a NUL in the name", std::string("127.0.0.1\0x", 11), "70",
         "dial tcp: lookup \"127.0.0.1\\x00x\": invalid name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fd = util::DialTcp(c.host, c.port, 300ms);
        ASSERT_FALSE(fd);
        if (c.prefixOnly) {
            EXPECT_EQ(fd.errorText().rfind(c.want, 0), 0u) << fd.errorText();
            EXPECT_GT(fd.errorText().size(), c.want.size());
        } else {
            EXPECT_EQ(fd.errorText(), c.want);
        }
    }
}

// A connection attempt that hangs ends when the thread's load is asked to
// stop, long before its time limit; every call is counted.
TEST(DialTcp, StopsWhenTheLoadIsCancelledAndCountsItsCalls) {
    const Full hanging = fullListener();
    ASSERT_TRUE(hanging.listener.fd);
    const Bound& full = hanging.listener;
    // Read after the queue was filled, since those dials count too; the difference of one is then
    // the cancelled attempt alone.
    const std::uint64_t before = util::DialAttempts();
    util::LoadControl load;
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        load.Cancel();
    });
    // The lambda confines the scope to this one dial. With a limit of 60 s, an end soon after the
    // 200 ms sleep comes from the cancel.
    util::Result<util::Fd> fd = [&] {
        util::LoadScope scope(load);
        return util::DialTcp("127.0.0.1", full.port, 60s);
    }();
    stopper.join();
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().kind, util::ErrorKind::Cancelled);
    EXPECT_EQ(fd.errorText(), "Loading cancelled");
    EXPECT_EQ(util::DialAttempts(), before + 1);
}

TEST(ReadAll, UntilCloseWithinTheBound) {
    // Sizes around the growth steps of the buffer and the bound itself.
    const std::size_t sizes[] = {0, 1, 16 << 10, (16 << 10) + 1, 3'000'017};
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        std::string data(size, '\0');
        // The pattern repeats every 251 bytes, a prime, so a block lost or repeated at a
        // power-of-two size shifts the data and shows up in the comparison.
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 31 % 251);
        // A response of exactly the bound is still accepted; one byte more is what fails, as the
        // smaller bound further down shows.
        for (std::size_t bound : {size, size + 1}) {
            Pair p = socketPair();
            // The writer needs its own thread because the largest size may not fit in the socket's
            // buffer. It owns its end, which closes when the thread finishes and gives ReadAll its
            // end of data.
            std::thread writer([&, fd = std::move(p.b)]() mutable {
                EXPECT_TRUE(util::WriteAll(fd.get(), data, 5s));
            });
            auto got = util::ReadAll(p.a.get(), {5s, bound});
            writer.join();
            ASSERT_TRUE(got) << got.errorText();
            // Compared as a bool so that a failure does not print megabytes.
            EXPECT_TRUE(*got == data);
        }
        // With size 0, size - 1 would wrap round to the largest value instead of a smaller bound.
        if (size == 0) continue;
        Pair p = socketPair();
        // The result is ignored: this write may fail or succeed, depending on how much was taken
        // before the reader gave up.
        std::thread writer([&, fd = std::move(p.b)]() mutable { (void)util::WriteAll(fd.get(), data, 5s); });
        auto got = util::ReadAll(p.a.get(), {5s, size - 1});
        p.a = util::Fd();  // lets a writer still blocked see the end
        writer.join();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.errorText(), util::TooLargeMessage(size - 1));
    }
}

TEST(ReadAll, IdleLimit) {
    Pair p = socketPair();
    // The other end stays open, so after these four bytes there is silence, not an end; the read
    // then fails and does not return the part it has.
    ASSERT_TRUE(util::WriteAll(p.b.get(), "some"));
    auto got = util::ReadAll(p.a.get(), {150ms, util::kMaxResponseBytes});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.errorText(), "The server sent nothing for 150 milliseconds; giving up");
}

TEST(ReadAll, ReportsToTheThreadsLoadAndStopsWhenAsked) {
    // Bytes are counted as they arrive, and only for the thread's own load.
    util::LoadControl load;
    {
        Pair p = socketPair();
        // Written in full before anything reads, so it relies on the socket's buffer holding 70000
        // bytes.
        ASSERT_TRUE(util::WriteAll(p.b.get(), std::string(70000, 'x')));
        p.b = util::Fd();
        util::LoadScope scope(load);
        auto got = util::ReadAll(p.a.get(), {5s, util::kMaxResponseBytes});
        ASSERT_TRUE(got) << got.errorText();
    }
    EXPECT_EQ(load.progress().bytes, 70000u);
    EXPECT_EQ(util::CurrentLoad(), nullptr);

    // A silent peer and a load asked to stop: the read ends as cancelled,
    // not by its idle limit.
    Pair p = socketPair();
    util::LoadControl cancelled;
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        cancelled.Cancel();
    });
    util::Result<std::string> got = [&] {
        util::LoadScope scope(cancelled);
        return util::ReadAll(p.a.get(), {30s, util::kMaxResponseBytes});
    }();
    stopper.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, util::ErrorKind::Cancelled);
    EXPECT_EQ(got.errorText(), "Loading cancelled");
}

// Passing takes more than the right text: the write to a closed peer has to come back as an error
// without the signal being delivered.
TEST(WriteAll, PeerGone) {
    // The default action of SIGPIPE would end this test program.
    ASSERT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL);
    Pair p = socketPair();
    p.b = util::Fd();
    auto sent = util::WriteAll(p.a.get(), "hello");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.errorText(), "write: broken pipe");
}

TEST(WriteAll, PeerThatReadsNothing) {
    Pair p = socketPair();
    // 16 << 20 is 16 MiB, meant to be far more than the socket buffers; once they are full no
    // progress is possible and the 150 ms limit runs out. The peer stays open, so this is a stall
    // and not a broken pipe.
    auto sent = util::WriteAll(p.a.get(), std::string(16 << 20, 'x'), 150ms);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.errorText(), "The server read nothing for 150 milliseconds; giving up");
}

}  // namespace
