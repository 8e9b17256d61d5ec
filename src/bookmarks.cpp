/*
 * Keeps bookmarks as two parallel vectors, where a title and its link share an index. Add and
 * Delete change both vectors together and refresh Length. List numbers the titles from 0, the same
 * index Delete takes, and Render draws a window of that list starting at Position. IniDump writes
 * the pairs out as a configuration section.
 */
#include "bookmarks.h"

#include <algorithm>

#include "pages.h"
#include "util/text.h"
#include "util/width.h"

Bookmarks MakeBookmarks() { return Bookmarks{}; }

util::Result<std::string> Bookmarks::Add(const std::vector<std::string>& values) {
    if (values.size() < 2)
        return util::Err("Received " + std::to_string(values.size()) + " arguments, expected 2+");
    std::vector<std::string> words(values.begin() + 1, values.end());
    Titles.push_back(util::Join(words, " "));
    Links.push_back(values[0]);
    Length = static_cast<int>(Titles.size());
    return std::string("Bookmark added successfully");
}

util::Result<std::string> Bookmarks::Delete(int index) {
    // The size check keeps both erases in range; a mismatch is reported as a missing bookmark.
    if (index >= 0 && index < static_cast<int>(Titles.size()) && Titles.size() == Links.size()) {
        Titles.erase(Titles.begin() + index);
        Links.erase(Links.begin() + index);
        Length = static_cast<int>(Titles.size());
        return std::string("Bookmark deleted successfully");
    }
    return util::Err("Bookmark " + std::to_string(index) + " does not exist");
}

std::vector<std::string> Bookmarks::List() const {
    std::vector<std::string> out;
    out.reserve(Titles.size());
    for (std::size_t i = 0; i < Titles.size(); ++i)
        out.push_back("[" + std::to_string(i) + "] " + Titles[i]);
    return out;
}

std::string Bookmarks::IniDump() const {
    if (Titles.empty()) return "";
    std::string out = "[BOOKMARKS]\n";
    for (std::size_t i = 0; i < Titles.size() && i < Links.size(); ++i)
        out += Titles[i] + "=" + Links[i] + "\n";
    return out;
}

std::vector<std::string> Bookmarks::Render(int termWidth, int termHeight,
                                           const std::map<std::string, std::string>& shapes) const {
    const char* prefix = IsFocused ? "a" : "";
    // Throws std::out_of_range if `shapes` lacks a name. The references returned point into
    // `shapes`.
    auto shape = [&](const char* key) -> const std::string& {
        return shapes.at(std::string(prefix) + key);
    };
    const std::string& walll = shape("walll");
    const std::string& wallr = shape("wallr");
    const std::string& ceiling = shape("ceiling");
    const std::string& floor = shape("floor");

    // At most 40 cells, and at least 2 so that the unsigned `inner` cannot wrap: 100 gives 40 and
    // 38, 1 gives 2 and 0.
    const int width = std::max(std::min(40, termWidth), 2);
    const auto inner = static_cast<std::size_t>(width - 2);
    std::string top = shape("tl");
    std::string bottom = shape("bl");
    for (std::size_t i = 0; i < inner; ++i) {
        top += ceiling;
        bottom += floor;
    }
    top += shape("tr");
    bottom += shape("br");

    std::vector<std::string> entries = List();
    std::vector<std::string> rows;
    rows.push_back(std::move(top));
    for (int i = 0; i < PanelRows(termHeight); ++i) {
        long index = static_cast<long>(Position) + i;
        std::string_view entry;
        // Rows past the last entry stay empty and are padded, so the frame keeps its height. The
        // view borrows from `entries`, which outlives the loop.
        if (index >= 0 && index < static_cast<long>(entries.size())) entry = entries[index];
        // Titles come from the configuration file and from pages; the panel
        // shows them inert.
        rows.push_back(walll + util::PadRight(util::Inert(entry), inner) + wallr);
    }
    rows.push_back(std::move(bottom));
    return rows;
}

void Bookmarks::ToggleOpen() {
    IsOpen = !IsOpen;
    // Opening takes the focus and closing gives it up, so a closed panel is not left focused.
    IsFocused = IsOpen;
}

void Bookmarks::ToggleFocused() {
    if (IsOpen) IsFocused = !IsFocused;
}
