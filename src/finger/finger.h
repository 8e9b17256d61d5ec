// Finger: one query line out, the whole answer back as text.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace finger {

util::Result<std::string> Finger(std::string_view host, std::string_view port,
                                 std::string_view resource);

}  // namespace finger
