// Every terminal write of a benchmark goes to /dev/null, so Draw does its
// write for real without disturbing the terminal the benchmark runs in.
#pragma once

#include <fcntl.h>

#include "cui/cui.h"

namespace bench {

inline void quietTerminal() {
    static const int fd = [] {
        int f = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (f >= 0) cui::SetOutputFd(f);
        return f;
    }();
    (void)fd;
}

}  // namespace bench
