#include "settings.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "config/parser.h"
#include "local/local.h"
#include "util/net.h"
#include "util/text.h"

config::Config settings;

namespace {

// Temporary files of a save are named after the file with this between
// the name and mkstemp's six characters.
constexpr const char* kTempInfix = ".tmp-";

std::string loadError;

std::string errnoMessage(std::string_view op, std::string_view path, int err) {
    return std::string(op) + " " + std::string(path) + ": " + util::ErrnoText(err);
}

// mkdir -p with 0755 for every directory it creates.
util::Status makeDirs(const std::string& dir) {
    if (dir.empty()) return util::Err("mkdir : " + util::ErrnoText(ENOENT));
    std::string path;
    for (std::string_view part : util::Split(dir, "/")) {
        path += std::string(part);
        if (!path.empty()) {
            if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
                return util::Err(errnoMessage("mkdir", path, errno));
        }
        path += '/';
    }
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return util::Err(errnoMessage("mkdir", dir, errno));
    if (!S_ISDIR(st.st_mode)) return util::Err(errnoMessage("mkdir", dir, ENOTDIR));
    return {};
}

bool validUtf8(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t start = pos;
        char32_t c = util::DecodeUtf8(s, pos);
        if (c == util::kReplacement && pos - start == 1) return false;
    }
    return true;
}

// What the file holds, as this instance understands it: the settings as
// they would be in force after loading it, the bookmarks in order (a
// bookmark is its title and address) and the pins.
using Bookmark = std::pair<std::string, std::string>;  // title, address

struct Stored {
    OptionMap options;
    std::vector<Bookmark> bookmarks;
    std::map<std::string, std::string> pins;
    bool operator==(const Stored&) const = default;
};

// The settings table before the file was applied, for files read later.
OptionMap defaultsAtLoad;
// The file as this instance last read or wrote it. Its changes since are
// what its records hold beyond this.
Stored lastSeen;

Stored storedOf(const ConfigRecords& c) {
    Stored s{c.options, {}, c.certs.Pins()};
    for (std::size_t i = 0; i < c.bookmarks.Titles.size() && i < c.bookmarks.Links.size(); ++i)
        s.bookmarks.emplace_back(c.bookmarks.Titles[i], c.bookmarks.Links[i]);
    return s;
}

// A parsed file as loading it would leave the records: unknown keys,
// "configlocation" and invalid values ignored, the four keys lower-cased,
// hosts of pins lower-cased.
Stored storedOf(const config::Config& file, const OptionMap& defaults) {
    Stored s{defaults, {}, {}};
    for (const config::KeyValue& kv : file.Settings) {
        std::string key = util::ToLower(kv.Key);
        if (key == "configlocation" || s.options.count(key) == 0) continue;
        if (validateOpt(key, kv.Value)) s.options[key] = lowerCaseOpt(key, kv.Value);
    }
    for (std::size_t i = 0; i < file.Bookmarks.Titles.size(); ++i)
        s.bookmarks.emplace_back(file.Bookmarks.Titles[i], file.Bookmarks.Links[i]);
    for (const config::KeyValue& kv : file.Certs) s.pins[util::ToLower(kv.Key)] = kv.Value;
    return s;
}

// Applies to `base` (the file as another instance may have left it) what
// changed from `seen` to `mine`: settings and pins added, changed or
// removed, bookmarks added or deleted.
Stored merged(const Stored& seen, const Stored& mine, Stored base) {
    if (base == seen) return mine;  // nobody else wrote: exactly this instance's state
    auto applyMap = [](const auto& from, const auto& to, auto& into) {
        for (const auto& [key, value] : to) {
            auto it = from.find(key);
            if (it == from.end() || it->second != value) into[key] = value;
        }
        for (const auto& entry : from)
            if (to.count(entry.first) == 0) into.erase(entry.first);
    };
    applyMap(seen.options, mine.options, base.options);
    applyMap(seen.pins, mine.pins, base.pins);

    std::map<Bookmark, int> added;  // negative: deleted
    for (const Bookmark& b : mine.bookmarks) ++added[b];
    for (const Bookmark& b : seen.bookmarks) --added[b];
    for (auto& [b, n] : added) {
        for (; n < 0; ++n) {
            auto it = std::find(base.bookmarks.begin(), base.bookmarks.end(), b);
            if (it != base.bookmarks.end()) base.bookmarks.erase(it);
        }
    }
    for (const Bookmark& b : mine.bookmarks) {
        if (int& n = added[b]; n > 0) {
            base.bookmarks.push_back(b);
            --n;
        }
    }
    return base;
}

