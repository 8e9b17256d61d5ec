#include "settings.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

#include "config/parser.h"
#include "util/text.h"

config::Config settings;

namespace {

// Temporary files of a save are named after the file with this between
// the name and mkstemp's six characters.
constexpr const char* kTempInfix = ".tmp-";

std::string loadError;
bool badFilePending = false;  // the unreadable file still sits under the real name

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

std::string buildText(const ConfigRecords& c) {
    std::string text = "\n[SETTINGS]\n";
    for (const auto& [key, value] : c.options) {
        // Only a default can be unstorable (entered values are checked);
        // leaving it out keeps the file readable, and the default returns
        // at the next start anyway.
        if (unstorableValue(value)) continue;
        text += key + "=" + value + "\n";
    }
    text += c.bookmarks.IniDump();
    text += c.certs.IniDump();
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
    std::string path = configFilePath();
    std::string note;
    if (badFilePending) {
        auto moved = moveBadFileAside(path);
        if (!moved) return moved.error();
        badFilePending = false;
        if (!moved->empty()) note = "The unreadable configuration file was moved to " + *moved;
    }
    util::Status written = writeAtomically(path, buildText(records));
    if (!written) return written.error();
    return note;
}

std::optional<LoadFailure> loadConfig(const ConfigRecords& records) {
    loadError.clear();
    badFilePending = false;
    util::Status made = makeDirs(Setting("configlocation"));
    if (!made)
        return LoadFailure{3, "Error creating 'configlocation' directory: " + made.errorText()};

    std::string path = configFilePath();
    removeStaleTemporaries(path);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        auto saved = saveConfig(records);
        if (!saved) return LoadFailure{4, "Error writing config file during bootup: " + saved.errorText()};
        return std::nullopt;
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    in.close();
    auto parsed = config::ParseText(std::move(buf).str());
    if (!parsed) {
        // Keep the defaults and the user's file: it is moved aside, never
        // overwritten, before the first save.
        loadError = parsed.errorText();
        badFilePending = true;
        return std::nullopt;
    }
    settings = std::move(*parsed);
    for (const config::KeyValue& kv : settings.Settings) {
        std::string key = util::ToLower(kv.Key);
        if (key == "configlocation" || records.options.count(key) == 0) continue;
        if (validateOpt(key, kv.Value)) records.options[key] = lowerCaseOpt(key, kv.Value);
    }
    for (std::size_t i = 0; i < settings.Bookmarks.Titles.size(); ++i)
        (void)records.bookmarks.Add(
            {std::string(settings.Bookmarks.Links[i]), std::string(settings.Bookmarks.Titles[i])});
    for (const config::KeyValue& kv : settings.Certs) records.certs.Add(kv.Key, kv.Value);
    return std::nullopt;
}
