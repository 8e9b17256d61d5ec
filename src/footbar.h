// The status bar: the history position and the share of the page read.
#pragma once

#include <string>
#include <string_view>

#include "defaults.h"

struct Footbar {
    std::string PercentRead = "---";
    std::string PageType = "N/A";

    std::string Render(int termWidth, int position, Theme theme) const;
    void SetPercentRead(int p);
};
