#include "util/net.h"

#include <unistd.h>

namespace util {

std::string TooLargeMessage() { return "The response is too large: it passed 256 MiB"; }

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

Result<Fd> DialTcp(std::string_view, std::string_view, std::chrono::milliseconds) {
    return Err("not implemented");
}
Status WriteAll(int, std::string_view) { return Err("not implemented"); }
Result<std::string> ReadAll(int, ReadLimits) { return Err("not implemented"); }

}  // namespace util
