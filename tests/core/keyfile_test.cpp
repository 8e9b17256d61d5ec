// The user's key file: the names of keys, the lines it holds and what is
// said of the lines that do not read.
#include "keyfile.h"

#include <gtest/gtest.h>

namespace {

using cui::Key;
using cui::KeyEvent;

// Each row gives the whole list of events a name stands for, in order. Enter and C-m give both CR
// and LF, and Backspace and C-h both 0x7F and 0x08, so binding one name covers either code.
// Control names follow the character codes: C-i is 9, the same event as Tab, and C-a and C-A are
// both 1. An empty list means the name is not known, as for F0 and F13 on either side of F1 to
// F12.
TEST(KeyFile, EveryKeyName) {
    struct Case {
        const char* name;
        std::vector<KeyEvent> keys;
    } const cases[] = {
        {"x", {KeyEvent::Char(U'x')}},
        {"\xc3\xa9", {KeyEvent::Char(U'\u00e9')}},
        {"#", {KeyEvent::Char(U'#')}},
        {"Up", {KeyEvent::Named(Key::Up)}},
        {"Down", {KeyEvent::Named(Key::Down)}},
        {"left", {KeyEvent::Named(Key::Left)}},
        {"Right", {KeyEvent::Named(Key::Right)}},
        {"PgUp", {KeyEvent::Named(Key::PageUp)}},
        {"PgDn", {KeyEvent::Named(Key::PageDown)}},
        {"Home", {KeyEvent::Named(Key::Home)}},
        {"End", {KeyEvent::Named(Key::End)}},
        {"Tab", {KeyEvent::Char(U'\t')}},
        {"C-i", {KeyEvent::Char(U'\t')}},
        {"S-Tab", {KeyEvent::Named(Key::BackTab)}},
        {"Enter", {KeyEvent::Char(U'\r'), KeyEvent::Char(U'\n')}},
        {"C-m", {KeyEvent::Char(U'\r'), KeyEvent::Char(U'\n')}},
        {"Esc", {KeyEvent::Named(Key::Esc)}},
        {"C-[", {KeyEvent::Named(Key::Esc)}},
        {"Space", {KeyEvent::Char(U' ')}},
        {"Backspace", {KeyEvent::Char(0x7F), KeyEvent::Char(0x08)}},
        {"C-h", {KeyEvent::Char(0x7F), KeyEvent::Char(0x08)}},
        {"Delete", {KeyEvent::Named(Key::Delete)}},
        {"F1", {KeyEvent::Function(1)}},
        {"F12", {KeyEvent::Function(12)}},
        {"C-a", {KeyEvent::Char(1)}},
        {"C-A", {KeyEvent::Char(1)}},
        {"M-1", {KeyEvent::Alt(U'1')}},
        {"M-x", {KeyEvent::Alt(U'x')}},
        {"F13", {}},
        {"F0", {}},
        {"Fx", {}},
        {"C-1", {}},
        {"Hyper-x", {}},
        {"xy", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KeysNamed(c.name), c.keys);
    }
}

TEST(KeyFile, LinesBindUnbindAndSayTheFirstThatDoesNotRead) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> said;
    } const cases[] = {
        {"comments and blank lines", "# my keys\n\n   # indented\n", std::nullopt},
        {"an unknown key", "bind j top\nbind Hyper-j top\n", "keys line 2: unknown key \"Hyper-j\""},
        {"an unknown action", "bind x explode\n", "keys line 1: unknown action \"explode\""},
        {"the terminal's keys", "bind C-c quit\nunbind C-z\nbind C-\\ top\n",
         "keys line 1: C-c cannot be bound (and 2 more)"},
        {"a line of another shape", "bind x\nbind x top now\nmap x top\n",
         "keys line 1: expected bind KEY ACTION or unbind KEY (and 2 more)"},
        {"a line with a carriage return reads", "bind x top\r\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh map for each case, so that no binding made by one row reaches the next.
        KeyMap keys = DefaultKeyMap();
        EXPECT_EQ(ApplyKeyLines(c.text, keys), c.said);
    }

    // The lines that read apply, the others are skipped.
    KeyMap keys = DefaultKeyMap();
    EXPECT_EQ(ApplyKeyLines("unbind q\nbind 5 top\nbind M-1 bookmarks\nbind Q nothing\nbind x\tbottom\n", keys),
              "keys line 4: unknown action \"nothing\"");
    // Unbinding takes the entry out of the map; it does not leave one with an empty action.
    EXPECT_EQ(keys.count(KeyEvent::Char(U'q')), 0u);
    // The refused line leaves the earlier binding of Q as it was, and unbinding q did not touch it
    // either.
    EXPECT_EQ(keys.at(KeyEvent::Char(U'Q')), "quit");
    EXPECT_EQ(keys.at(KeyEvent::Char(U'5')), "top");  // a digit no longer opens the command line
    EXPECT_EQ(keys.at(KeyEvent::Char(U'4')), "command-digit");
    EXPECT_EQ(keys.at(KeyEvent::Alt(U'1')), "bookmarks");
    EXPECT_EQ(keys.at(KeyEvent::Char(U'x')), "bottom");
}

// Every action of the table can be bound by its name.
TEST(KeyFile, EveryActionCanBeBound) {
    for (const Action& a : Actions()) {
        SCOPED_TRACE(std::string(a.name));
        // The map starts empty, so the F5 entry can only come from the line applied here.
        KeyMap keys;
        EXPECT_EQ(ApplyKeyLines("bind F5 " + std::string(a.name), keys), std::nullopt);
        EXPECT_EQ(keys.at(KeyEvent::Function(5)), a.name);
    }
}

}  // namespace

#include <filesystem>
#include <fstream>

#include "support/env.h"

namespace {

// One map goes through three states of the path in turn: absent, a directory, a regular file.
// Comparing it with the defaults after the second shows that neither of the first two changed it.
TEST(KeyFile, TheFileInItsPlace) {
    testsupport::TempDir tmp;
    testsupport::ScopedEnv env("XDG_CONFIG_HOME", tmp.path().c_str());
    const std::string path = tmp.path().string() + "/quillmarsh/keys";
    EXPECT_EQ(KeysPath(), path);
    KeyMap keys = DefaultKeyMap();
    EXPECT_EQ(LoadKeyFile(keys), std::nullopt);  // no file: nothing to say
    // This also makes the parent directory, which the stream opened later needs and would not
    // create.
    std::filesystem::create_directories(path);
    EXPECT_EQ(LoadKeyFile(keys), "Not a regular file: " + path);
    EXPECT_TRUE(std::filesystem::is_directory(path));  // ignored, never moved
    EXPECT_EQ(keys, DefaultKeyMap());
    std::filesystem::remove(path);
    std::ofstream(path) << "bind y top\n";
    EXPECT_EQ(LoadKeyFile(keys), std::nullopt);
    EXPECT_EQ(keys.at(KeyEvent::Char(U'y')), "top");
}

}  // namespace
