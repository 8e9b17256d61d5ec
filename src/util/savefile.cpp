/*
 * Saves whole files so that readers never meet a half-written one. The functions share no state
 * and the caller joins them: WriteAtomically takes no lock itself, so a SaveLock must be held, and
 * its failure() found empty, beforehand. Because rename would replace a symbolic link itself,
 * FileToReplace supplies the path to write. The temporary name built in WriteAtomically is the
 * pattern RemoveStaleTemporaries looks for, so the two must change together.
 */
#include "util/savefile.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string_view>
#include <thread>
#include <vector>

#include "util/text.h"

namespace util {

namespace {

std::string errnoMessage(std::string_view op, std::string_view path, int err) {
    return std::string(op) + " " + std::string(path) + ": " + ErrnoText(err);
}

}  // namespace

Status MakeDirs(const std::string& dir, mode_t mode) {
    if (dir.empty()) return Err("mkdir : " + ErrnoText(ENOENT));
    std::string path;
    // For "/a/b" the empty part before the first slash only adds the slash, then mkdir is called
    // on "/a" and "/a/b".
    for (std::string_view part : Split(dir, "/")) {
        path += std::string(part);
        if (!path.empty()) {
            // EEXIST is also what a plain file in the way gives, so the stat after the loop
            // decides whether the end result is a directory.
            if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
                return Err(errnoMessage("mkdir", path, errno));
        }
        path += '/';
    }
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return Err(errnoMessage("mkdir", dir, errno));
    if (!S_ISDIR(st.st_mode)) return Err(errnoMessage("mkdir", dir, ENOTDIR));
    return {};
}

SaveLock::SaveLock(const std::string& path, Clock::time_point deadline,
                   const std::atomic<bool>* giveUp) {
    // Why the lock is not had, or nothing once it is.
    auto take = [&]() -> std::optional<std::string> {
        // O_CLOEXEC matters for the lock itself: flock belongs to the open file, so a program
        // inheriting the descriptor could keep it locked after this object is gone. O_NONBLOCK
        // keeps open() from waiting on a special file, which the type check then refuses.
        fd_ = Fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
        if (!fd_) {
            // O_NOFOLLOW says ELOOP for a link at the end of the path.
            const int err = errno;
            // ELOOP can also come from a loop among the parent directories; lstat tells the two
            // apart.
            struct stat st;
            if (err == ELOOP && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
                return std::string("Is a symbolic link");
            return ErrnoText(err);
        }
        struct stat st;
        if (fstat(fd_.get(), &st) != 0) return ErrnoText(errno);
        if (!S_ISREG(st.st_mode)) return std::string("Not a regular file");
        // The lock is tried before `giveUp` and the deadline are looked at, so even a deadline
        // already past allows one attempt. Polling every 5 ms is what lets both be noticed; a
        // blocking flock would see neither.
        while (flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK) return ErrnoText(errno);
            if (giveUp != nullptr && giveUp->load()) return std::string("the program is ending");
            if (Clock::now() >= deadline) return std::string("held by another process");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::nullopt;
    };
    if (std::optional<std::string> reason = take()) {
        fd_ = Fd();
        failure_ = "cannot lock " + path + ": " + *reason;
    }
}

Status WriteAtomically(const std::string& path, const std::string& text, mode_t newMode) {
    std::string dir = path.substr(0, path.rfind('/'));
    // Same directory, hence same file system, which rename requires: "/h/notes" is written as
    // "/h/notes.tmp-" plus six characters.
    std::string tmpl = path + kTempInfix + "XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) return Err(errnoMessage("open", path, errno));
    std::string tmp(name.data());
    // `err` is passed in by value, since close and unlink may change errno before the message is
    // made.
    auto fail = [&](std::string_view op, int err) {
        close(fd);
        unlink(tmp.c_str());
        return Err(errnoMessage(op, path, err));
    };
    // A file the user has restricted keeps its bits.
    struct stat st;
    // The mask strips the file type: 0100600 becomes 0600. mkstemp creates the file for its owner
    // alone, so the mode has to be set in either case.
    mode_t mode = stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : newMode;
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
    // Before the rename, or a crash could leave the real name on a file whose contents never
    // reached the disk.
    if (fsync(fd) != 0) return fail("sync", errno);
    // Does not go through fail(), which would close the descriptor a second time.
    if (close(fd) != 0) {
        int err = errno;
        unlink(tmp.c_str());
        return Err(errnoMessage("close", path, err));
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        unlink(tmp.c_str());
        return Err(errnoMessage("rename", path, err));
    }
    // `dir` is empty for a file directly under the root. The new file is already in place, so a
    // failure to sync the directory is not reported.
    int dfd = open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return {};
}

std::string FileToReplace(const std::string& path) {
    std::string at = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        // A missing file is a valid answer: a first save creates it, also at the end of a dangling
        // link.
        if (lstat(at.c_str(), &st) != 0) return errno == ENOENT ? at : path;
        if (!S_ISLNK(st.st_mode)) return S_ISREG(st.st_mode) ? at : path;
        std::vector<char> target(static_cast<std::size_t>(PATH_MAX) + 1);
        ssize_t n = readlink(at.c_str(), target.data(), target.size() - 1);
        if (n < 0) return path;
        std::string next(target.data(), static_cast<std::size_t>(n));
        // A relative target counts from the link's own directory: "/h/rc" pointing to "dots/rc"
        // gives "/h/dots/rc". The slash is kept by the + 1.
        at = next.starts_with('/') ? next : at.substr(0, at.rfind('/') + 1) + next;
    }
    return path;  // a loop of links
}

void RemoveStaleTemporaries(const std::string& path) {
    const std::string dir = path.substr(0, path.rfind('/'));
    const std::string prefix = path.substr(path.rfind('/') + 1) + kTempInfix;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    const time_t now = time(nullptr);
    while (dirent* e = readdir(d)) {
        std::string_view name = e->d_name;
        // The exact length guards files that merely begin alike: for "notes" the prefix has 10
        // characters, so only names of 16 pass.
        if (name.size() != prefix.size() + 6 || !StartsWith(name, prefix)) continue;
        std::string full = dir + "/" + std::string(name);
        struct stat st;
        // lstat judges the entry itself, so links are left alone. An age of exactly 60 seconds
        // still stays.
        if (lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && now - st.st_mtime > 60)
            unlink(full.c_str());
    }
    closedir(d);
}

}  // namespace util
