#include "telnet/telnet.h"

namespace telnet {

util::Result<std::string> StartSession(std::string_view, std::string_view, std::string_view) {
    return util::Err("Telnet error response: not available in this build yet");
}

}  // namespace telnet
