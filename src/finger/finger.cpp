#include "finger/finger.h"

namespace finger {

util::Result<std::string> Finger(std::string_view host, std::string_view port,
                                 std::string_view resource) {
    return Finger(host, port, resource, kLimits);
}

util::Result<std::string> Finger(std::string_view host, std::string_view port,
                                 std::string_view resource, const util::ExchangeLimits& limits) {
    // Host and port go to the dialer apart rather than joined as
    // "host:port", so an IPv6 literal needs no brackets.
    std::string query;
    query.reserve(resource.size() + 2);
    query.append(resource).append("\r\n");
    return util::Exchange(host, port, query, limits);
}

}  // namespace finger
