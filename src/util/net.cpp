#include "util/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "util/chunks.h"
#include "util/load.h"
#include "util/text.h"

namespace util {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The platform's error texts, in the lower-case form they take inside a
// longer message ("connect: connection refused").
std::string errnoText(int err) {
    std::string text = ErrnoText(err);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
        !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    return text;
}

std::string durationText(milliseconds d) {
    long long n = d.count();
    if (n % 1000 == 0) {
        n /= 1000;
        return std::to_string(n) + (n == 1 ? " second" : " seconds");
    }
    return std::to_string(n) + (n == 1 ? " millisecond" : " milliseconds");
}

// "host:port", with brackets around an IPv6 host.
std::string joinHostPort(std::string_view host, std::string_view port) {
    std::string out;
    if (host.find(':') != std::string_view::npos) {
        out.append("[").append(host).append("]");
    } else {
        out.append(host);
    }
    return out.append(":").append(port);
}

std::string sockaddrText(const sockaddr* sa) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
        return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
    }
    if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
        std::string host = buf;
        if (in6->sin6_scope_id != 0) {
            char name[IF_NAMESIZE] = {};
            host += "%";
            host += if_indextoname(in6->sin6_scope_id, name) != nullptr
                        ? std::string(name)
                        : std::to_string(in6->sin6_scope_id);
        }
        return "[" + host + "]:" + std::to_string(ntohs(in6->sin6_port));
    }
    return "?";
}

// The two ends of a connected TCP socket, taken before the transfer: once
// the peer has reset the connection they can no longer be asked for.
class Ends {
public:
    explicit Ends(int fd) {
        socklen_t localLen = sizeof local_, remoteLen = sizeof remote_;
        known_ = getsockname(fd, reinterpret_cast<sockaddr*>(&local_), &localLen) == 0 &&
                 getpeername(fd, reinterpret_cast<sockaddr*>(&remote_), &remoteLen) == 0 &&
                 (local_.ss_family == AF_INET || local_.ss_family == AF_INET6);
    }

    // "read tcp 127.0.0.1:40000->127.0.0.1:70: read: connection reset by
    // peer"; only "read: ..." for anything but a TCP socket.
    Error error(const char* op, int err) const {
        std::string text = op;
        if (known_) {
            text += " tcp " + sockaddrText(reinterpret_cast<const sockaddr*>(&local_)) + "->" +
                    sockaddrText(reinterpret_cast<const sockaddr*>(&remote_)) + ": " + op;
        }
        return Err(text + ": " + errnoText(err));
    }

private:
    sockaddr_storage local_{};
    sockaddr_storage remote_{};
    bool known_ = false;
};

// Milliseconds to hand to poll() until `deadline`, rounded up so that a
// wait never ends just before its time; -1 without a deadline.
int pollWait(std::optional<Clock::time_point> deadline) {
    if (!deadline) return -1;
    auto left = *deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    auto ms = std::chrono::ceil<milliseconds>(left).count();
    return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

// Waits until `fd` is ready for `events` or `deadline` passes. Returns
// false on the time-out; readiness includes errors and hang-ups, which the
// following read or write reports.
bool waitFor(int fd, short events, std::optional<Clock::time_point> deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        int rc = poll(&p, 1, pollWait(deadline));
        if (rc > 0) return true;
        if (rc == 0) {
            if (!deadline || Clock::now() >= *deadline) return false;
            continue;
        }
        if (errno != EINTR) return true;  // let the read or write report it
    }
}

// waitFor in short slices while the thread runs a load, so that a request
// to stop is seen within a tenth of a second. False on the time-out or when
// the load was asked to stop.
bool waitStoppable(int fd, short events, std::optional<Clock::time_point> deadline) {
    if (CurrentLoad() == nullptr) return waitFor(fd, events, deadline);
    constexpr milliseconds kSlice{100};
    for (;;) {
        if (LoadCancelled()) return false;
        auto slice = Clock::now() + kSlice;
        bool last = deadline && *deadline <= slice;
        if (waitFor(fd, events, last ? deadline : std::optional<Clock::time_point>(slice)))
            return true;
        if (last) return false;
    }
}

