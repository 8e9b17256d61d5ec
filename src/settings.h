// Loading the configuration file into the client and writing it back.
#pragma once

#include <string>
#include <string_view>
#include <optional>

#include "util/result.h"

// Creates the configuration directory and loads the file into the client;
// ends the program with status 3 or 4 when neither can be done.
void loadConfig();

// Writes the whole file from the client's state, replacing it through a
// temporary file and a rename so it is always either the old or the new
// file. On success the text is a note for the user (empty, or where an
// unreadable earlier file was moved before it was replaced).
util::Result<std::string> saveConfig();

// The parser's error when the file could not be read at start (the file is
// then left alone until the first save moves it aside), else empty.
const std::string& configLoadError();

// Why `text` cannot be stored as a bookmark title or a value of the
// configuration file, or nothing when it can. Everything the program writes
// must read back.
std::optional<std::string> unstorableTitle(std::string_view text);
std::optional<std::string> unstorableValue(std::string_view text);

// The path of the configuration file.
std::string configFilePath();
