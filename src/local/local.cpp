/*
 * Turns a local path into a document: the text of a regular file, or a directory listing whose
 * entries are numbered links. Open and ReadRegularFile check the path with stat, open it through
 * openNoWait, then judge it again by the fstat of the opened descriptor before reading. A
 * directory's descriptor passes to listDirectory, which sorts the entries and has addEntry lay out
 * their lines; a file's goes to readAll, which bounds the size. Failures come back as error
 * values.
 */
#include "local/local.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "util/net.h"
#include "util/text.h"

namespace local {

// Works on the text alone, so "link/.." drops "link" even when it is a symbolic link.
// "/a/./b//../c" becomes "/a/c"; a relative path stays relative.
std::string cleanPath(std::string_view path) {
    const bool rooted = !path.empty() && path[0] == '/';
    std::vector<std::string_view> parts;
    for (std::string_view part : util::Split(path, "/")) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A ".." already kept cannot be cancelled, so "../../a" stays whole; above the root it
            // is dropped, and "/../a" gives "/a".
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!rooted)
                parts.push_back(part);
            continue;
        }
        parts.push_back(part);
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    if (out.empty()) out = ".";
    return out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
    return cleanPath(std::string(dir) + "/" + std::string(name));
}

// A regular file has no type letter, and "-" is put in only when no special bit was written
// either: 0100644 gives "-rw-r--r--" but 0104755 gives "urwxr-xr-x". The width therefore varies.
std::string modeString(unsigned mode) {
    std::string out;
    switch (mode & S_IFMT) {
        case S_IFDIR: out += 'd'; break;
        case S_IFLNK: out += 'L'; break;
        case S_IFBLK: out += 'D'; break;
        case S_IFCHR: out += 'D'; break;
        case S_IFIFO: out += 'p'; break;
        case S_IFSOCK: out += 'S'; break;
        default: break;
    }
    if (mode & S_ISUID) out += 'u';
    if (mode & S_ISGID) out += 'g';
    if ((mode & S_IFMT) == S_IFCHR) out += 'c';
    if (mode & S_ISVTX) out += 't';
    const unsigned type = mode & S_IFMT;
    if (type != S_IFREG && type != S_IFDIR && type != S_IFLNK && type != S_IFBLK &&
        type != S_IFCHR && type != S_IFIFO && type != S_IFSOCK)
        out += '?';
    if (out.empty()) out = "-";
    const char* rwx = "rwxrwxrwx";
    // The mask moves from 0400 (owner read) down to 0001 (execute for others): 0640 gives
    // "rw-r-----".
    for (int i = 0; i < 9; ++i) out += (mode & (0400u >> i)) ? rwx[i] : '-';
    return out;
}

