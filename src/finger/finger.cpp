#include "finger/finger.h"

namespace finger {

util::Result<std::string> Finger(std::string_view, std::string_view, std::string_view) {
    return util::Err("Finger is not available in this build yet");
}

}  // namespace finger
