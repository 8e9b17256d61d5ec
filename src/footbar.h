// The status bar: the history position and the share of the page read.
#pragma once

#include <string>
#include <string_view>

struct Footbar {
    std::string PercentRead = "---";
    std::string PageType = "N/A";

    std::string Render(int termWidth, int position, std::string_view theme) const;
    void SetPercentRead(int p);
};
