// A tab: one page on screen with everything that belongs to it. Its history
// of 20 pages (each keeping its own reading position, find state and
// sideways shift), the loads it has in flight, and the newest request for a
// page, which decides whether an outcome still belongs here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pages.h"
#include "url.h"

struct LoadJob;

// What a load and its outcome need, carried whole from the step that asked
// for it to the outcome's application.
struct LoadRequest {
    // Fresh when the load starts (0 before); the tab that asked (0: the tab
    // on screen when it starts).
    std::uint64_t id = 0;
    int tab = 0;
    // The address as typed (with "%09" for a tab), or already parsed.
    std::string address;
    std::optional<Url> url;
    // The page replaces the current one (a reload).
    bool reload = false;
    // Followed from a remote page (a link, a menu item, a redirect), which
    // may not open local files; and the redirects followed so far.
    bool fromRemote = false;
    int redirects = 0;
    // The address carries the answer to a sensitive question (Gemini's
    // status 11), so it is never written to the history file; nor is
    // anything a redirect from it leads to.
    bool secretAnswer = false;
    // Fetch to save under this name rather than to show.
    std::optional<std::string> saveAs;
};

struct Tab {
    int id = 0;
    Pages PageState;
    // The newest request for a page in this tab: an outcome of an older
    // one was overtaken and is dropped. Saves never take this place.
    std::uint64_t request = 0;
    // The loads in flight.
    std::vector<std::shared_ptr<LoadJob>> loads;
};
