#include "http/http_render.h"

namespace http {

util::Result<Page> Visit(std::string_view, std::string_view, int) {
    return util::Err("web pages are not available in this build yet");
}
bool IsTextFile(std::string_view) { return true; }
Page parseLinks(std::string_view c) { return Page{std::string(c), {}}; }
util::Result<std::string> Fetch(std::string_view) {
    return util::Err("web downloads are not available in this build yet");
}

}  // namespace http
