// A page's links cost what they weigh: pages whose links once were each a
// copy of a long address are built under a fixed address-space limit, so a
// regression fails here instead of swapping.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "handlers.h"
#include "page.h"

namespace {

#if !defined(__SANITIZE_ADDRESS__)
// Builds, in a child limited to `limitMiB` of address space, the page of a
// response of `links` relative links under a path of `pathLength`
// characters, lays it out and resolves its last link. The child's exit
// status: 0 when all went well.
int buildUnderLimit(std::size_t pathLength, std::size_t links, std::size_t bytes, long limitMiB) {
    const std::string resource = std::string(pathLength, 'p') + "/index.gmi";
    std::string response = "20 text/gemini\r\n";
    for (std::size_t i = 0; i < links; ++i) response += "=> n" + std::to_string(i) + " L\n";
    while (response.size() < bytes) response += "Some prose between the links.\n";
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        rlimit limit{static_cast<rlim_t>(limitMiB) << 20, static_cast<rlim_t>(limitMiB) << 20};
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
        try {
            auto cap = gemini::visitResponse(response, "h", "1965", resource);
            if (!cap) _exit(4);
            Outcome o = geminiOutcome(*MakeUrl("gemini://h/" + resource), std::move(*cap), LoadContext{});
            auto& shown = std::get<outcome::Show>(o.what);
            Page page = MakePage(std::move(shown.location), std::move(shown.document), shown.kind);
            page.WrapContent(99, false);
            const std::string want = "gemini://h:1965/" + std::string(pathLength, 'p') + "/n" +
                                     std::to_string(links - 1);
            if (page.LinkCount() != links || page.LinkAddress(links) != want) _exit(5);
        } catch (...) {
            _exit(6);
        }
        _exit(0);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
#endif

TEST(LinksMemory, StaysWithinASmallMultipleOfThePage) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit";
#else
    // Once 410 MB and 1 GB; the limit leaves room for the program itself.
    EXPECT_EQ(buildUnderLimit(100000, 3000, 15 << 10, 256), 0) << "15 KB, 3,000 links, long path";
    EXPECT_EQ(buildUnderLimit(4000, 200000, 1 << 20, 256), 0) << "1 MB, 200,000 links";
#endif
}

}  // namespace
