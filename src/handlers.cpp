#include "handlers.h"

#include <new>

#include "finger/finger.h"
#include "gopher/gopher.h"
#include "history.h"
#include "http/http_render.h"
#include "http/open_browser_linux.h"
#include "local/local.h"
#include "telnet/telnet.h"
#include "util/text.h"
#include "util/uri.h"

namespace {

// Used by lastPiece alone; lastSegment leaves the piece as it was cut.
constexpr std::string_view kTrimName = " \t\r\n\a\f\v";

Outcome show(const Url& u, doc::Document d, doc::DocKind kind, bool localText = false) {
    return Outcome{outcome::Show{u, std::move(d), kind, localText}, false};
}

Outcome failed(const util::Error& e) { return Outcome{outcome::Say{e.text, true, e.kind}, false}; }

// The last piece of a resource cut at every "/" (empty for a resource that
// is empty or ends in "/").
std::string lastSegment(std::string_view resource) {
    // back() needs at least one piece, so this relies on Split returning one even for an empty
    // resource.
    std::vector<std::string_view> parts = util::Split(resource, "/");
    return std::string(parts.back());
}

// Moves the fetched bytes into the outcome. A failed fetch becomes a message, so no file is asked
// for under that name.
Outcome saved(util::Result<std::string> data, const std::string& name) {
    if (!data) return failed(data.error());
    return Outcome{outcome::Save{std::move(*data), name}, false};
}

// Whether a success of major type `major` is shown rather than saved.
bool geminiShows(std::string_view major, const LoadContext& ctx) {
    return major == "text" || (major == "image" && ctx.typed.showImages);
}

}  // namespace

// "docs/readme.txt " gives "readme.txt", while "docs/" gives an empty string, so a caller needs a
// fallback name as handleGopher has.
std::string lastPiece(std::string_view resource) {
    std::vector<std::string_view> parts = util::Split(resource, "/");
    return std::string(util::Trim(parts.back(), kTrimName));
}

Outcome handleGopher(const Url& u, const LoadContext& ctx) {
    const bool image = u.Mime == "I" || u.Mime == "g";
    if (u.DownloadOnly || (!ctx.typed.showImages && image)) {
        std::string name = lastPiece(u.Resource);
        if (name.empty()) name = "gopherfile";
        ctx.announce("Saving " + name + " ...");
        return saved(gopher::Retrieve(u.Host, u.Port, u.Resource), name);
    }
    if (u.Mime == "7") return Outcome{outcome::Ask{"?", u.Full, false}, false};
    const doc::DocKind kind = image             ? doc::DocKind::Image
                              : u.Mime == "1" ? doc::DocKind::Menu
                                              : doc::DocKind::PlainText;
    // A text or a menu shows its first screen as soon as it has arrived.
    Preview first(u, kind, ctx.layout, image ? Preview::Publish() : ctx.preview);
    util::Result<gopher::Document> doc = [&] {
        Watching watching([&](std::string_view piece) { first.Feed(piece); });
        return gopher::Visit(u.Mime, u.Host, u.Port, u.Resource);
    }();
    if (!doc) return failed(doc.error());
    return show(u, std::move(*doc), kind);
}

Outcome handleGemini(const Url& u, const LoadContext& ctx) {
    // A document to be saved says so as soon as its header tells, while
    // its body is still arriving.
    auto announceSave = [&](const gemini::Response& r) {
        if (r.Status != 2) return;
        std::optional<std::string_view> major = gemini::majorType(r.Meta);
        if (major && !geminiShows(*major, ctx)) {
            ctx.announce("The file is non-text: writing to disk...");
            ctx.announce("Saving " + lastSegment(u.Resource) + " ...");
        }
    };
    // A text shows its first screen as soon as it has arrived: the header
    // tells whether it is one, and how it is laid out.
    GeminiPreview first(u, ctx.layout, ctx.preview);
    util::Result<gemini::Capsule> cap = [&] {
        Watching watching([&](std::string_view piece) { first.Feed(piece); });
        return gemini::Visit(u.Host, u.Port, u.Resource, *ctx.certs, ctx.clientCert.get(), announceSave);
    }();
    if (!cap) return failed(cap.error());
    // The request named the host by its A-labels; the page's links resolve
    // against the name as it was typed, so that they show it too.
    const std::string asSent = "gemini://" + u.Host + ":";
    if (u.DisplayHost != u.Host && util::StartsWith(cap->Doc.base, asSent))
        cap->Doc.base.replace(0, asSent.size(), "gemini://" + u.DisplayHost + ":");
    return geminiOutcome(u, std::move(*cap), ctx);
}

Outcome geminiOutcome(const Url& u, gemini::Capsule cap, const LoadContext& ctx) {
    // Every good response saves the configuration, so that a pin made
    // during the visit reaches the file.
    Outcome o;
    // Set ahead of the switch, so it holds for each branch, the invalid status included. A visit
    // that failed never gets here.
    o.saveConfiguration = true;
    switch (cap.Status) {
        case 1:
            o.what = outcome::Ask{cap.Content, u.Full, cap.Sensitive};
            return o;
        case 2: {
            if (geminiShows(cap.MimeMaj, ctx)) {
                // Only text and shown images reach this choice, so the last case is text of
                // another subtype: text/html is shown as plain text, markup and all.
                const doc::DocKind kind = cap.MimeMaj == "image"   ? doc::DocKind::Image
                                          : cap.MimeMin == "gemini" ? doc::DocKind::Gemtext
                                                                    : doc::DocKind::PlainText;
                o.what = outcome::Show{u, std::move(cap.Doc), kind, false, std::move(cap.Note)};
                return o;
            }
            o.what = outcome::Save{std::move(cap.Doc.text), lastSegment(u.Resource)};
            return o;
        }
        case 3: {
            // A relative target is relative to the address that was asked
            // for, as any reference is.
            std::optional<std::string> target = gemini::handleRelativeUrl(cap.Content, u.Full);
            // The flag tells whether the target could be resolved; if not, the server's own text
            // is passed on with false.
            o.what = target ? outcome::Redirect{*target, true} : outcome::Redirect{cap.Content, false};
            return o;
        }
        default:
            o.what = outcome::Say{"Invalid response status from server", true};
            return o;
    }
}

