// Telnet: hands the terminal to an external telnet program and takes it back.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace telnet {

// Runs `program` (no shell) with host and port; restores browsing mode after.
// Returns the closing message, or "Telnet error response: %s".
util::Result<std::string> StartSession(std::string_view program, std::string_view host,
                                       std::string_view port);

}  // namespace telnet
