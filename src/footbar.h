// The status bar: the history position and the share of the page read.
#pragma once

#include <string>
#include <string_view>

#include "defaults.h"

struct Footbar {
    std::string PercentRead = "---";
    std::string PageType = "N/A";
    // The identity the page on screen was fetched with, or empty.
    std::string Identity;

    std::string Render(int termWidth, int position, Theme theme) const;
    void SetPercentRead(int p);
};