// Makes `to` the records' state. `from` is what they held when it was
// computed: a pin that a visit added since then stays.
void adopt(const ConfigRecords& c, const Stored& from, const Stored& to) {
    for (const auto& [key, value] : to.options) c.options[key] = value;
    c.bookmarks.Titles.clear();
    c.bookmarks.Links.clear();
    for (const auto& [title, address] : to.bookmarks) {
        c.bookmarks.Titles.push_back(title);
        c.bookmarks.Links.push_back(address);
    }
    c.bookmarks.Length = static_cast<int>(to.bookmarks.size());
    c.bookmarks.Position = std::clamp(c.bookmarks.Position, 0, std::max(c.bookmarks.Length - 1, 0));
    for (const auto& entry : from.pins)
        if (to.pins.count(entry.first) == 0) (void)c.certs.Purge(entry.first);
    for (const auto& [host, hash] : to.pins) {
        auto it = from.pins.find(host);
        if (it == from.pins.end() || it->second != hash) c.certs.Add(host, hash);
    }
}

std::string buildText(const Stored& s) {
    std::string text = "\n[SETTINGS]\n";
    for (const auto& [key, value] : s.options) {
        // Only a default can be unstorable (entered values are checked);
        // leaving it out keeps the file readable, and the default returns
        // at the next start anyway.
        if (unstorableValue(value)) continue;
        text += key + "=" + value + "\n";
    }
    // The sections are written by their own records' writers.
    Bookmarks bookmarks;
    for (const auto& [title, address] : s.bookmarks) {
        bookmarks.Titles.push_back(title);
        bookmarks.Links.push_back(address);
    }
    text += bookmarks.IniDump();
    gemini::TofuDigest pins;
    for (const auto& [host, hash] : s.pins) pins.Add(host, hash);
    text += pins.IniDump();
    return text;
}

// Moves the unreadable file aside under a name that was never used.
util::Result<std::string> moveBadFileAside(const std::string& path) {
    for (int i = 0; i < 10000; ++i) {
        std::string target = path + ".unreadable" + (i ? "." + std::to_string(i) : "");
        if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
            return target;
        if (errno == EEXIST) continue;
        if (errno == ENOENT) return std::string();  // gone already: nothing to keep
        return util::Err(errnoMessage("rename", path, errno));
    }
    return util::Err(errnoMessage("rename", path, EEXIST));
}

util::Status writeAtomically(const std::string& path, const std::string& text) {
    std::string dir = path.substr(0, path.rfind('/'));
    std::string tmpl = path + kTempInfix + "XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) return util::Err(errnoMessage("open", path, errno));
    std::string tmp(name.data());
    auto fail = [&](std::string_view op, int err) {
        close(fd);
        unlink(tmp.c_str());
        return util::Err(errnoMessage(op, path, err));
    };
    // A new file gets 0644; a file the user has restricted keeps its bits.
    struct stat st;
    mode_t mode = stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    if (fchmod(fd, mode) != 0) return fail("chmod", errno);
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t n = write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("write", errno);
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (fsync(fd) != 0) return fail("sync", errno);
    if (close(fd) != 0) {
        int err = errno;
        unlink(tmp.c_str());
        return util::Err(errnoMessage("close", path, err));
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        unlink(tmp.c_str());
        return util::Err(errnoMessage("rename", path, err));
    }
    int dfd = open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return {};
}

// A save cut short (the program killed mid-write) leaves its temporary
// file behind; it never replaced the real file, so it is only clutter. One
// that is still young may belong to another instance saving right now.
void removeStaleTemporaries(const std::string& path) {
    const std::string dir = path.substr(0, path.rfind('/'));
    const std::string prefix = path.substr(path.rfind('/') + 1) + kTempInfix;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    const time_t now = time(nullptr);
    while (dirent* e = readdir(d)) {
        std::string_view name = e->d_name;
        if (name.size() != prefix.size() + 6 || !util::StartsWith(name, prefix)) continue;
        std::string full = dir + "/" + std::string(name);
        struct stat st;
        if (lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && now - st.st_mtime > 60)
            unlink(full.c_str());
    }
    closedir(d);
}

// The file a save replaces: the configuration path itself or, when that
// is a symbolic link (a dotfile kept elsewhere), the file at the end of the
// links, so that the link stays. A link to something that is no regular
// file (a device, a FIFO) is itself what is moved aside and replaced.
std::string fileToReplace(const std::string& path) {
    std::string at = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (lstat(at.c_str(), &st) != 0) return errno == ENOENT ? at : path;
        if (!S_ISLNK(st.st_mode)) return S_ISREG(st.st_mode) ? at : path;
        std::vector<char> target(static_cast<std::size_t>(PATH_MAX) + 1);
        ssize_t n = readlink(at.c_str(), target.data(), target.size() - 1);
        if (n < 0) return path;
        std::string next(target.data(), static_cast<std::size_t>(n));
        at = next.starts_with('/') ? next : at.substr(0, at.rfind('/') + 1) + next;
    }
    return path;  // a loop of links
}

