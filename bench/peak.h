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
#include <functional>

namespace bench {

inline long residentKiB() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// How far the peak resident size rises above the starting point while
// `work` runs once, measured in a child so that earlier cases do not mask
// it. -1 when the child could not be run.
inline double peakMiB(const std::function<void()>& work) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        close(fds[0]);
        // The kernel's high-water mark misses memory that was mapped and
        // unmapped again in between, as large blocks are; kept on the heap
        // and never given back, every page touched stays resident and
        // shows in the count afterwards. Free pages inherited from the
        // parent (making the test photos) are given back first, or the work
        // would reuse them unseen.
        mallopt(M_MMAP_MAX, 0);
        mallopt(M_TRIM_THRESHOLD, INT_MAX);
        malloc_trim(0);
        const long start = residentKiB();
        work();
        // What the work touched is still resident. The kernel's peak
        // (ru_maxrss) would not do: it is the parent's, from before the free
        // pages were given back above.
        const long grown = residentKiB() - start;
        if (write(fds[1], &grown, sizeof grown) != sizeof grown) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    long grown = -1024;
    if (read(fds[0], &grown, sizeof grown) != sizeof grown) grown = -1024;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return static_cast<double>(grown) / 1024.0;
}

}  // namespace bench
