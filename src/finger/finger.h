// Finger: one query line out, the whole answer back as text.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/net.h"
#include "util/result.h"

namespace finger {

// Three seconds to connect; after that the server may take as long as it
// keeps sending, up to 15 seconds without a byte and the size bound; what
// arrived before a silence is kept.
inline constexpr util::ExchangeLimits kLimits{
    std::chrono::seconds(3), util::ReadLimits{util::kIdleLimit, util::kMaxResponseBytes, true}};

// Sends `resource` (the user, or nothing for the list of users) and a
// carriage return and line feed; returns everything until the server closes.
util::Result<std::string> Finger(std::string_view host, std::string_view port,
                                 std::string_view resource);
util::Result<std::string> Finger(std::string_view host, std::string_view port,
                                 std::string_view resource, const util::ExchangeLimits& limits);

}  // namespace finger
