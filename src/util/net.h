// TCP for the plain-text protocols: connecting with a time limit, writing
// whole, and reading until the peer closes within bounds.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.h"

namespace util {

// No real document comes near this; a response that does is ended with a
// message rather than allowed to exhaust memory.
inline constexpr std::size_t kMaxResponseBytes = std::size_t{256} << 20;
std::string TooLargeMessage();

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
// `timeout` (zero: no limit).
Result<Fd> DialTcp(std::string_view host, std::string_view port,
                   std::chrono::milliseconds timeout);

Status WriteAll(int fd, std::string_view data);

struct ReadLimits {
    // Give up when no byte at all arrives for this long (zero: wait forever).
    std::chrono::milliseconds idle{0};
    std::size_t maxBytes = kMaxResponseBytes;
};

// Reads until the peer closes the connection.
Result<std::string> ReadAll(int fd, ReadLimits limits);

}  // namespace util
