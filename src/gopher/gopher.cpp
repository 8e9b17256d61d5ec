#include "gopher/gopher.h"

namespace gopher {

util::Result<std::string> Retrieve(std::string_view, std::string_view, std::string_view) {
    return util::Err("Gopher is not available in this build yet");
}

util::Result<Document> Visit(std::string_view, std::string_view host, std::string_view port,
                             std::string_view resource) {
    auto r = Retrieve(host, port, resource);
    if (!r) return r.error();
    return Document{std::move(*r), {}};
}

Document parseMap(std::string_view text) { return Document{std::string(text), {}}; }

std::string buildLink(std::string_view, std::string_view, std::string_view, std::string_view) {
    return "";
}

std::pair<std::string, bool> isWebLink(std::string_view) { return {"", false}; }

}  // namespace gopher
