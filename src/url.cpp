#include "url.h"

#include "defaults.h"

util::Result<Url> MakeUrl(std::string_view text) {
    return MakeUrl(text, Setting("defaultscheme"));
}

util::Result<Url> MakeUrl(std::string_view, std::string_view) {
    return util::Err("Invalid url, unable to parse");
}

util::Result<Url> parseFinger(std::string_view) {
    return util::Err("Invalid finger address");
}