bool waitReadable(int fd, std::optional<Clock::time_point> deadline) {
    return waitStoppable(fd, POLLIN, deadline);
}

Error cancelled() { return Err(kCancelledMessage, ErrorKind::Cancelled); }

std::atomic<std::uint64_t> dialAttempts{0};

struct AddrinfoFree {
    void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};
using AddrList = std::unique_ptr<addrinfo, AddrinfoFree>;

// A look-up running on a thread of its own, so that the caller can stop
// waiting for a resolver that does not answer. The thread owns a share of
// the state and frees the result if the caller has left.
struct Lookup {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    int rc = 0;
    int err = 0;
    addrinfo* result = nullptr;
    std::string host;
    std::string port;
    ~Lookup() {
        if (result != nullptr) freeaddrinfo(result);
    }
};

std::string gaiText(int rc, int err) {
    if (rc == EAI_SYSTEM) return errnoText(err);
    return gai_strerror(rc);
}

Result<AddrList> resolve(const std::string& host, const std::string& port,
                         std::optional<Clock::time_point> deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    const char* node = host.empty() ? nullptr : host.c_str();
    auto fail = [&](int rc, int err) -> Error {
        if (rc == EAI_SERVICE) return Err("dial tcp: lookup tcp/" + port + ": unknown port");
        return Err("dial tcp: lookup " + host + ": " + gaiText(rc, err));
    };

    // Addresses written as numbers need no resolver and so no thread.
    {
        addrinfo numeric = hints;
        numeric.ai_flags = AI_NUMERICHOST;
        addrinfo* res = nullptr;
        int rc = getaddrinfo(node, port.c_str(), &numeric, &res);
        if (rc == 0) return AddrList(res);
        if (node == nullptr) return fail(rc, errno);
        if (rc == EAI_SERVICE) return fail(rc, 0);
    }
    hints.ai_flags = 0;
    // Without a limit and outside a load nothing can end the wait early, so
    // the look-up needs no thread of its own.
    if (!deadline && CurrentLoad() == nullptr) {
        addrinfo* res = nullptr;
        int rc = getaddrinfo(node, port.c_str(), &hints, &res);
        if (rc != 0) return fail(rc, errno);
        return AddrList(res);
    }

    auto state = std::make_shared<Lookup>();
    state->host = host;
    state->port = port;
    try {
        std::thread([state, hints] {
            addrinfo* res = nullptr;
            int rc = getaddrinfo(state->host.c_str(), state->port.c_str(), &hints, &res);
            int err = errno;
            std::lock_guard lock(state->mutex);
            state->rc = rc;
            state->err = err;
            state->result = res;
            state->finished = true;
            state->done.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        return Err("dial tcp: lookup " + host + ": " + errnoText(e.code().value()));
    }
    std::unique_lock lock(state->mutex);
    // In slices, so that a load asked to stop stops waiting for a resolver
    // that does not answer; the thread finishes on its own.
    for (;;) {
        if (LoadCancelled()) return cancelled();
        auto slice = Clock::now() + milliseconds(100);
        bool last = deadline && *deadline <= slice;
        if (state->done.wait_until(lock, last ? *deadline : slice, [&] { return state->finished; }))
            break;
        if (last) return Err("dial tcp: lookup " + host + ": i/o timeout");
    }
    if (state->rc != 0) return fail(state->rc, state->err);
    AddrList list(state->result);
    state->result = nullptr;
    return list;
}

Result<Fd> connectOne(const addrinfo& ai, std::optional<Clock::time_point> deadline) {
    const std::string where = "dial tcp " + sockaddrText(ai.ai_addr);
    Fd fd(socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
    if (!fd) return Err(where + ": socket: " + errnoText(errno));
    if (connect(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
        // EINTR leaves a non-blocking connect going on, like EINPROGRESS.
        if (errno != EINPROGRESS && errno != EINTR) {
            return Err(where + ": connect: " + errnoText(errno));
        }
        if (!waitStoppable(fd.get(), POLLOUT, deadline)) {
            if (LoadCancelled()) return cancelled();
            return Err(where + ": i/o timeout");
        }
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err != 0) return Err(where + ": connect: " + errnoText(err));
    }
    int flags = fcntl(fd.get(), F_GETFL);
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return Err(where + ": fcntl: " + errnoText(errno));
    }
    return fd;
}

}  // namespace

std::string TooLargeMessage() { return TooLargeMessage(kMaxResponseBytes); }

std::string TooLargeMessage(std::size_t limit) {
    std::string amount;
    if (limit >= (std::size_t{1} << 20) && limit % (std::size_t{1} << 20) == 0) {
        amount = std::to_string(limit >> 20) + " MiB";
    } else if (limit >= 1024 && limit % 1024 == 0) {
        amount = std::to_string(limit >> 10) + " KiB";
    } else {
        amount = std::to_string(limit) + (limit == 1 ? " byte" : " bytes");
    }
    return "The response is too large: it passed " + amount;
}

std::string IdleTimeoutMessage(milliseconds idle) {
    return "The server sent nothing for " + durationText(idle) + "; giving up";
}

std::string WriteStallMessage(milliseconds idle) {
    return "The server read nothing for " + durationText(idle) + "; giving up";
}

Fd::~Fd() {
    if (fd_ >= 0) close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        fd_ = other.release();
    }
    return *this;
}

