#include "http/open_browser_linux.h"

#include <cstdlib>
#include <exception>

#include "util/process.h"
#include "util/text.h"

namespace http {

namespace {

bool envSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

bool guiAvailable() {
    return envSet("DISPLAY") || envSet("WAYLAND_DISPLAY") || !util::LookPath("Xorg").empty();
}

}  // namespace

util::Result<std::string> OpenInBrowser(std::string_view url) {
    if (!guiAvailable()) return util::Err("No gui is available, check 'webmode' setting");
    // The opener takes the address as its one argument; one it would read as
    // an option is refused.
    if (url.empty() || url.front() == '-')
        return util::Err("refusing address " + util::Quote(url) + " that looks like an option");
    try {
        util::Status started = util::SpawnDetached({"xdg-open", std::string(url)});
        if (!started) return started.error();
        return std::string("Opened in system default web browser");
    } catch (const std::exception& e) {
        return util::Err(e.what());
    }
}

}  // namespace http
