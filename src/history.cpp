#include "history.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include "defaults.h"
#include "util/net.h"
#include "util/savefile.h"
#include "util/text.h"

namespace {

// The history page's own address, in any case: never written.
bool isHistoryAddress(std::string_view text) { return util::ToLower(text) == kHistoryAddress; }

// The line an address is written as, or nothing when it is not written.
// Only a line feed could split an entry, but an address with any control
// character in it came from nowhere a user goes, and is left out whole.
std::optional<std::string> lineFor(std::string_view address) {
    if (address.empty() || isHistoryAddress(address)) return std::nullopt;
    std::string line = util::ReplaceAll(address, "\t", "%09");
    if (util::HoldsControl(line)) return std::nullopt;
    return line;
}

std::string directoryOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

std::string sysError(std::string_view op, const std::string& path, int err) {
    return std::string(op) + " " + path + ": " + util::ErrnoText(err);
}

// The last `count` lines of the regular file at `path` (all of them when it
// has fewer), read backwards from its end in blocks that double in size, so
// that what they cost is their own length whatever lies before them.
// `missing` says that there is no file.
util::Result<std::string> readTail(const std::string& path, std::size_t count, bool& missing) {
    missing = false;
    // Opened without waiting: a FIFO put in its place never holds this up.
    util::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        const int err = errno;
        missing = err == ENOENT;
        return util::Err(sysError("open", path, err));
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return util::Err(sysError("stat", path, errno));
    if (!S_ISREG(st.st_mode)) return util::Err("Not a regular file: " + path);
    const auto size = static_cast<std::size_t>(st.st_size);
    std::string tail;  // the file's bytes from `from` on
    std::size_t from = size;
    std::size_t block = std::size_t{64} << 10;
    std::size_t feeds = 0;  // line feeds in the tail, one that ends the file aside
    while (from > 0 && feeds < count) {
        const std::size_t start = from > block ? from - block : 0;
        std::string piece(from - start, '\0');
        for (std::size_t got = 0; got < piece.size();) {
            const ssize_t n = pread(fd.get(), piece.data() + got, piece.size() - got,
                                    static_cast<off_t>(start + got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return util::Err(sysError("read", path, errno));
            if (n == 0) return util::Err("read " + path + ": the file was cut short while it was read");
            got += static_cast<std::size_t>(n);
        }
        std::size_t keep = 0;  // where the kept lines begin in the piece
        for (std::size_t end = piece.size(); end > 0;) {
            const void* nl = memrchr(piece.data(), '\n', end);
            if (nl == nullptr) break;
            const auto at = static_cast<std::size_t>(static_cast<const char*>(nl) - piece.data());
            end = at;
            if (start + at + 1 == size) continue;  // the end of the last line
            if (++feeds == count) {
                keep = at + 1;
                break;
            }
        }
        tail.insert(0, piece, keep, std::string::npos);
        from = start;
        block *= 2;
    }
    return tail;
}

// The newest `count` lines of the file that can be addresses or commands
// (none when there is no file).
util::Result<std::vector<std::string>> readLines(const std::string& path, std::size_t count = kHistoryKept) {
    bool missing = false;
    util::Result<std::string> text = readTail(path, count, missing);
    if (!text) {
        if (missing) return std::vector<std::string>{};
        return text.error();
    }
    std::vector<std::string> lines;
    for (std::string_view line : util::Split(*text, "\n")) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // edited elsewhere
        if (line.empty() || util::HoldsControl(line)) continue;
        lines.emplace_back(line);
    }
    return lines;
}

std::string joinLines(const std::vector<std::string>& lines, std::size_t from) {
    std::string text;
    for (std::size_t i = from; i < lines.size(); ++i) text.append(lines[i]).push_back('\n');
    return text;
}

// Lines an append could not write (no lock, no room), oldest first, and the
// file they are for: the next append to it writes them ahead of its own.
std::mutex unwrittenMu;
std::vector<std::string> unwritten;
std::string unwrittenFor;

void padRight(std::string& s, std::size_t n) {
    if (s.size() < n) s.append(n - s.size(), ' ');
}

}  // namespace

namespace {

// Whether `s` is UTF-8 throughout: a line recalled into the prompt is.
bool validUtf8(std::string_view s) {
    for (std::size_t pos = 0; pos < s.size();) {
        const std::size_t at = pos;
        // An invalid byte is read as U+FFFD of one byte; the real one has three.
        if (util::DecodeUtf8(s, pos) == util::kReplacement && pos - at != 3) return false;
    }
    return true;
}

}  // namespace

std::string HistoryPath() { return xdgStatePath() + "/quillmarsh/history"; }

std::string CommandsPath() { return xdgStatePath() + "/quillmarsh/commands"; }

util::Result<std::vector<std::string>> ReadCommands() {
    util::Result<std::vector<std::string>> lines = readLines(CommandsPath(), kCommandsKept);
    if (!lines) return lines;
    std::erase_if(*lines, [](const std::string& l) { return !validUtf8(l); });
    return lines;
}

util::Status AppendCommand(std::string_view line) {
    if (util::TrimSpace(line).empty() || !validUtf8(line)) return {};
    if (util::HoldsControl(line)) return {};
    const std::string path = CommandsPath();
    if (util::Status made = util::MakeDirs(directoryOf(path), 0700); !made) return made;
    util::SaveLock lock(path + ".lock", kHistoryPatience);
    if (lock.failure()) return util::Err(*lock.failure());
    // Read under the lock: another instance may have added its own since.
    util::Result<std::vector<std::string>> lines = readLines(path, kCommandsKept);
    if (!lines) return lines.error();  // a file that cannot be read is never replaced
    if (!lines->empty() && lines->back() == line) return {};
    lines->emplace_back(line);
    const std::size_t from = lines->size() > kCommandsKept ? lines->size() - kCommandsKept : 0;
    return util::WriteAtomically(util::FileToReplace(path), joinLines(*lines, from), 0600);
}

util::Status AppendHistory(std::string_view address) {
    std::optional<std::string> line = lineFor(address);
    if (!line) return {};
    const std::string path = HistoryPath();
    std::scoped_lock keep(unwrittenMu);
    if (unwrittenFor != path) unwritten.clear();
    unwrittenFor = path;
    unwritten.push_back(std::move(*line));
    if (unwritten.size() > kHistoryKept) unwritten.erase(unwritten.begin());
    if (util::Status made = util::MakeDirs(directoryOf(path), 0700); !made) return made;
    util::SaveLock lock(path + ".lock", kHistoryPatience);
    if (lock.failure()) return util::Err(*lock.failure());
    // Once a run, what a killed instance left behind goes.
    static const bool swept = [&] {
        util::RemoveStaleTemporaries(util::FileToReplace(path));
        return true;
    }();
    (void)swept;
    // Read under the lock: another instance may have appended since.
    util::Result<std::vector<std::string>> lines = readLines(path);
    if (!lines) return lines.error();  // a file that cannot be read is never replaced
    lines->insert(lines->end(), unwritten.begin(), unwritten.end());
    const std::size_t from = lines->size() > kHistoryKept ? lines->size() - kHistoryKept : 0;
    util::Status written = util::WriteAtomically(util::FileToReplace(path), joinLines(*lines, from), 0600);
    if (written) unwritten.clear();
    return written;
}

util::Result<std::vector<std::string>> ReadHistory() { return readLines(HistoryPath()); }

util::Status ClearHistory() {
    const std::string path = HistoryPath();
    {
        std::scoped_lock keep(unwrittenMu);
        unwritten.clear();  // forgotten as well
    }
    // No file, nothing to clear; and nothing is created for it (the lock
    // neither, nor its directory).
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
    util::SaveLock lock(path + ".lock", kHistoryPatience);
    if (lock.failure()) return util::Err(*lock.failure());
    return util::WriteAtomically(util::FileToReplace(path), "", 0600);
}

doc::Document HistoryDocument(const std::vector<std::string>& oldestFirst) {
    doc::Document d;
    d.addLine("History of visited addresses, most recent first");
    d.addLine("");
    if (oldestFirst.empty()) d.addLine("The history is empty");
    for (auto it = oldestFirst.rbegin(); it != oldestFirst.rend(); ++it) {
        d.links.push_back(*it);
        const auto n = static_cast<std::uint32_t>(d.links.size());
        // The numbers as a directory listing writes them: "[N]" in five
        // columns and a blank.
        std::string text = "[" + std::to_string(n) + "]";
        padRight(text, 5);
        text += ' ';
        const auto label = static_cast<std::uint32_t>(text.size());
        text += *it;
        d.addLine(text, n, label);
    }
    // The text ends in a line feed: its last line is empty.
    d.lines.push_back(doc::Line{d.text.size(), 0, 0, 0, doc::Kind::Text, 0});
    return d;
}