std::uint64_t DialAttempts() { return dialAttempts.load(); }

Result<Fd> DialTcp(std::string_view hostIn, std::string_view portIn, milliseconds timeout) {
    dialAttempts.fetch_add(1);
    std::string_view hostView = hostIn;
    if (hostView.size() >= 2 && hostView.front() == '[' && hostView.back() == ']') {
        hostView = hostView.substr(1, hostView.size() - 2);
    }
    const std::string host(hostView);
    const std::string port(portIn);
    // The resolver reads C strings: a NUL would cut the name short.
    if (host.find('\0') != std::string::npos) return Err("dial tcp: lookup " + Quote(host) + ": invalid name");
    if (port.find('\0') != std::string::npos) return Err("dial tcp: lookup tcp/" + Quote(port) + ": unknown port");
    if (port.empty()) {
        return Err("dial tcp: address " + joinHostPort(host, "") + ": missing port in address");
    }
    // The resolver would quietly wrap a number past 65535 into range.
    if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        const std::string digits = port.substr(std::min(port.find_first_not_of('0'), port.size()));
        if (digits.size() > 5 || (!digits.empty() && std::stoul(digits) > 65535)) {
            return Err("dial tcp: address " + port + ": invalid port");
        }
    }

    std::optional<Clock::time_point> deadline;
    if (timeout > milliseconds::zero()) deadline = Clock::now() + timeout;

    auto list = resolve(host, port, deadline);
    if (!list) return list.error();

    std::vector<const addrinfo*> addrs;
    for (const addrinfo* ai = list->get(); ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_socktype == SOCK_STREAM) addrs.push_back(ai);
    }
    if (addrs.empty()) {
        return Err("dial tcp: lookup " + host + ": no suitable address found");
    }

    // Each address gets an equal share of the time left, but never less
    // than two seconds (or what is left), so that one address that does not
    // answer leaves room for the next one.
    std::optional<Error> first;
    for (std::size_t i = 0; i < addrs.size(); ++i) {
        std::optional<Clock::time_point> attemptDeadline;
        if (deadline) {
            auto now = Clock::now();
            auto left = *deadline - now;
            if (left <= Clock::duration::zero()) {
                if (!first) first = Err("dial tcp " + sockaddrText(addrs[i]->ai_addr) + ": i/o timeout");
                break;
            }
            auto share = left / static_cast<long>(addrs.size() - i);
            auto floor = std::min<Clock::duration>(std::chrono::seconds(2), left);
            attemptDeadline = now + std::max<Clock::duration>(share, floor);
        }
        auto fd = connectOne(*addrs[i], attemptDeadline);
        if (fd) return fd;
        if (fd.error().kind == ErrorKind::Cancelled) return fd.error();
        if (!first) first = fd.error();
    }
    return *first;
}

