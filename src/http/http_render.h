// Web addresses: rendering through an external text browser, telling text
// from non-text, and fetching bytes for saving.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace http {

struct Page {
    std::string Content;
    std::vector<std::string> Links;
};

util::Result<Page> Visit(std::string_view webmode, std::string_view url, int width);
bool IsTextFile(std::string_view url);
Page parseLinks(std::string_view c);
util::Result<std::string> Fetch(std::string_view url);

}  // namespace http
