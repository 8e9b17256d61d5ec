// The title bar: the program's title and the current address.
#pragma once

#include <string>
#include <string_view>

#include "defaults.h"

struct Headbar {
    std::string title;
    std::string url;

    std::string Render(int width, Theme theme) const;
};
