// The only layer between the browser and the terminal: modes, escape
// sequences, keys and lines, and the orderly exit.
#pragma once

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace cui {

// The frame characters of the bookmarks panel, built once.
const std::map<std::string, std::string>& Shapes();

void InitTerm();
void CleanupTerm();
// Restores the terminal, prints the message, pops the window title and ends
// the process. Safe to call from any thread; later output is suppressed.
[[noreturn]] void Exit(int code, std::string_view message);

void SetCharMode();
void SetLineMode();
void Tput(std::string_view capability);

// The next key pressed, handed to exactly one waiting caller. The most
// recent waiter is served first, so a prompt raised while the key loop is
// also waiting receives the next key. "@" after a read failure.
char32_t Getch();
// The same, but gives up (nothing) once `stop` is set and WakeKeyWaiters
// has been called. A key that arrives after that is kept for the next wait.
std::optional<char32_t> GetchUnless(const std::atomic<bool>& stop);
void WakeKeyWaiters();
// Prints the prompt and reads a line in line mode.
util::Result<std::string> GetLine(std::string_view prompt);
// The same without echo, for passwords and other secrets.
util::Result<std::string> GetSecretLine(std::string_view prompt);
// While held, standard input is left alone for another program.
void HoldInput(bool hold);
// Standard input has ended (the terminal went away).
bool InputEnded();

void Clear(std::string_view direction);
void MoveCursorTo(int row, int col);
void moveCursorToward(std::string_view direction, int amount);

// Writes bytes to the terminal in one piece, unbuffered. Writes of different
// threads never interleave.
void Write(std::string_view bytes);

// For tests: where Write goes (standard output by default).
void SetOutputFd(int fd);

// Job control: leave browsing mode and stop the process; on resumption
// re-enter the mode the terminal was in. Output of other threads waits while
// the process is suspended.
void Suspend();
void Resume();

}  // namespace cui
