// Files that several instances of the program rewrite whole: a lock of
// their own beside them, and a replacement through a temporary file and a
// rename, so that the file is always either the old or the new one.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "util/net.h"
#include "util/result.h"

namespace util {

// Temporary files of a save are named after the file with this between the
// name and mkstemp's six characters.
inline constexpr const char* kTempInfix = ".tmp-";

// mkdir -p: every directory it creates gets `mode`.
Status MakeDirs(const std::string& dir, mode_t mode);

// An exclusive lock for one save, on a file of its own beside the file
// saved (which a save replaces, so it cannot carry the lock). Another
// instance holds it only while it saves; one stopped in the middle of a
// save holds this one up until the deadline at most. A save never goes
// ahead without the lock: failure() then says why, as "cannot lock PATH:
// REASON". The lock must be a regular file of its own: a directory, a
// symbolic link (which could lead anywhere) or anything else that is no
// regular file is refused.
class SaveLock {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kPatience{5000};

    // Waits until `deadline` at most, and gives up at once when `giveUp`
    // is set meanwhile.
    SaveLock(const std::string& path, Clock::time_point deadline,
             const std::atomic<bool>* giveUp = nullptr);
    explicit SaveLock(const std::string& path, std::chrono::milliseconds patience = kPatience)
        : SaveLock(path, Clock::now() + patience) {}
    // Closing the descriptor releases the lock, also when the process dies.
    const std::optional<std::string>& failure() const { return failure_; }

private:
    Fd fd_;
    std::optional<std::string> failure_;
};

// Replaces `path` with `text`: written to a temporary file in the same
// directory, synced, renamed over the file, and the directory synced. A new
// file gets `newMode`; an existing one keeps its permission bits.
Status WriteAtomically(const std::string& path, const std::string& text, mode_t newMode = 0644);

// The file a save replaces: `path` itself or, when that is a symbolic link
// (a dotfile kept elsewhere), the file at the end of the links, so that the
// link stays. A link to something that is no regular file (a device, a
// FIFO) is itself what is replaced.
std::string FileToReplace(const std::string& path);

// A save cut short (the program killed mid-write) leaves its temporary file
// behind; it never replaced the real file, so it is only clutter. One that
// is still young may belong to another instance saving right now and stays.
void RemoveStaleTemporaries(const std::string& path);

}  // namespace util
