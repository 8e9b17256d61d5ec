// What the keys and the commands do: one table of named actions, and the
// map from keys to action names. A command that is also a key ("reload" and
// R, "quit" and q) runs the same action.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "cui/keys.h"

struct client;
struct Step;

struct Action {
    std::string_view name;
    std::string_view description;
    // Runs under the client lock; `key` is the key that asked for it (a
    // command passes a key of its own: nothing an action needs).
    Step (*run)(client& c, const cui::KeyEvent& key);
};

// Every action, in the order the help shows them.
std::span<const Action> Actions();
// The action of that name, or null.
const Action* FindAction(std::string_view name);

// Keys ordered by kind, then character, so that they can key a map.
struct KeyOrder {
    bool operator()(const cui::KeyEvent& a, const cui::KeyEvent& b) const {
        if (a.key != b.key) return a.key < b.key;
        return a.ch < b.ch;
    }
};
using KeyMap = std::map<cui::KeyEvent, std::string, KeyOrder>;

// The keys as the program binds them before anything changes them.
const KeyMap& DefaultKeyMap();
