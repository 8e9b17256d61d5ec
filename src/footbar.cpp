/*
 * Builds the status bar as one right-aligned line with its terminal codes, showing the percentage
 * last stored by SetPercentRead.
 */
#include "footbar.h"

#include <algorithm>
#include <cstdio>

#include "util/text.h"
#include "util/width.h"

std::string Footbar::Render(int termWidth, int position, Theme theme) const {
    char number[16];
    std::snprintf(number, sizeof number, "%02d", position + 1);
    std::string read = PercentRead;
    // Four cells hold "100%", so "5%" is padded to match and the fields before it stay put.
    if (util::Width(read) < 4) read = util::PadLeft(read, 4);
    // "ID:NAME" where the page went with an identity, the name cut to 12 cells.
    const std::string middle =
        Identity.empty() ? std::string("- - -")
                         : "ID:" + Identity.substr(0, util::CutToWidth(Identity, 12).bytes);
    std::string text = std::string("HST: (") + number + ") " + middle + " " + read + " Read ";
    // One cell is kept for the space appended last; without the clamp, width 0 would wrap to a
    // huge size.
    const auto n = static_cast<std::size_t>(std::max(termWidth - 1, 0));
    std::string body = util::PadLeft(text, n);
    if (theme == Theme::Inverse) return "\033[7m" + body + " \033[0m";
    return "\033[0m" + body + " ";
}

void Footbar::SetPercentRead(int p) {
    p = std::clamp(p, 0, 100);
    PercentRead = std::to_string(p) + "%";
}
