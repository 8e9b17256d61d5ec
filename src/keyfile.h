// The user's own keys: a file of "bind KEY ACTION" and "unbind KEY" lines
// that changes the key map of the page and the bookmarks panel (never the
// keys of a line being typed). Blank lines and lines whose first character
// that is not a blank is "#" say nothing.
//
// KEY is one character or a name: Up, Down, Left, Right, PgUp, PgDn, Home,
// End, Tab, S-Tab, Enter, Esc, Space, Backspace, Delete, F1 to F12, C-x
// for Ctrl and x, M-x for Alt (or Meta) and x. C-i, C-m, C-h and C-[ are
// Tab, Enter, Backspace and Esc. Names are read in any case; a character
// on its own is itself. ACTION is the name of an action of the table.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions.h"

// $XDG_CONFIG_HOME/quillmarsh/keys, else ~/.config/quillmarsh/keys.
std::string KeysPath();

// The key events a name stands for (Enter is both carriage return and line
// feed, Backspace both DEL and Ctrl-H); none when it names no key.
std::vector<cui::KeyEvent> KeysNamed(std::string_view name);

// Applies the lines of `text` to `keys`. A line that does not read is
// skipped and the rest apply; the first of them is said as "keys line %d:
// %s", with " (and %d more)" when there are others. Nothing when every
// line read.
std::optional<std::string> ApplyKeyLines(std::string_view text, KeyMap& keys);

// Reads the file at KeysPath() into `keys`, if there is one; what is to be
// said of it, if anything. A keys file that is no regular file is ignored
// and said as "Not a regular file: %s".
std::optional<std::string> LoadKeyFile(KeyMap& keys);
