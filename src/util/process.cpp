/*
 * Runs external programs through posix_spawn. A public run function describes the child's
 * descriptors in a FileActions, and spawn() resolves argv[0] with LookPath, adds the signal
 * settings of SpawnAttr and starts the process. The parent then closes its copies of the child's
 * pipe ends, drains the output and calls waitFor. That order matters: an open write end would hide
 * the end of output, and waiting before draining could leave a child stuck on a full pipe.
 */
#include "util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "util/text.h"

extern char** environ;

namespace util {

std::string ExitInfo::describe() const {
    if (exited) return "exit status " + std::to_string(code);
    const char* name = strsignal(code);
    return std::string("signal: ") + (name ? name : std::to_string(code).c_str());
}

std::string LookPath(const std::string& name) {
    // A name with a slash, such as "./tool", is tested where it stands and never searched for.
    if (name.empty()) return "";
    if (name.find('/') != std::string::npos) {
        return access(name.c_str(), X_OK) == 0 ? name : "";
    }
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    for (std::string_view dir : Split(dirs, ":")) {
        // An empty entry in PATH means the current directory, so "ls" becomes "./ls" there.
        std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + name;
        struct stat st;
        // Directories can pass the X_OK test too, so the regular file check keeps a directory of
        // the same name from hiding a program later in PATH. stat follows links, so a link to a
        // program counts.
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

namespace {

class FileActions {
public:
    FileActions() { posix_spawn_file_actions_init(&fa_); }
    ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
    // A copy would destroy the same actions twice.
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &fa_; }

private:
    posix_spawn_file_actions_t fa_;
};

// The child starts with default signal handling and an empty signal mask,
// whatever the browser has blocked for its signal thread.
class SpawnAttr {
public:
    SpawnAttr() {
        posix_spawnattr_init(&attr_);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr_, &none);
        sigset_t dfl;
        sigemptyset(&dfl);
        // A handler is reset by exec anyway, but an ignored signal stays ignored in the new
        // program unless it is listed here.
        for (int sig : {SIGINT, SIGTSTP, SIGCONT, SIGPIPE, SIGTTOU, SIGTTIN, SIGQUIT})
            sigaddset(&dfl, sig);
        posix_spawnattr_setsigdefault(&attr_, &dfl);
        // Without these flags posix_spawn disregards the mask and the default set stored above.
        posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
    posix_spawnattr_t* get() { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

// The pointers lead into the strings of `argv`, which must outlive the result and stay unchanged.
// Three arguments give four entries, the last one the null that ends the list.
std::vector<char*> makeArgv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    out.reserve(argv.size() + 1);
    for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

Result<pid_t> spawn(const std::vector<std::string>& argv, FileActions& fa) {
    if (argv.empty()) return Err("no program to run");
    std::string path = LookPath(argv[0]);
    if (path.empty()) return Err("exec: \"" + argv[0] + "\": executable file not found in $PATH");
    SpawnAttr attr;
    std::vector<char*> args = makeArgv(argv);
    pid_t pid = 0;
    // The child's argv[0] stays as the caller wrote it; only the file to execute is the resolved
    // path. posix_spawn returns its error number, so rc is read and not errno.
    int rc = posix_spawn(&pid, path.c_str(), fa.get(), attr.get(), args.data(), environ);
    if (rc != 0) return Err("fork/exec " + path + ": " + ErrnoText(rc));
    return pid;
}

ExitInfo waitFor(pid_t pid) {
    int status = 0;
    // A signal handled by this thread can interrupt the wait. Giving up then would leave the child
    // unreaped and its status lost.
    while (waitpid(pid, &status, 0) < 0) {
        // With no status to be had, the result is one for which success() is false.
        if (errno != EINTR) return ExitInfo{false, 0};
    }
    if (WIFEXITED(status)) return ExitInfo{true, WEXITSTATUS(status)};
    return ExitInfo{false, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

}  // namespace

Result<ExitInfo> RunInherit(const std::vector<std::string>& argv, Stdin in, Stderr err) {
    FileActions fa;
    if (in == Stdin::Null) posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
    if (err == Stderr::Discard)
        posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0);
    Result<pid_t> pid = spawn(argv, fa);
    if (!pid) return pid.error();
    return waitFor(*pid);
}

Result<Captured> RunCapture(const std::vector<std::string>& argv, Stdin in, Stderr err) {
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of programs started meanwhile on other threads; a stray
    // copy of the write end would delay the end of output. The dup2 copy on descriptor 1 lacks the
    // flag and so survives the exec.
    if (pipe2(fds, O_CLOEXEC) != 0) return Err(ErrnoText(errno));
    FileActions fa;
    if (in == Stdin::Null) posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(fa.get(), fds[1], 1);
    if (err == Stderr::Discard)
        posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0);
    Result<pid_t> pid = spawn(argv, fa);
    // Closed whether or not the spawn worked: read() reports the end only once no write end is
    // open.
    close(fds[1]);
    if (!pid) {
        close(fds[0]);
        return pid.error();
    }
    Captured result;
    char buf[65536];
    while (true) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0) {
            result.out.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            // A read error ends the collection like the end of output does: what was gathered is
            // still returned with the exit status.
            break;
        }
    }
    close(fds[0]);
    result.exit = waitFor(*pid);
    return result;
}

namespace {

// SIGPIPE held back on this thread while it writes to a program that may
// have stopped reading; one raised meanwhile is taken and dropped.
class NoSigpipe {
public:
    NoSigpipe() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        // A SIGPIPE already pending is not this guard's to drop. Pending instances of it merge
        // into one, so the destructor can only tell by this note.
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~NoSigpipe() {
        sigset_t pending;
        sigpending(&pending);
        // Taken while still blocked: restoring the mask first would deliver the signal, which by
        // default ends the process. The zero timeout keeps sigtimedwait from waiting.
        if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
            const timespec now{0, 0};
            sigtimedwait(&pipe_, nullptr, &now);
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    NoSigpipe(const NoSigpipe&) = delete;
    NoSigpipe& operator=(const NoSigpipe&) = delete;

private:
    sigset_t pipe_;
    sigset_t old_;
    bool wasPending_ = false;
};

}  // namespace

Result<Captured> RunFeed(const std::vector<std::string>& argv, std::string_view input,
                         Stderr err) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return Err(ErrnoText(errno));
    if (pipe2(out, O_CLOEXEC) != 0) {
        // The close calls may overwrite errno.
        const int saved = errno;
        close(in[0]);
        close(in[1]);
        return Err(ErrnoText(saved));
    }
    FileActions fa;
    posix_spawn_file_actions_adddup2(fa.get(), in[0], 0);
    posix_spawn_file_actions_adddup2(fa.get(), out[1], 1);
    if (err == Stderr::Discard)
        posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0);
    Result<pid_t> pid = spawn(argv, fa);
    close(in[0]);
    close(out[1]);
    if (!pid) {
        close(in[1]);
        close(out[0]);
        return pid.error();
    }
    // Must exist before the first write. With the signal blocked, a child that has closed its
    // input shows up as EPIPE from write().
    NoSigpipe guard;
    int toChild = in[1];
    // poll() promises room for some bytes, not for the whole input. A blocking write could stall
    // here while the child stalls on its own full output pipe. Only the parent's end changes; the
    // child's read end keeps its mode.
    fcntl(toChild, F_SETFL, fcntl(toChild, F_GETFL) | O_NONBLOCK);
    // Closing at once gives the child an immediate end of input.
    if (input.empty()) {
        close(toChild);
        toChild = -1;
    }
    Captured result;
    char buf[65536];
    // Ends when the program closes its output, which at the latest is when
    // it ends.
    while (true) {
        pollfd fds[2] = {{out[0], POLLIN, 0}, {toChild, POLLOUT, 0}};
        // Once the input is closed only the first entry is polled, and revents of the second stays
        // 0.
        if (poll(fds, toChild >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (toChild >= 0 && fds[1].revents != 0) {
            ssize_t n = write(toChild, input.data(), input.size());
            // A write may take part of the input: if 65536 of 200000 bytes go, 134464 remain for
            // the next round.
            if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
            // EAGAIN and EINTR leave the rest for another round. Other errors, such as EPIPE, drop
            // the rest, and the loop goes on for output alone.
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) {
                close(toChild);
                toChild = -1;
            }
        }
        // Tests for any event and not just POLLIN, because a closed pipe may report only POLLHUP;
        // the read then returns 0 and ends the loop.
        if (fds[0].revents != 0) {
            ssize_t n = read(out[0], buf, sizeof buf);
            if (n > 0) {
                result.out.append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                break;
            }
        }
    }
    // The child may close its output with input still unsent. It must see the end of its input
    // before waitFor, or it could wait for more while the parent waits for it.
    if (toChild >= 0) close(toChild);
    close(out[0]);
    result.exit = waitFor(*pid);
    return result;
}

Status SpawnDetached(const std::vector<std::string>& argv) {
    FileActions fa;
    posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(fa.get(), 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0);
    Result<pid_t> pid = spawn(argv, fa);
    if (!pid) return pid.error();
    pid_t child = *pid;
    // The pid is captured by value because the thread outlives this call. Without the wait, the
    // ended child would remain a zombie while this process runs.
    std::thread([child] { waitFor(child); }).detach();
    return {};
}

}  // namespace util
