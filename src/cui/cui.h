// The only layer between the browser and the terminal: modes, escape
// sequences, keys and lines, the size, and the orderly exit.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cui/keys.h"
#include "cui/terminal.h"
#include "util/result.h"

namespace cui {

// The frame characters of the bookmarks panel, built once.
const std::map<std::string, std::string>& Shapes();

// Browsing mode: character mode, automatic margins off, alternate screen.
void InitTerm();
// Back to what the shell had: its terminal modes exactly, automatic
// margins, the normal screen, the cursor shown.
void CleanupTerm();
// Restores the terminal, prints the message, pops the window title and ends
// the process. Safe to call from any thread; later output is suppressed.
[[noreturn]] void Exit(int code, std::string_view message);

// What the program does on its way out. `leave` runs first on every thread
// that calls Exit: it lets go of what the thread holds that `finish` may
// need. `finish` runs once, on the thread that ends the process, before the
// terminal is restored; it bounds its own time. It may change the status,
// and a text it leaves in `late` goes to standard error once the terminal
// is restored.
struct ExitHooks {
    std::function<void()> leave;
    std::function<void(int& code, std::string& late)> finish;
};
void SetExitHooks(ExitHooks hooks);

// After another program had the terminal: the terminal's full reset and
// the modes the shell had, ready for InitTerm.
void ResetTerm();

// Keys arrive one by one without echo; the cursor is hidden.
void SetCharMode();
// The terminal collects and echoes a line until Enter.
void SetLineMode();

// The next key, handed to exactly one waiting caller. The most recent
// waiter is served first, so a prompt raised while the key loop is also
// waiting receives the next key. Every key of every read is kept, in order,
// until somebody takes it. Key::Ended once input has ended.
KeyEvent Getch();
// The same, but gives up (nothing) once `stop` is set and WakeKeyWaiters
// has been called. Keys stay for the next wait.
std::optional<KeyEvent> GetchUnless(const std::atomic<bool>& stop);
void WakeKeyWaiters();
// Puts keys back, in order, ahead of every key not taken yet.
void Unread(const std::vector<KeyEvent>& keys);
// Prints the prompt and reads a line after it, edited by this program (see
// LineEditor) and kept within the row; keys typed ahead belong to it. The
// keys that have arrived (a paste) are all edited in before the row is
// drawn again, once. Up and Down bring back the lines of `recall`. A line
// closed without an answer (Esc, Ctrl-G, Ctrl-D on an empty line) is an
// error of the kind Cancelled.
util::Result<std::string> GetLine(std::string_view prompt, const std::vector<std::string>* recall = nullptr);
// The same without echo, for passwords and other secrets.
util::Result<std::string> GetSecretLine(std::string_view prompt);
// While held, standard input is left alone for another program.
void HoldInput(bool hold);
// Standard input has ended (the terminal went away).
bool InputEnded();

// Rows and columns of the terminal; an error when it cannot be asked.
util::Result<Size> MeasureTerm();
// The terminal said its size changed (or may have: the program was resumed).
void Resized();
// Waits for the next Resized, or returns at once if one came since the
// last wait.
void AwaitResize();

void Clear(std::string_view direction);
void MoveCursorTo(int row, int col);
void moveCursorToward(std::string_view direction, int amount);

// Writes bytes to the terminal in one piece, unbuffered. Writes of different
// threads never interleave.
void Write(std::string_view bytes);

// For tests: where Write goes (standard output by default).
void SetOutputFd(int fd);

// Job control: leave browsing mode and stop the process; on resumption
// re-enter it. Output of other threads waits while the process is
// suspended.
void Suspend();
void Resume();

}  // namespace cui
