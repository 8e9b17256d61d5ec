// The user's bookmarks: a numbered list of titled addresses and the side
// panel that shows them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "util/result.h"

struct Bookmarks {
    bool IsOpen = false;
    bool IsFocused = false;
    int Position = 0;
    int Length = 0;
    std::vector<std::string> Titles;
    std::vector<std::string> Links;

    // values: the address, then the words of the title.
    util::Result<std::string> Add(const std::vector<std::string>& values);
    util::Result<std::string> Delete(int index);
    std::vector<std::string> List() const;
    std::string IniDump() const;
    // The panel's rows, framed with `shapes` (the frame characters by
    // name: "tl", "walll", ...; "a" before each for the focused frame).
    std::vector<std::string> Render(int termWidth, int termHeight,
                                    const std::map<std::string, std::string>& shapes) const;
    void ToggleOpen();
    void ToggleFocused();
};

Bookmarks MakeBookmarks();