namespace {

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

std::string sysError(std::string_view op, std::string_view path, int err) {
    return std::string(op) + " " + std::string(path) + ": " + util::ErrnoText(err);
}

std::string padRight(std::string s, std::size_t n) {
    if (s.size() < n) s.append(n - s.size(), ' ');
    return s;
}

// The address is stored first, so the new size of links is the entry's number, counted from 1. The
// label is the byte offset of the name: 5 + 1 + 12 + 3 = 21 for "[1]" and "drwxr-xr-x". It is
// measured because padRight never cuts a longer field, such as "[1000]".
void addEntry(Listing& out, std::string address, unsigned mode, std::string_view name, bool dir) {
    out.links.push_back(address);
    std::string line = padRight("[" + std::to_string(out.links.size()) + "]", 5) + " ";
    line += padRight(modeString(mode), 12) + "   ";
    const auto label = static_cast<std::uint32_t>(line.size());
    line += name;
    if (dir) line += '/';
    out.addLine(line, static_cast<std::uint32_t>(out.links.size()), label);
}

// Owns fd from the call on: closedir closes it once fdopendir has succeeded, and the failure
// branch closes it by hand.
util::Result<Listing> listDirectory(std::string_view path, int fd) {
    std::unique_ptr<DIR, DirCloser> dir(fdopendir(fd));
    if (!dir) {
        // Saved first, since close may overwrite errno.
        int err = errno;
        close(fd);
        return util::Err(sysError("readdirent", path, err));
    }
    std::vector<std::pair<std::string, struct stat>> entries;
    // A null from readdir means the end or a failure, and only errno tells them apart.
    errno = 0;
    while (dirent* e = readdir(dir.get())) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        // Looked up relative to the open directory, without following links: a symbolic link to a
        // directory is listed as "L" and gets no trailing "/".
        if (fstatat(dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // vanished while we read
            return util::Err(sysError("lstat", joinPath(path, name), errno));
        }
        entries.emplace_back(std::string(name), st);
        errno = 0;
    }
    if (errno != 0) return util::Err(sysError("readdirent", path, errno));
    // Byte order, so "Z" comes before "a"; sorting precedes addEntry because the link numbers
    // follow this order.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });

    Listing out;
    out.addLine("Current directory: " + std::string(path));
    out.addLine("");
    std::string parent = joinPath(path, "..");
    struct stat pst;
    // When the parent cannot be examined its line is left out and numbering starts with the first
    // entry.
    if (stat(parent.c_str(), &pst) == 0) addEntry(out, parent, pst.st_mode, "..", true);
    for (const auto& [name, st] : entries)
        addEntry(out, joinPath(path, name), st.st_mode, name, S_ISDIR(st.st_mode));
    // The text ends in a line feed: its last line is empty.
    out.lines.push_back(doc::Line{out.text.size(), 0, 0, 0, doc::Kind::Text, 0});
    return out;
}

// The hint only sizes the first allocation; reading goes on until read returns 0, so a wrong hint
// does no harm.
util::Result<std::string> readAll(int fd, std::string_view path, std::size_t sizeHint) {
    std::string text;
    text.reserve(std::min(sizeHint, util::kMaxResponseBytes));
    char buf[1 << 16];
    while (true) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0) return text;
        if (n < 0) {
            if (errno == EINTR) continue;
            return util::Err(sysError("read", path, errno));
        }
        text.append(buf, static_cast<std::size_t>(n));
        // A file still growing while it is read could go on for ever.
        if (text.size() > util::kMaxResponseBytes) return util::Err(util::TooLargeMessage(), util::ErrorKind::TooLarge);
    }
}

// Opens for reading without waiting: a FIFO or a terminal opened here
// never holds the open up, and fstat then tells what it is.
util::Result<util::Fd> openNoWait(const std::string& path, struct stat& st, bool* missing) {
    util::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        const int err = errno;
        if (missing != nullptr) *missing = err == ENOENT;
        return util::Err(sysError("open", path, err));
    }
    // Replaces what the caller's stat found, so the type checks that follow concern the file
    // really opened, even if the path was swapped in between.
    if (fstat(fd.get(), &st) != 0) return util::Err(sysError("stat", path, errno));
    return fd;
}

util::Error notRegular(const std::string& path) {
    return util::Err("Not a regular file: " + path);
}

}  // namespace

util::Result<std::string> ReadRegularFile(const std::string& path, bool* missing) {
    if (missing != nullptr) *missing = false;
    struct stat st;
    // A socket cannot be opened at all; it is not a file either way.
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return notRegular(path);
    util::Result<util::Fd> fd = openNoWait(path, st, missing);
    if (!fd) return fd.error();
    if (!S_ISREG(st.st_mode)) return notRegular(path);
    return readAll(fd->get(), path, static_cast<std::size_t>(st.st_size));
}

util::Result<Listing> Open(std::string_view address) {
    const std::string path(address);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return util::Err("Invalid system path: " + path);
    } else if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
        return notRegular(path);  // a socket cannot even be opened
    }
    // A stat failure other than ENOENT also gets here, and the open then reports the error.
    util::Result<util::Fd> fd = openNoWait(path, st, nullptr);
    if (!fd) return fd.error();
    if (S_ISDIR(st.st_mode)) return listDirectory(path, fd->release());
    // A device, a FIFO or a socket would be read without end, or wait for
    // ever for a writer: /dev/tty would swallow every key.
    if (!S_ISREG(st.st_mode)) return notRegular(path);
    util::Result<std::string> text = readAll(fd->get(), path, static_cast<std::size_t>(st.st_size));
    if (!text) return text.error();
    Listing out;
    out.text = std::move(*text);
    return out;
}

}  // namespace local
