#include "http/open_browser_linux.h"

namespace http {

util::Result<std::string> OpenInBrowser(std::string_view) {
    return util::Err("No gui is available, check 'webmode' setting");
}

}  // namespace http
