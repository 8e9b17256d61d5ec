#include "tdiv/tdiv.h"

namespace tdiv {

std::vector<std::string> Render(std::string_view, int) {
    return {"Unable to render image.", "Please download using:", "", "   :w ."};
}

}  // namespace tdiv
