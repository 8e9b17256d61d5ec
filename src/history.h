// The addresses visited, kept across runs in a file of their own: one
// address a line, oldest first, the newest kHistoryKept of them. Several
// instances may append at once; each append takes the file's lock, reads
// the newest lines as they are now, adds its line and replaces the file, so
// nothing is lost. The file is read from its end, only as far back as the
// lines kept: a file grown long elsewhere costs no more than a short one.
//
// The file is $XDG_STATE_HOME/quillmarsh/history, or
// ~/.local/state/quillmarsh/history when XDG_STATE_HOME is unset or empty.
// The page "about:history" shows it, most recent first, as numbered links.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "doc/doc.h"
#include "url.h"
#include "util/result.h"

inline constexpr std::size_t kHistoryKept = 1000;
inline constexpr std::string_view kHistoryAddress = "about:history";

// How long an append waits for another instance's append. The visit that
// appends holds the client lock meanwhile, so this is kept short; an
// append that gives up loses only its own line.
inline constexpr std::chrono::milliseconds kHistoryPatience{2000};

std::string HistoryPath();

// Adds `address` as the newest line, creating the directory (0700) and the
// file (0600) when missing and dropping the oldest lines beyond
// kHistoryKept. A tab is written as "%09", as every shown address has it;
// an address holding any other control character (C0, DEL or C1), or the
// history page's own, is not written at all (and that is no failure). A
// line that cannot be written (the lock not had, the file unreadable) is
// kept, and the next append writes it ahead of its own.
util::Status AppendHistory(std::string_view address);

// The addresses among the newest kHistoryKept lines of the file, oldest
// first; none when there is no file. Empty lines and lines that cannot be
// addresses are skipped.
util::Result<std::vector<std::string>> ReadHistory();

// Empties the file (if there is one).
util::Status ClearHistory();

// The lines typed on the command line, kept across runs the same way: one
// command a line, oldest first, the newest kCommandsKept of them, in
// $XDG_STATE_HOME/quillmarsh/commands (or ~/.local/state/quillmarsh/commands),
// file 0600, replaced whole under "commands.lock" beside it.
inline constexpr std::size_t kCommandsKept = 200;
std::string CommandsPath();
// Adds a command as the newest line; a blank one, one holding a control
// character (a tab among them), or one that is not UTF-8 is not kept (and
// that is no failure), nor one that repeats the newest line.
util::Status AppendCommand(std::string_view line);
// The commands kept, oldest first; none when there is no file.
util::Result<std::vector<std::string>> ReadCommands();

// The history page's document for the addresses oldest first: a heading,
// an empty line, then "[N]   address" for each, the most recent as link 1.
doc::Document HistoryDocument(const std::vector<std::string>& oldestFirst);
