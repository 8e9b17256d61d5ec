// Menus and files fetched from a real Gopher server (gophernicus behind
// socat, started by tests/servers/gopher_real.py) serving the fixture tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "gopher/gopher.h"
#include "util/process.h"
#include "util/text.h"
#include "support/env.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

const std::string kFixtures = QM_SOURCE_DIR "/tests/fixtures/gopher";

using testsupport::readFile;

// The helper runs while its standard input stays open; closing it stops
// the server. Every wait here is bounded, and the helper ends itself after
// two minutes whatever happens.
class RealServer {
public:
    // Starts the helper with two pipes as its standard input and output, then waits for it to
    // print its port. A failure on the way returns early and leaves port_ empty, which the test
    // takes as the sign that no server came up.
    RealServer() {
        int in[2], out[2];
        // Without O_CLOEXEC the child would inherit the write end of its own input pipe, and
        // closing toHelper_ would not bring it end of file. The duplicates made for descriptors 0
        // and 1 do not carry the flag, so they stay open in the helper.
        if (pipe2(in, O_CLOEXEC) != 0) return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        toHelper_ = util::Fd(in[1]);
        util::Fd childIn(in[0]), childOut(out[1]);
        fromHelper_ = util::Fd(out[0]);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, childIn.get(), 0);
        posix_spawn_file_actions_adddup2(&actions, childOut.get(), 1);
        std::vector<std::string> args = {"python3", QM_SOURCE_DIR "/tests/servers/gopher_real.py",
                                         kFixtures, "--lifetime", "120"};
        // The pointers lead into the strings of args, which must stay unchanged until posix_spawnp
        // returns; the list has to end in a null pointer.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // posix_spawnp reports failure by its return value, so pid_ is set back to -1 for the
        // destructor to see.
        if (posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (pid_ < 0) return;

        std::string line;
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fromHelper_.get(), POLLIN, 0};
            // The wait of 100 ms lets the loop look at the deadline while the helper is silent. A
            // read may bring part of a line, so "70" and "70\n" are joined to "7070\n" before the
            // loop ends.
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[64];
            ssize_t n = read(fromHelper_.get(), buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<std::size_t>(n));
        }
        port_ = std::string(util::TrimSpace(line));
    }

    // The input pipe is closed before the wait, since that is what asks the helper to stop.
    // waitpid with WNOHANG gives 0 while the child runs; after 15 seconds the child is killed and
    // waited for once more, so that no zombie is left.
    ~RealServer() {
        toHelper_ = util::Fd();
        if (pid_ <= 0) return;
        int status = 0;
        auto deadline = std::chrono::steady_clock::now() + 15s;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    const std::string& port() const { return port_; }

private:
    util::Fd toHelper_, fromHelper_;
    // Stays -1 when nothing was spawned. The destructor must not pass that on, since kill and
    // waitpid give -1 a wider meaning than one process.
    pid_t pid_ = -1;
    std::string port_;
};

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    for (auto piece : util::Split(text, "\n")) out.emplace_back(piece);
    return out;
}

TEST(RealGopherServer, MenusAndFiles) {
    if (access("/usr/sbin/gophernicus", X_OK) != 0 || util::LookPath("socat").empty() ||
        util::LookPath("python3").empty()) {
        GTEST_SKIP() << "gophernicus, socat or python3 is not installed";
    }
    RealServer server;
    ASSERT_FALSE(server.port().empty()) << "the gopher server did not start";
    const std::string host = "127.0.0.1";
    const std::string& port = server.port();
    const std::string base = "gopher://127.0.0.1:" + port;
    // Eleven spaces are the width of a link's prefix: "(TXT)" is 5, then 2 spaces, the number and
    // 3 spaces. Text without a link so lines up with the titles.
    const std::string indent(11, ' ');

    auto menu = gopher::Visit("1", host, port, "");
    ASSERT_TRUE(menu) << menu.errorText();
    EXPECT_EQ(lines(menu->text), (std::vector<std::string>{
                                     indent + "Quillmarsh fixture server",
                                     indent + "Welcome to the fixture menu.",
                                     "(TXT)  1   About this server",
                                     "(MAP)  2   A sub menu",
                                     "(IMG)  3   A tiny picture",
                                     "(BIN)  4   Some binary data",
                                     "(HTM)  5   The project page",
                                     "(TEL)  6   A chat line",
                                     "",
                                     indent,
                                 }));
    // The order follows the numbers shown in the menu. A gopher address puts the item type before
    // the selector, so type 0 and /about.txt give /0/about.txt.
    EXPECT_EQ(menu->links, (std::vector<std::string>{
                               base + "/0/about.txt",
                               base + "/1/sub/",
                               base + "/I/logo.png",
                               base + "/9/blob.bin",
                               "https://example.org/quillmarsh",
                               "telnet://example.org:23",
                           }));

    auto sub = gopher::Visit("1", host, port, "/sub/");
    ASSERT_TRUE(sub) << sub.errorText();
    EXPECT_EQ(sub->links, (std::vector<std::string>{base + "/0/sub/note.txt", base + "/1/"}));

    // Files come back byte for byte; text has its lines ended with CR LF.
    struct File {
        const char* type;
        const char* selector;
        std::string want;
    };
    const File files[] = {
        {"I", "/logo.png", readFile(kFixtures + "/logo.png")},
        {"9", "/blob.bin", readFile(kFixtures + "/blob.bin")},
        {"0", "/about.txt", util::ReplaceAll(readFile(kFixtures + "/about.txt"), "\n", "\r\n")},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.selector);
        // An empty expectation would let an empty reply pass.
        ASSERT_FALSE(f.want.empty());
        auto doc = gopher::Visit(f.type, host, port, f.selector);
        ASSERT_TRUE(doc) << doc.errorText();
        // Compared as a bool so that a mismatch prints the quoted reply and not raw binary bytes.
        EXPECT_TRUE(doc->text == f.want) << util::Quote(doc->text);
        EXPECT_TRUE(doc->links.empty());
    }
}

}  // namespace
