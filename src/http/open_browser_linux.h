#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace http {

// Hands the address to the desktop's opener; the message for the user.
util::Result<std::string> OpenInBrowser(std::string_view url);

}  // namespace http
