// The built-in pages of the guide and the start: about:home, about:help
// and its pages, about:bookmarks. The guide's pages are docs/*.gmi, built
// into the program; three of them are made from the program's own tables
// when they are shown (the keys with the key map in use, the commands, the
// settings), so they say what this very program does.
#pragma once

#include <string>
#include <string_view>

#include "actions.h"
#include "outcome.h"
#include "url.h"

Outcome handleHome(const Url& u, const LoadContext& ctx);
// "about:help" is the contents; "about:help/NAME" a page.
Outcome handleHelp(const Url& u, const LoadContext& ctx);
Outcome handleBookmarks(const Url& u, const LoadContext& ctx);

// The name of a key as the keys file writes it: "j", "Space", "Tab", "C-g",
// "M-1", "PgDn".
std::string KeyName(const cui::KeyEvent& key);

// The text/gemini of the generated pages.
std::string KeysPage(const KeyMap& keys);
std::string CommandsPage();
std::string SettingsPage(const OptionMap& current);
