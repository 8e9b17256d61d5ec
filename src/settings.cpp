#include "settings.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "config/parser.h"
#include "local/local.h"
#include "util/net.h"
#include "util/savefile.h"
#include "util/text.h"

config::Config settings;

namespace {

std::string loadError;

std::string errnoMessage(std::string_view op, std::string_view path, int err) {
    return std::string(op) + " " + std::string(path) + ": " + util::ErrnoText(err);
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

using Bookmark = std::pair<std::string, std::string>;  // title, address
using Stored = ConfigState;

// The settings table before the file was applied, for files read later.
OptionMap defaultsAtLoad;
// The file as this instance last read or wrote it. Its changes since are
// what its records hold beyond this. Guarded by seenMu: the writes come one
// at a time, but what is left unsaved may be asked for meanwhile.
std::mutex seenMu;
Stored lastSeen;

Stored seenNow() {
    std::scoped_lock lock(seenMu);
    return lastSeen;
}

void see(Stored s) {
    std::scoped_lock lock(seenMu);
    lastSeen = std::move(s);
}

Stored storedOf(const ConfigRecords& c) {
    Stored s{c.options, {}, c.certs.Pins()};
    for (std::size_t i = 0; i < c.bookmarks.Titles.size() && i < c.bookmarks.Links.size(); ++i)
        s.bookmarks.emplace_back(c.bookmarks.Titles[i], c.bookmarks.Links[i]);
    return s;
}

// A parsed file as loading it would leave the records: unknown keys,
// "configlocation", invalid values, a "savelocation" that was only the
// user database's home by default and the defaults of earlier versions
// ignored, the four keys lower-cased,
// hosts of pins as the pin store keys them.
Stored storedOf(const config::Config& file, const OptionMap& defaults) {
    Stored s{defaults, {}, {}};
    for (const config::KeyValue& kv : file.Settings) {
        std::string key = util::ToLower(kv.Key);
        if (key == "configlocation" || s.options.count(key) == 0) continue;
        if (key == "savelocation" && IsAccountHomeDefault(kv.Value)) continue;
        if (IsRetiredDefault(key, kv.Value)) continue;
        if (validateOpt(key, kv.Value)) s.options[key] = lowerCaseOpt(key, kv.Value);
    }
    for (std::size_t i = 0; i < file.Bookmarks.Titles.size(); ++i)
        s.bookmarks.emplace_back(file.Bookmarks.Titles[i], file.Bookmarks.Links[i]);
    for (const config::KeyValue& kv : file.Certs) s.pins[gemini::PinKey(kv.Key)] = kv.Value;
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

// How many changes lead from `a` to `b`: settings and pins set, changed or
// removed, bookmarks added or deleted.
std::size_t changesBetween(const Stored& a, const Stored& b) {
    auto mapChanges = [](const auto& from, const auto& to) {
        std::size_t n = 0;
        for (const auto& [key, value] : to) {
            auto it = from.find(key);
            if (it == from.end() || it->second != value) ++n;
        }
        for (const auto& entry : from) n += to.count(entry.first) == 0;
        return n;
    };
    std::map<Bookmark, long> count;
    for (const Bookmark& bm : a.bookmarks) --count[bm];
    for (const Bookmark& bm : b.bookmarks) ++count[bm];
    std::size_t n = mapChanges(a.options, b.options) + mapChanges(a.pins, b.pins);
    for (const auto& entry : count) n += static_cast<std::size_t>(std::labs(entry.second));
    return n;
}

// Makes `to` the records' state. `from` is what they held when it was
// computed: a pin that a visit added since then stays.
void adopt(const ConfigRecords& c, const Stored& from, const Stored& to) {
    for (const auto& [key, value] : to.options) c.options[key] = value;
    if (c.typed != nullptr) *c.typed = ReadTypedSettings(c.options);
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

ConfigSnapshot SnapshotConfig(const ConfigRecords& records) {
    return ConfigSnapshot{configFilePath(), storedOf(records)};
}

util::Result<WrittenConfig> WriteConfig(const ConfigSnapshot& snapshot,
                                        std::chrono::steady_clock::time_point deadline,
                                        const std::atomic<bool>* giveUp) {
    const std::string& path = snapshot.path;
    util::SaveLock lock(path + ".lock", deadline, giveUp);
    if (lock.failure()) return util::Err(*lock.failure(), util::ErrorKind::NotLocked);

    // The file as it is now: another instance may have written it since.
    const Stored seen = seenNow();
    Stored base = seen;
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
        auto moved = moveBadFileAside(util::FileToReplace(path));
        if (!moved) return moved.error();
        if (!moved->empty()) note = "The unreadable configuration file was moved to " + *moved;
    }
    Stored next = merged(seen, snapshot.state, std::move(base));
    util::Status written = util::WriteAtomically(util::FileToReplace(path), buildText(next));
    if (!written) return written.error();
    see(next);
    return WrittenConfig{snapshot.state, std::move(next), std::move(note)};
}

void AdoptConfig(const ConfigRecords& records, const WrittenConfig& written) {
    // What changed in the records since the snapshot goes on top of the
    // file as written.
    const Stored now = storedOf(records);
    adopt(records, now, merged(written.mine, now, written.written));
}

std::size_t UnsavedConfigChanges(const ConfigRecords& records) {
    return changesBetween(seenNow(), storedOf(records));
}

util::Result<std::string> saveConfig(const ConfigRecords& records) {
    auto written = WriteConfig(SnapshotConfig(records),
                               std::chrono::steady_clock::now() + util::SaveLock::kPatience);
    if (!written) return written.error();
    AdoptConfig(records, *written);
    return written->note;
}

std::optional<LoadFailure> loadConfig(const ConfigRecords& records) {
    loadError.clear();
    defaultsAtLoad = records.options;
    see(storedOf(records));
    util::Status made = util::MakeDirs(Setting("configlocation"), 0755);
    if (!made)
        return LoadFailure{3, "Error creating 'configlocation' directory: " + made.errorText()};

    const std::string path = configFilePath();
    util::RemoveStaleTemporaries(path);
    if (std::string target = util::FileToReplace(path); target != path) util::RemoveStaleTemporaries(target);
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
    adopt(records, storedOf(records), loaded);
    see(loaded);
    return std::nullopt;
}
