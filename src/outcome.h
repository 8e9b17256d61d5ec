// What a visit ends in. A scheme's handler fetches without touching the
// browser's state and returns one of these; the client applies it in one
// place, under its lock.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "actions.h"
#include "defaults.h"
#include "gemini/gemini.h"
#include "identity/identity.h"
#include "doc/doc.h"
#include "preview.h"
#include "url.h"

namespace outcome {

// Show this document, read from `location`: the browser lays it out by its
// kind and makes it the current page of the history. Local text shows the
// escape character as "\033". A note, if any, goes to the message line once
// the page is up.
struct Show {
    Url location;
    doc::Document document;
    doc::DocKind kind = doc::DocKind::PlainText;
    bool localText = false;
    std::string note{};
};
// Ask the user `question`; the answer goes to `address` (after a tab for a
// Gopher search, after "?" for Gemini). A secret answer is not echoed.
struct Ask {
    std::string question;
    std::string address;
    bool secret = false;
};
// Offer to follow a redirect to `target` (resolved against the address
// that was asked for); a target that cannot be an address is not followed.
struct Redirect {
    std::string target;
    bool valid = true;
};
// Write `data` into the save directory under a free name made from `name`.
struct Save {
    std::string data;
    std::string name;
};
// Hand the terminal to the telnet program for host and port.
struct Lend {
    std::string program;
    std::string host;
    std::string port;
};
// Say this on the message line.
struct Say {
    std::string text;
    bool isError = false;
    // What failed, where the browser acts on it (a server that wants a
    // client certificate).
    util::ErrorKind kind = util::ErrorKind::Plain;
};

}  // namespace outcome

struct Outcome {
    std::variant<outcome::Say, outcome::Show, outcome::Ask, outcome::Redirect, outcome::Save,
                 outcome::Lend>
        what;
    // The pin store may have changed: the configuration file is written.
    bool saveConfiguration = false;
};

inline Outcome Said(std::string text, bool isError) {
    return Outcome{outcome::Say{std::move(text), isError}, false};
}

// What a handler is given besides the address: the settings as they were
// when the load started, the pin store, the client certificate, the page
// width, and a way to put a
// plain message on the message line while it works.
struct LoadContext {
    OptionMap settings;
    TypedSettings typed;
    gemini::TofuDigest* certs = nullptr;
    // The client certificate as it was when the load started, or null.
    std::shared_ptr<const gemini::ClientCertificate> clientCert;
    // The identities, for the page that lists them.
    identity::Store* identities = nullptr;
    int width = 0;  // the terminal's width less one
    // What the built-in pages show of the browser: the keys in use and the
    // bookmarks, in list order.
    KeyMap keys;
    std::vector<std::pair<std::string, std::string>> bookmarks;
    // A built-in page only the client can make (about:tabs), made when the
    // load starts.
    doc::Document aboutText;
    std::function<void(const std::string&)> announce = [](const std::string&) {};
    // How the client lays pages out, and where the first screen of a text
    // goes while the rest of it arrives (nowhere when empty).
    PreviewLayout layout;
    Preview::Publish preview;

    const std::string& setting(const std::string& key) const {
        static const std::string none;
        auto it = settings.find(key);
        return it == settings.end() ? none : it->second;
    }
};
