// A tab: one page on screen with everything that belongs to it. Its history
// of 20 pages (each keeping its own reading position, find state and
// sideways shift), the loads it has in flight, the newest request for a
// page, which decides whether an outcome still belongs here, and a question
// waiting to be asked. Also the load request and the step, what is left
// after a unit of work.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cui/keys.h"
#include "outcome.h"
#include "pages.h"
#include "url.h"
#include "util/result.h"

struct LoadJob;

// The page that lists the tabs; its links, "about:tabs/N", show tab N.
inline constexpr std::string_view kTabsAddress = "about:tabs";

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
    // Loads a page of the history that was kept only by its address (a
    // restored session): it is shown in its place, at this byte of its
    // display text.
    std::optional<std::uint64_t> restoreTop;
    // Chosen afresh for every request when it is dialled: the address as
    // dialled, the identity it went with (empty: none), why one that covers
    // it was not sent, and whether it repeats a request the user answered
    // the identity question for.
    std::string dialled;
    std::string identity;
    std::string identityWarning;
    bool identityAnswered = false;
};

struct client;

// What is left to do after a unit of work done under the client lock: a
// load, a question on the message row, a single key, or lending the
// terminal. The waiting happens without the lock; what comes of it is
// applied under the lock and may lead to a further step.
struct Step {
    enum class Kind { Done, Load, Background, Line, Key, Lend };
    Kind kind = Kind::Done;

    // Load, Background: what to load.
    LoadRequest request;

    // Line: the question before the prompt, the prompt, and whether the
    // answer is a secret (not echoed).
    std::string question;
    std::string prompt;
    bool secret = false;
    // The earlier lines Up and Down bring back: the command line's (kept
    // in a file) or find's (kept for the run); other prompts keep none.
    enum class Recall { None, Commands, Find };
    Recall recall = Recall::None;
    std::function<Step(client&, util::Result<std::string>)> onLine;
    // Key: what the next key does.
    std::function<Step(client&, cui::KeyEvent)> onKey;

    // Lend: the program and where it goes.
    outcome::Lend lend;

    static Step Load(LoadRequest r) {
        Step s;
        s.kind = Kind::Load;
        s.request = std::move(r);
        return s;
    }
    static Step Visit(std::string address) {
        LoadRequest r;
        r.address = std::move(address);
        return Load(std::move(r));
    }
    static Step InBackground(std::string address) {
        Step s = Visit(std::move(address));
        s.kind = Kind::Background;
        return s;
    }
};

// The first screen of a page still arriving, shown in its tab until the
// page is whole: the request it belongs to, its load, and how many bytes of
// the document it shows.
struct FirstScreen {
    Page page;
    std::uint64_t request = 0;
    std::shared_ptr<LoadJob> job;
    std::uint64_t bytes = 0;
};

struct Tab {
    int id = 0;
    Pages PageState;
    // The first screen of the page arriving, while it arrives.
    std::optional<FirstScreen> preview;
    // The newest request for a page in this tab: an outcome of an older
    // one was overtaken and is dropped. Saves never take this place.
    std::uint64_t request = 0;
    // The loads in flight.
    std::vector<std::shared_ptr<LoadJob>> loads;
    // A question this tab's load asked while another tab was on screen,
    // asked once the tab is shown.
    std::optional<Step> question;
    // The address its newest page load asked for (what a tab still empty
    // shows, and tries again), and why the load failed when the tab has no
    // page yet: said again when the tab is shown.
    std::string address;
    std::string failure;
};

// A closed tab kept to be reopened, and the place it had.
struct KeptTab {
    Tab tab;
    std::size_t place = 0;
};
