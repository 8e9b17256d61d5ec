// The first screen of a document while it arrives: fed the response's
// pieces on the load's thread, it lays out what has arrived until that
// fills the screen (rows that are complete, or the whole of a document
// that ended), then hands the page on once and takes no more.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "doc/doc.h"
#include "page.h"
#include "url.h"

// How the document is laid out, as the client would lay out its page.
struct PreviewLayout {
    int width = 0;  // the layout's width
    int rows = 0;   // the rows of the page area
    bool styled = false;
    bool color = false;
};

class Preview {
public:
    // The page shown, and how many bytes of the document made it.
    using Publish = std::function<void(Page, std::uint64_t)>;

    Preview(Url location, doc::DocKind kind, PreviewLayout layout, Publish publish);
    // The document's text is in `charset` (converted as the page will be);
    // a text/gemini document's links resolve against `base`.
    void Convert(std::string charset) { charset_ = std::move(charset); }
    void Base(std::string base) { base_ = std::move(base); }

    // The next bytes of the document.
    void Feed(std::string_view piece);

    // No more than this is held: a first screen that takes more (a flood
    // of control sequences) waits for the whole page.
    static constexpr std::size_t kMaxHeld = 1 << 20;

private:
    void attempt();

    Url location_;
    doc::DocKind kind_;
    PreviewLayout layout_;
    Publish publish_;
    std::string charset_;
    std::string base_;
    std::string held_;
    std::size_t tried_ = 0;      // held_'s size at the last try
    std::size_t lineFeeds_ = 0;  // in held_
    std::size_t nextLines_ = 0;  // the line feeds that make the next try
    bool done_ = false;
};

// The first screen of a Gemini response: its header tells whether the body
// is a text to be shown and how (text/gemini or plain, and its charset);
// the body then goes to a Preview.
class GeminiPreview {
public:
    GeminiPreview(Url location, PreviewLayout layout, Preview::Publish publish);
    // The next bytes of the response, its header first.
    void Feed(std::string_view piece);

private:
    Url location_;
    PreviewLayout layout_;
    Preview::Publish publish_;
    std::string head_;
    bool inBody_ = false;
    std::optional<Preview> body_;
};

// Hands what the thread's load receives (if it runs on one) to `watcher`
// while it lives.
class Watching {
public:
    explicit Watching(std::function<void(std::string_view)> watcher);
    ~Watching();
    Watching(const Watching&) = delete;
    Watching& operator=(const Watching&) = delete;
};
