// Peak memory of a piece of work, measured in a child process so that
// what earlier cases left on the heap does not mask it.
#pragma once

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <type_traits>

namespace bench {

// A field of /proc/self/status in KiB (VmRSS, VmHWM), -1 when unread.
inline long statusKiB(const char* field) {
    long kib = -1;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        const std::size_t len = std::strlen(field);
        while (std::fgets(line, sizeof line, f) != nullptr) {
            if (std::strncmp(line, field, len) == 0 && line[len] == ':') {
                kib = std::strtol(line + len + 1, nullptr, 10);
                break;
            }
        }
        std::fclose(f);
    }
    return kib;
}


inline long residentKiB() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Runs `work` in a child process (a fresh process, whose heap holds only
// what it inherited) and returns what it returned, passed back as bytes;
// `failed` when the child could not run or did not answer.
template <class T>
T inChild(const std::function<T()>& work, T failed) {
    static_assert(std::is_trivially_copyable_v<T>);
    int fds[2];
    if (pipe(fds) != 0) return failed;
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return failed;
    }
    if (pid == 0) {
        close(fds[0]);
        const T result = work();
        if (write(fds[1], &result, sizeof result) != sizeof result) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    T result = failed;
    if (read(fds[0], &result, sizeof result) != sizeof result) result = failed;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return result;
}

// How far the peak resident size rises above the starting point while
// `work` runs once, measured in a child so that earlier cases do not mask
// it. -1 when the child could not be run. A forked child faults in again
// every page of code it runs; `warm`, run before the starting point (a
// small piece of the same work), makes those pages resident first, so that
// only the work's data is counted.
inline double peakMiB(const std::function<void()>& work, const std::function<void()>& warm = {}) {
    const long grown = inChild<long>(
        [&] {
            // The kernel's high-water mark misses memory that was mapped
            // and unmapped again in between, as large blocks are; kept on
            // the heap and never given back, every page touched stays
            // resident and shows in the count afterwards. Free pages
            // inherited from the parent are given back first, or the work
            // would reuse them unseen.
            mallopt(M_MMAP_MAX, 0);
            mallopt(M_TRIM_THRESHOLD, INT_MAX);
            if (warm) warm();
            malloc_trim(0);
            const long start = residentKiB();
            work();
            // What the work touched is still resident. The kernel's peak
            // (ru_maxrss) would not do: it is the parent's, from before the
            // free pages were given back above.
            return residentKiB() - start;
        },
        -1024L);
    return static_cast<double>(grown) / 1024.0;
}

// How far the resident size rose at its highest above where it stood when
// `work` called its argument (after what the work makes ready, which is not
// measured), with the allocator as it is (large blocks mapped and given
// back): the kernel's high-water mark, reset at that call. Measured in a
// child; -1 when the child could not be run or the mark not reset.
inline double highWaterMiB(const std::function<void(const std::function<void()>&)>& work) {
    const long grown = inChild<long>(
        [&] {
            long start = -1;
            auto begin = [&] {
                malloc_trim(0);
                FILE* f = std::fopen("/proc/self/clear_refs", "w");
                if (f == nullptr) return;
                const bool reset = std::fputs("5", f) >= 0;
                if (std::fclose(f) == 0 && reset) start = statusKiB("VmRSS");
            };
            work(begin);
            if (start < 0) return -1024L;
            return statusKiB("VmHWM") - start;
        },
        -1024L);
    return static_cast<double>(grown) / 1024.0;
}

}  // namespace bench
