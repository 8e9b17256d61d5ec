// The terminal as the browser sees it: bytes out, key events and lines in,
// its size, and lending it to another program. The real terminal implements
// it through the functions of cui.h; tests put a scripted one in its place.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cui/keys.h"
#include "util/result.h"

namespace cui {

struct Size {
    int rows = 0;
    int cols = 0;
};

class Terminal {
public:
    virtual ~Terminal() = default;

    // Writes bytes in one piece.
    virtual void Write(std::string_view bytes) = 0;
    // The next key. With `stop`, gives up (nothing) once it is set and
    // Interrupt has been called; a key arriving after that is kept.
    virtual std::optional<KeyEvent> ReadKey(const std::atomic<bool>* stop = nullptr) = 0;
    // Wakes a ReadKey whose stop flag was set.
    virtual void Interrupt() = 0;
    // Puts keys back, in order, ahead of every key not read yet.
    virtual void Unread(const std::vector<KeyEvent>& keys) = 0;
    // Writes the prompt and reads a line, typed after it on the same row;
    // keys typed before the prompt appeared belong to it. A secret line is
    // not echoed. Up and Down bring back the lines of `recall` (oldest
    // first), when given. A line closed with Esc, Ctrl-G or Ctrl-D is an
    // error of the kind Cancelled.
    virtual util::Result<std::string> ReadLine(std::string_view prompt, bool secret,
                                               const std::vector<std::string>* recall = nullptr) = 0;
    // Rows and columns; nothing when the answer could not be read (the last
    // size stays), an error when the terminal could not be asked at all.
    virtual util::Result<std::optional<Size>> Measure() = 0;
    // Waits until the size may have changed (the terminal said so, or the
    // program was resumed and cannot know).
    virtual void AwaitResize() = 0;
    // Lets `program` have the terminal and the keyboard until it returns,
    // on a clear screen; the terminal is reset and put back into browsing
    // mode afterwards.
    virtual util::Result<std::string> Lend(
        const std::function<util::Result<std::string>()>& program) = 0;
};

// The terminal of the process, through cui.
Terminal& RealTerminal();

}  // namespace cui
