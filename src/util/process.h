// Running external programs without a shell: each argument is passed to the
// program as it is, so no text can turn into a shell command.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace util {

struct ExitInfo {
    bool exited = false;  // ended by exit() rather than a signal
    int code = 0;         // exit code, or the signal number
    bool success() const { return exited && code == 0; }
    // "exit status 1" or "signal: killed", for messages.
    std::string describe() const;
};

enum class Stdin { Inherit, Null };
enum class Stderr { Inherit, Discard };

// Runs argv[0] (looked up on the search path) with standard input and output
// inherited and waits for it. Fails only when the program cannot be started.
Result<ExitInfo> RunInherit(const std::vector<std::string>& argv,
                            Stdin in = Stdin::Inherit, Stderr err = Stderr::Inherit);

// Runs argv[0] and collects its standard output whole.
struct Captured {
    ExitInfo exit;
    std::string out;
};
Result<Captured> RunCapture(const std::vector<std::string>& argv,
                            Stdin in = Stdin::Null, Stderr err = Stderr::Discard);

// Runs argv[0] with `input` as its whole standard input and collects its
// standard output whole. A program that stops reading early is no error.
Result<Captured> RunFeed(const std::vector<std::string>& argv, std::string_view input,
                         Stderr err = Stderr::Discard);

// Starts argv[0] with the null device as input and output and does not wait;
// the child is reaped by a detached thread.
Status SpawnDetached(const std::vector<std::string>& argv);

// The full path of `name` on PATH, or empty when it is not there.
std::string LookPath(const std::string& name);

}  // namespace util