Outcome handleFinger(const Url& u, const LoadContext& ctx) {
    Preview first(u, doc::DocKind::PlainText, ctx.layout, ctx.preview);
    util::Result<std::string> answer = [&] {
        Watching watching([&](std::string_view piece) { first.Feed(piece); });
        return finger::Finger(u.Host, u.Port, u.Resource);
    }();
    if (!answer) return failed(answer.error());
    doc::Document d;
    d.text = std::move(*answer);
    return show(u, std::move(d), doc::DocKind::PlainText);
}

Outcome handleTelnet(const Url& u, const LoadContext& ctx) {
    // A refused host or port never gets as far as the terminal.
    if (auto argv = telnet::SessionArgv(ctx.setting("telnetcommand"), u.Host, u.Port); !argv)
        return failed(argv.error());
    // The argv built above served only as a check; the outcome carries the setting, host and port
    // themselves.
    return Outcome{outcome::Lend{ctx.setting("telnetcommand"), u.Host, u.Port}, false};
}

Outcome handleLocal(const Url& u, const LoadContext&) {
    util::Result<local::Listing> opened = local::Open(u.Resource);
    if (!opened) return failed(opened.error());
    std::string_view lastElement = u.Full;
    if (auto slash = lastElement.rfind('/'); slash != std::string_view::npos)
        lastElement.remove_prefix(slash + 1);
    auto dot = lastElement.rfind('.');
    std::string ext = dot == std::string_view::npos ? "" : util::ToLower(lastElement.substr(dot));
    const bool image = ext == ".jpg" || ext == ".jpeg" || ext == ".gif" || ext == ".png";
    // A gemtext file is laid out as one from a server, its links relative
    // to the file's own address.
    if ((ext == ".gmi" || ext == ".gemini") && opened->links.empty())
        return show(u, gemini::parseGemini(opened->text, u.Full), doc::DocKind::Gemtext, true);
    // A directory's listing has links (its parent at least); a file none.
    const doc::DocKind kind = image                   ? doc::DocKind::Image
                              : opened->links.empty() ? doc::DocKind::PlainText
                                                      : doc::DocKind::Directory;
    return show(u, std::move(*opened), kind, true);
}

Outcome handleHistory(const Url& u, const LoadContext&) {
    util::Result<std::vector<std::string>> visited = ReadHistory();
    if (!visited) return failed(visited.error());
    // A history file that does not exist reads as an empty list, so the page still appears and
    // says that it is empty.
    return show(u, HistoryDocument(*visited), doc::DocKind::Directory);
}

Outcome handleTabs(const Url& u, const LoadContext& ctx) {
    return show(u, ctx.aboutText, doc::DocKind::Directory);
}

Outcome handleWeb(const Url& u, const LoadContext& ctx) {
    const std::string mode = util::ToLower(ctx.setting("webmode"));
    if (mode == "gui") {
        ctx.announce("Attempting to open in gui web browser");
        auto opened = http::OpenInBrowser(u.Full);
        if (!opened) return failed(opened.error());
        return Said(*opened, false);
    }
    if (mode == "lynx" || mode == "w3m" || mode == "elinks") {
        // A fragment is the reader's; the server never sees it.
        const std::string address(util::WithoutFragment(u.Full));
        // This costs a request of its own, without a body. It also answers false when that request
        // fails, so an unreachable address goes on to saveWeb, whose fetch then reports the error.
        if (http::IsTextFile(address)) {
            util::Result<http::Page> page = http::Visit(mode, address, ctx.width);
            if (!page) return Said(mode + " error: " + page.errorText(), true);
            return show(u, std::move(*page), doc::DocKind::Web);
        }
        ctx.announce("The file is non-text: writing to disk...");
        std::string name;
        std::size_t slash = address.rfind('/');
        if (slash == std::string::npos || slash == 0 || slash == address.size() - 1)
            name = "quillmarsh.download";
        else
            name = address.substr(slash + 1);
        return saveWeb(u, name, ctx);
    }
    return Said("Current 'webmode' setting does not allow http/https", false);
}

// Saves the response as it came, so a menu is written in its raw form, not as display lines.
Outcome saveGopher(const Url& u, const std::string& name, const LoadContext& ctx) {
    ctx.announce("Saving " + name + " ...");
    return saved(gopher::Retrieve(u.Host, u.Port, u.Resource), name);
}

Outcome saveGemini(const Url& u, const std::string& name, const LoadContext& ctx) {
    ctx.announce("Saving " + name + " ...");
    return saved(gemini::Fetch(u.Host, u.Port, u.Resource, *ctx.certs, ctx.clientCert.get()), name);
}

Outcome saveWeb(const Url& u, const std::string& name, const LoadContext& ctx) {
    ctx.announce("Saving " + name + " ...");
    // A fragment is the reader's; the server never sees it.
    return saved(http::Fetch(util::WithoutFragment(u.Full)), name);
}
