// TCP for the plain-text protocols: connecting with a time limit, writing
// whole, and reading until the peer closes within bounds.
//
// Error texts follow the platform's usual wording, e.g.
//   "dial tcp 127.0.0.1:7: connect: connection refused"
//   "dial tcp 192.0.2.1:70: i/o timeout"
//   "dial tcp: lookup nosuch.example: Name or service not known"
//   "read tcp 127.0.0.1:40000->127.0.0.1:70: read: connection reset by peer"
// except for the read limits, which have sentences of their own
// (IdleTimeoutMessage, TooLargeMessage).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace util {

// No real document comes near this; a response that does is ended with a
// message rather than allowed to exhaust memory.
inline constexpr std::size_t kMaxResponseBytes = std::size_t{256} << 20;
// "The response is too large: it passed 256 MiB".
std::string TooLargeMessage();
// The same sentence for another bound ("... it passed 64 KiB", "... 100 bytes").
std::string TooLargeMessage(std::size_t limit);

// "The server sent nothing for 30 seconds; giving up" (whole seconds are
// written as seconds, anything else as milliseconds).
std::string IdleTimeoutMessage(std::chrono::milliseconds idle);
// "The server read nothing for 30 seconds; giving up": a write that could
// not go on for that long.
std::string WriteStallMessage(std::chrono::milliseconds idle);

// An open file descriptor, closed when the owner goes.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd();
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Connects to host:port (names resolved, IPv4 and IPv6), giving up after
// `timeout` (zero: no limit). The time limit covers the name look-up too.
// Every address the name has is tried in turn, each with a share of the
// time left. `host` may be an IPv6 literal with or without brackets; an
// empty host means this machine, as with the platform's own dialer. On a
// thread running a load, a request to stop ends the look-up or the
// connection attempt within a tenth of a second (kCancelledMessage).
//
// Every connection the browser makes itself (Gopher, Gemini, Finger) is
// made here; libcurl and the telnet program dial for themselves.
//
// The socket comes back in blocking mode with close-on-exec set, so it can
// be handed to a TLS library as it is; WriteAll and ReadAll do not depend
// on the blocking mode.
Result<Fd> DialTcp(std::string_view host, std::string_view port,
                   std::chrono::milliseconds timeout);

// How many times DialTcp has been called in this process, each call counted
// before anything is looked up: a test reads it before and after to tell
// that an address was refused without a look-up or a connection.
std::uint64_t DialAttempts();

// Writes all of `data`. A peer that has gone is an error, never SIGPIPE.
// `idle` bounds how long the peer may take no bytes at all (zero: no limit).
Status WriteAll(int fd, std::string_view data, std::chrono::milliseconds idle = {});

struct ReadLimits {
    // Give up when no byte at all arrives for this long (zero: wait forever).
    // A slow transfer that keeps delivering goes on.
    std::chrono::milliseconds idle{0};
    // More than this many bytes is an error (TooLargeMessage(maxBytes));
    // exactly this many is fine.
    std::size_t maxBytes = kMaxResponseBytes;
    // A peer that falls silent after sending something: what arrived is the
    // answer (and the thread's load is told it stopped short), rather than
    // the idle error.
    bool keepPartial = false;
};

// How long any server may send nothing at all before its visit ends.
inline constexpr std::chrono::seconds kIdleLimit{15};

// Reads until the peer closes the connection.
Result<std::string> ReadAll(int fd, ReadLimits limits);

// One request/response exchange of the line protocols: connect, send
// `request` whole, read until the server closes. The connection is closed
// on every way out.
struct ExchangeLimits {
    std::chrono::milliseconds connect{0};
    ReadLimits read;
};
Result<std::string> Exchange(std::string_view host, std::string_view port,
                             std::string_view request, const ExchangeLimits& limits);

}  // namespace util