// An exclusive lock for one save, on a file of its own beside the
// configuration file (which a save replaces, so it cannot carry the lock).
// Another instance holds it only while it saves; one stopped in the middle
// of a save does not hold this one up for ever.
class SaveLock {
public:
    static constexpr auto kPatience = std::chrono::seconds(5);

    explicit SaveLock(const std::string& path) {
        // A directory where no lock file can be made cannot take the
        // configuration file either: the save reports that itself.
        fd_ = util::Fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (!fd_) return;
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
            if ((errno != EWOULDBLOCK && errno != EINTR) ||
                std::chrono::steady_clock::now() > deadline) {
                failure_ = errnoMessage("lock", path, errno);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Closing the descriptor releases the lock, also when the process dies.
    const std::optional<std::string>& failure() const { return failure_; }

private:
    util::Fd fd_;
    std::optional<std::string> failure_;
};

}  // namespace

std::string configFilePath() { return Setting("configlocation") + "/.quillmarsh.ini"; }

const std::string& configLoadError() { return loadError; }

std::optional<std::string> unstorableValue(std::string_view text) {
    if (text.find_first_of("[]") != std::string_view::npos)
        return std::string("the configuration file cannot hold \"[\" or \"]\"");
    if (text.find('\n') != std::string_view::npos || text.find('\0') != std::string_view::npos)
        return std::string("the configuration file cannot hold a line break");
    if (util::TrimSpace(text).size() != text.size())
        return std::string("the configuration file cannot keep blanks at either end");
    if (!validUtf8(text)) return std::string("the configuration file holds UTF-8 text only");
    return std::nullopt;
}

std::optional<std::string> unstorableTitle(std::string_view text) {
    if (text.empty()) return std::string("a title cannot be empty");
    if (std::optional<std::string> problem = unstorableValue(text)) return problem;
    if (text.find('=') != std::string_view::npos)
        return std::string("a title cannot hold \"=\"");
    // The title is the key of its line, and only some characters start one.
    std::size_t pos = 0;
    if (!config::StartsKey(util::DecodeUtf8(text, pos)))
        return std::string("a title must begin with a printable character");
    return std::nullopt;
}

util::Result<std::string> saveConfig(const ConfigRecords& records) {
    const std::string path = configFilePath();
    const Stored mine = storedOf(records);
    SaveLock lock(path + ".lock");
    if (lock.failure()) return util::Err(*lock.failure());

    // The file as it is now: another instance may have written it since.
    Stored base = lastSeen;
    std::string note;
    bool missing = false;
    util::Result<std::string> now = local::ReadRegularFile(path, &missing);
    std::optional<config::Config> parsed;
    if (now) {
        if (auto p = config::ParseText(std::move(*now))) parsed = std::move(*p);
    }
    if (parsed) {
        base = storedOf(*parsed, defaultsAtLoad);
    } else if (!missing) {
        // Never overwritten: the unreadable file is kept under a new name.
        auto moved = moveBadFileAside(fileToReplace(path));
        if (!moved) return moved.error();
        if (!moved->empty()) note = "The unreadable configuration file was moved to " + *moved;
    }
    const Stored next = merged(lastSeen, mine, std::move(base));
    util::Status written = writeAtomically(fileToReplace(path), buildText(next));
    if (!written) return written.error();
    lastSeen = next;
    adopt(records, mine, next);
    return note;
}

std::optional<LoadFailure> loadConfig(const ConfigRecords& records) {
    loadError.clear();
    defaultsAtLoad = records.options;
    lastSeen = storedOf(records);
    util::Status made = makeDirs(Setting("configlocation"));
    if (!made)
        return LoadFailure{3, "Error creating 'configlocation' directory: " + made.errorText()};

    const std::string path = configFilePath();
    removeStaleTemporaries(path);
    if (std::string target = fileToReplace(path); target != path) removeStaleTemporaries(target);
    bool missing = false;
    util::Result<std::string> text = local::ReadRegularFile(path, &missing);
    if (!text && missing) {
        auto saved = saveConfig(records);
        if (!saved) return LoadFailure{4, "Error writing config file during bootup: " + saved.errorText()};
        return std::nullopt;
    }
    // A file that cannot be read, or does not parse, is left alone with the
    // defaults in force; the first save moves it aside.
    if (!text) {
        loadError = text.errorText();
        return std::nullopt;
    }
    auto parsed = config::ParseText(std::move(*text));
    if (!parsed) {
        loadError = parsed.errorText();
        return std::nullopt;
    }
    settings = std::move(*parsed);
    const Stored loaded = storedOf(settings, defaultsAtLoad);
    adopt(records, lastSeen, loaded);
    lastSeen = loaded;
    return std::nullopt;
}
