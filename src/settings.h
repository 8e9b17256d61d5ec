// Loading the configuration file into the client and writing it back.
#pragma once

#include <string>
#include <optional>
#include <string_view>

#include "bookmarks.h"
#include "config/parser.h"
#include "defaults.h"
#include "gemini/gemini.h"
#include "util/result.h"

// The configuration file as last parsed at start-up.
extern config::Config settings;

// What the configuration file holds: the settings, the bookmarks and the
// certificate pins. The caller owns them and serialises access to them.
struct ConfigRecords {
    OptionMap& options;
    Bookmarks& bookmarks;
    gemini::TofuDigest& certs;
};

// Why the configuration could not be set up at all, and the status the
// program ends with for it.
struct LoadFailure {
    int status;  // 3: no configuration directory, 4: no file could be written
    std::string message;
};

// Creates the configuration directory and loads the file into the records
// (a file that does not exist yet is written from them). Only a regular
// file is read (symbolic links followed), and at most util::kMaxResponseBytes
// of it.
[[nodiscard]] std::optional<LoadFailure> loadConfig(const ConfigRecords& records);

// Saves what changed in the records since this process last read or wrote
// the file. Other instances may share the file: under a lock beside it
// (".quillmarsh.ini.lock") the file is read as it is now, these changes
// (settings and pins added, changed or removed; bookmarks, by title and
// address, added or deleted) are applied to it, and the result replaces it
// through a temporary file and a rename, so it is always either the old or
// the new file. The records then hold the result, the other instances'
// changes included. A symbolic link is saved through: the file it leads to
// is replaced. A file that does not read or parse is moved aside first,
// never overwritten; the text is then a note for the user saying where it
// went (else empty).
util::Result<std::string> saveConfig(const ConfigRecords& records);

// Why the file could not be read at start (it is then left alone until the
// first save moves it aside): the parser's error, "Not a regular file: %s",
// or the platform's; else empty.
const std::string& configLoadError();

// Why `text` cannot be stored as a bookmark title or a value of the
// configuration file, or nothing when it can. Everything the program writes
// must read back.
std::optional<std::string> unstorableTitle(std::string_view text);
std::optional<std::string> unstorableValue(std::string_view text);

// The path of the configuration file.
std::string configFilePath();
