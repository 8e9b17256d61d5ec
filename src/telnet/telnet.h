// Telnet: hands the terminal to an external telnet program and takes it back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace telnet {

// The program and its arguments for a session: `program` as one name or path
// ("telnet" when empty), then the host and the port as the only two
// arguments. A host or port the program could read as one of its options
// (leading "-"), or an empty host, is refused with
// "Telnet error response: %s".
util::Result<std::vector<std::string>> SessionArgv(std::string_view program,
                                                   std::string_view host,
                                                   std::string_view port);

// Runs `program` (no shell) with host and port on the terminal and waits for
// it; the caller lends it the terminal (cui::Terminal::Lend). Returns the
// closing message, or "Telnet error response: %s".
util::Result<std::string> StartSession(std::string_view program, std::string_view host,
                                       std::string_view port);

}  // namespace telnet
