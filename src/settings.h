// Loading the configuration file into the client and writing it back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
    // Read again from `options` whenever they are taken from the file.
    TypedSettings* typed = nullptr;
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

// What the configuration file holds, as this process understands it: the
// settings as they are in force after loading it, the bookmarks in order (a
// bookmark is its title and address) and the pins.
struct ConfigState {
    OptionMap options;
    std::vector<std::pair<std::string, std::string>> bookmarks;  // title, address
    std::map<std::string, std::string> pins;
    bool operator==(const ConfigState&) const = default;
};

// A save writes what changed in the records since this process last read or
// wrote the file. Other instances may share the file: under a lock beside
// it (".quillmarsh.ini.lock") the file is read as it is now, these changes
// (settings and pins added, changed or removed; bookmarks, by title and
// address, added or deleted) are applied to it, and the result replaces it
// through a temporary file and a rename, so it is always either the old or
// the new file. The records then hold the result, the other instances'
// changes included. A symbolic link is saved through: the file it leads to
// is replaced. A file that does not read or parse is moved aside first,
// never overwritten; the note then says where it went.
//
// A save is three steps, so that whoever guards the records holds them only
// while they are read and changed, never while another instance's save is
// waited for:
//   SnapshotConfig  under the records' guard: what they hold now;
//   WriteConfig     without it: the lock, the file as it is now, the write;
//   AdoptConfig     under the guard again: the records take the file as
//                   written, keeping whatever changed in them meanwhile.
// The writes of one process go one at a time, in the order of their
// snapshots; a lock that cannot be had lets no write go ahead, and the
// changes wait, in the records, for the next save.
struct ConfigSnapshot {
    std::string path;  // of the configuration file
    ConfigState state;
};
struct WrittenConfig {
    ConfigState mine;     // the snapshot's state
    ConfigState written;  // the file as written
    std::string note;     // where an unreadable file went, else empty
};
ConfigSnapshot SnapshotConfig(const ConfigRecords& records);
// Waits for the file's lock until `deadline`, and gives up when `giveUp` is
// set meanwhile; such a failure has the kind NotLocked and the text "cannot
// lock PATH: REASON".
util::Result<WrittenConfig> WriteConfig(const ConfigSnapshot& snapshot,
                                        std::chrono::steady_clock::time_point deadline,
                                        const std::atomic<bool>* giveUp = nullptr);
void AdoptConfig(const ConfigRecords& records, const WrittenConfig& written);
// How many changes the records hold that this process has not written: a
// setting or a pin set, changed or removed, a bookmark added or deleted.
std::size_t UnsavedConfigChanges(const ConfigRecords& records);

// The three steps at once, the records guarded throughout (start-up, and
// callers that have nothing else to do meanwhile). The text is the note.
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