namespace {

// WriteAll and ReadAll with the ends of the connection taken beforehand.
Status writeAll(int fd, std::string_view data, milliseconds idle, const Ends& ends) {
    std::optional<Clock::time_point> deadline;
    while (!data.empty()) {
        ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            deadline.reset();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (idle > milliseconds::zero() && !deadline) deadline = Clock::now() + idle;
            if (!waitFor(fd, POLLOUT, deadline)) return Err(WriteStallMessage(idle));
            continue;
        }
        return ends.error("write", n < 0 ? errno : EIO);
    }
    return {};
}

Result<std::string> readAll(int fd, ReadLimits limits, const Ends& ends) {
    // The answer arrives into blocks that are never copied as it grows, and
    // is joined once at the end.
    const std::size_t cap =
        limits.maxBytes == SIZE_MAX ? SIZE_MAX : limits.maxBytes + 1;  // one byte too many tells
    Chunks in;
    bool useRead = false;
    try {
        for (;;) {
            std::optional<Clock::time_point> deadline;
            if (limits.idle > milliseconds::zero()) deadline = Clock::now() + limits.idle;
            // A stop that keeps what arrived ends the answer where it is.
            if (LoadCancelled() && !in.empty() && KeepWhatArrived()) break;
            if (!waitReadable(fd, deadline)) {
                if (LoadCancelled()) {
                    if (!in.empty() && KeepWhatArrived()) break;
                    return Err(kCancelledMessage, ErrorKind::Cancelled);
                }
                if (!limits.keepPartial || in.empty()) return Err(IdleTimeoutMessage(limits.idle));
                if (LoadControl* load = CurrentLoad()) load->MarkStoppedShort();
                break;
            }

            // `cap` is never passed (one byte past the bound ends it).
            std::span<char> room = in.Room(cap - in.size());
            ssize_t n = useRead ? read(fd, room.data(), room.size())
                                : recv(fd, room.data(), room.size(), MSG_DONTWAIT);
            if (n < 0 && errno == ENOTSOCK && !useRead) {
                useRead = true;
                continue;
            }
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                return ends.error("read", errno);
            }
            if (n == 0) break;
            in.Commit(static_cast<std::size_t>(n));
            ReportReceived(std::string_view(room.data(), static_cast<std::size_t>(n)));
            if (in.size() > limits.maxBytes) return Err(TooLargeMessage(limits.maxBytes), ErrorKind::TooLarge);
        }
        return in.Take();
    } catch (const std::bad_alloc&) {
        return Err("There is not enough memory for the response");
    }
}

}  // namespace

Status WriteAll(int fd, std::string_view data, milliseconds idle) {
    return writeAll(fd, data, idle, Ends(fd));
}

Result<std::string> ReadAll(int fd, ReadLimits limits) { return readAll(fd, limits, Ends(fd)); }

Result<std::string> Exchange(std::string_view host, std::string_view port,
                             std::string_view request, const ExchangeLimits& limits) {
    auto fd = DialTcp(host, port, limits.connect);
    if (!fd) return fd.error();
    // The ends are taken once, while the connection is surely up: a server
    // that answers and resets at once would otherwise leave the read
    // error without them.
    const Ends ends(fd->get());
    if (auto sent = writeAll(fd->get(), request, limits.read.idle, ends); !sent) return sent.error();
    return readAll(fd->get(), limits.read, ends);
}

}  // namespace util
