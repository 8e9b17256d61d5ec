// The user guide, built into the program: the text/gemini pages of docs/,
// each under the name of its file without ".gmi" ("keys" for keys.gmi).
#pragma once

#include <span>
#include <string_view>

struct GuidePage {
    std::string_view name;
    std::string_view text;
};

// Every page, by name in byte order.
std::span<const GuidePage> GuidePages();
