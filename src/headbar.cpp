#include "headbar.h"

#include <algorithm>

#include "util/text.h"
#include "util/width.h"

std::string Headbar::Render(int width, Theme theme) const {
    const long titleChars = static_cast<long>(util::Width(title));
    const long m = width - (titleChars + 2);
    // The address comes from outside (a menu can link anywhere): inert.
    std::string address = util::PadRight(util::Inert(url), static_cast<std::size_t>(std::max(m, 0L)));
    if (m < 0) {
        // Too narrow for title and address: show as much of the title as
        // fits, so that nothing is written beyond the terminal's width.
        std::string cut = util::PadRight(title, static_cast<std::size_t>(std::max(width, 0)));
        return theme == Theme::Inverse ? "\033[7m" + cut + "\033[0m" : cut + "\033[0m";
    }
    if (theme == Theme::Inverse) return "\033[7m" + title + "▟\033[27m " + address + "\033[0m";
    return title + "▟\033[7m " + address + "\033[0m";
}
