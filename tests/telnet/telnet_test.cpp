#include "telnet/telnet.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/env.h"

#include "cui/cui.h"
#include "cui/terminal.h"
#include "util/net.h"
#include "util/process.h"

namespace {

using testsupport::ScopedEnv;

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "(missing)";
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A session needs a terminal: the program runs on it and the terminal is
// reset and put back into browsing mode afterwards, which fails hard without
// one. The test gives it a pseudo-terminal as standard input, output and
// error for the time of the object, so nothing reaches whatever terminal the
// tests run in, and reads back what was written to it.
class PtyTerminal {
public:
    PtyTerminal() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        char name[128];
        if (ptsname_r(master_, name, sizeof name) != 0) return;
        int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0) return;
        for (int fd = 0; fd < 3; ++fd) {
            saved_[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 3);
            dup2(slave, fd);
        }
        close(slave);
        active_ = true;
        cui::SetOutputFd(1);
        reader_ = std::thread([this] { drain(); });
    }
    ~PtyTerminal() { restore(); }
    PtyTerminal(const PtyTerminal&) = delete;
    PtyTerminal& operator=(const PtyTerminal&) = delete;

    bool ok() const { return active_; }

    // Whether the terminal is in the browser's character mode: no line
    // editing and no echo.
    bool inCharMode() const {
        termios t{};
        if (!active_ || tcgetattr(0, &t) != 0) return false;
        return (t.c_lflag & (ICANON | ECHO)) == 0;
    }

    // Puts the test's own descriptors back and returns what reached the
    // terminal.
    std::string restore() {
        if (active_) {
            for (int fd = 0; fd < 3; ++fd) {
                dup2(saved_[fd], fd);
                close(saved_[fd]);
            }
            cui::SetOutputFd(1);
            active_ = false;
            stop_ = true;
        }
        if (reader_.joinable()) reader_.join();
        if (master_ >= 0) {
            close(master_);
            master_ = -1;
        }
        return written_;
    }

private:
    // Reads the terminal's output until the test's descriptors are back and
    // nothing more arrives; bounded by polls of 50 ms.
    void drain() {
        for (int idle = 0; idle < 2000; ++idle) {
            pollfd p{master_, POLLIN, 0};
            int ready = poll(&p, 1, 50);
            if (ready > 0 && (p.revents & POLLIN)) {
                char buf[4096];
                ssize_t n = read(master_, buf, sizeof buf);
                if (n <= 0) return;
                written_.append(buf, static_cast<std::size_t>(n));
                idle = 0;
            } else if (ready > 0 || stop_) {
                return;  // hung up, or stopped with nothing left to read
            }
        }
    }

    int master_ = -1;
    int saved_[3] = {-1, -1, -1};
    bool active_ = false;
    std::atomic<bool> stop_{false};
    std::string written_;
    std::thread reader_;
};

class TelnetSession : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "qm-telnet-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // The search path of a session is this directory alone, with links to
        // the two programs the terminal restore runs, so that a test decides
        // whether there is a "telnet" at all.
        for (const char* tool : {"stty", "tput"}) {
            std::string path = util::LookPath(tool);
            ASSERT_FALSE(path.empty()) << tool;
            fs::create_symlink(path, dir_ / tool);
        }
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // A stand-in session program that records its arguments, one a line,
    // and then runs `tail` (an exit or a kill).
    void addProgram(const std::string& name, const std::string& tail) const {
        fs::path path = dir_ / name;
        std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record().string()
                            << "'\n" << tail << "\n";
        chmod(path.c_str(), 0755);
    }
    fs::path record() const { return dir_ / "args"; }

    struct Outcome {
        util::Result<std::string> result;
        std::string written;  // what reached the terminal
        bool charMode;        // the terminal's mode afterwards
    };

    Outcome run(const std::string& program, const std::string& host, const std::string& port) {
        ScopedEnv path("PATH", dir_.c_str());
        ScopedEnv term("TERM", "xterm");
        PtyTerminal terminal;
        if (!terminal.ok()) return {util::Err("no pseudo-terminal for the test"), "", false};
        // As the browser does: a refused host never gets the terminal.
        auto argv = telnet::SessionArgv(program, host, port);
        auto result = argv ? cui::RealTerminal().Lend([&] { return telnet::StartSession(program, host, port); })
                           : util::Result<std::string>(argv.error());
        bool charMode = terminal.inCharMode();
        return {std::move(result), terminal.restore(), charMode};
    }

    fs::path dir_;
};

TEST(SessionArgv, ProgramHostAndPort) {
    struct Case {
        const char* program;
        const char* host;
        const char* port;
        Strings want;
    };
    const Case cases[] = {
        {"telnet", "h", "23", {"telnet", "h", "23"}},
        {"telnet", "h", "2323", {"telnet", "h", "2323"}},
        {"", "h", "23", {"telnet", "h", "23"}},
        {" ", "h", "", {"telnet", "h", "23"}},
        {"/usr/bin/telnet", "a-b.example", "23", {"/usr/bin/telnet", "a-b.example", "23"}},
        // One program name, never words for a shell or for splitting.
        {"telnet -l root", "h", "23", {"telnet -l root", "h", "23"}},
        {"telnet;touch x", "h", "23", {"telnet;touch x", "h", "23"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.program) + "|" + c.host + "|" + c.port);
        auto argv = telnet::SessionArgv(c.program, c.host, c.port);
        ASSERT_TRUE(argv.ok()) << argv.errorText();
        EXPECT_EQ(*argv, c.want);
    }
}

TEST(SessionArgv, RefusesOptionLikeHostsAndPorts) {
    struct Case {
        const char* host;
        const char* port;
        const char* want;
    };
    const Case cases[] = {
        {"-x", "23", "Telnet error response: refusing host \"-x\" that looks like an option"},
        {"-lroot", "23",
         "Telnet error response: refusing host \"-lroot\" that looks like an option"},
        {"--", "23", "Telnet error response: refusing host \"--\" that looks like an option"},
        {"h", "-1", "Telnet error response: refusing port \"-1\" that looks like an option"},
        {"", "23", "Telnet error response: the address names no host"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        auto argv = telnet::SessionArgv("telnet", c.host, c.port);
        ASSERT_FALSE(argv.ok());
        EXPECT_EQ(argv.errorText(), c.want);
    }
}

// Every way out of a session that ran (or tried to run) a program leaves
// the terminal reset and in character mode again.
TEST_F(TelnetSession, EndsAccordingToTheProgramsStatus) {
    struct Case {
        const char* program;
        const char* tail;  // the stand-in's last command; none: no program
        const char* want;
        bool ok;
    };
    const Case cases[] = {
        {"fake-telnet", "exit 0", "Telnet session terminated", true},
        {"", "exit 0", "Telnet session terminated", true},  // the default program
        {"fake-telnet", "exit 1", "Telnet error response: exit status 1", false},
        {"fake-telnet", "kill -TERM $$", "Telnet error response: signal: Terminated", false},
        {"telnet", nullptr,
         "Telnet error response: exec: \"telnet\": executable file not found in $PATH", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.program) + ": " + (c.tail ? c.tail : "missing"));
        std::string name = *c.program ? c.program : "telnet";
        if (c.tail) addProgram(name, c.tail);
        Outcome out = run(c.program, "example.org", "2323");
        ASSERT_EQ(out.result.ok(), c.ok);
        EXPECT_EQ(out.result.ok() ? *out.result : out.result.errorText(), c.want);
        EXPECT_EQ(readFile(record()), c.tail ? "example.org\n2323\n" : "(missing)");
        EXPECT_EQ(out.written.rfind("\033[2J\033[0;0H", 0), 0u) << out.written;
        EXPECT_NE(out.written.find("\033[?1049h"), std::string::npos) << "alternate screen again";
        EXPECT_TRUE(out.charMode);
        fs::remove(record());
        fs::remove(dir_ / name);
    }
}

TEST_F(TelnetSession, RefusedHostRunsNothingAndLeavesTheTerminal) {
    addProgram("telnet", "exit 0");
    Outcome out = run("telnet", "-lroot", "23");
    ASSERT_FALSE(out.result.ok());
    EXPECT_EQ(out.result.errorText(),
              "Telnet error response: refusing host \"-lroot\" that looks like an option");
    EXPECT_FALSE(fs::exists(record()));
    EXPECT_EQ(out.written, "");
    EXPECT_FALSE(out.charMode);
}

// One connection on a loopback port: a greeting, then the server closes.
class GreetingServer {
public:
    GreetingServer() {
        listener_ = util::Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            listen(listener_.get(), 1) != 0 ||
            getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            pollfd p{listener_.get(), POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) return;
            util::Fd conn(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!conn) return;
            const char greeting[] = "hello from the loopback\r\n";
            (void)!write(conn.get(), greeting, sizeof greeting - 1);
            accepted_ = true;
        });
    }
    ~GreetingServer() {
        if (thread_.joinable()) thread_.join();
    }
    GreetingServer(const GreetingServer&) = delete;
    GreetingServer& operator=(const GreetingServer&) = delete;

    std::string port() const { return std::to_string(port_); }
    bool accepted() {
        if (thread_.joinable()) thread_.join();
        return accepted_;
    }

private:
    util::Fd listener_;
    int port_ = 0;
    bool accepted_ = false;
    std::thread thread_;
};

// The system's telnet program on a terminal of its own: it connects, shows
// what the server sends and ends when the server closes; a refused
// connection ends it with a failure status.
TEST(RealTelnet, ServerThatClosesAndRefusedPort) {
    if (util::LookPath("telnet").empty()) GTEST_SKIP() << "no telnet program (scripts/install-deps)";
    ScopedEnv term("TERM", "xterm");
    int refusedPort = 0;
    {
        GreetingServer server;
        ASSERT_NE(server.port(), "0");
        util::Result<std::string> result = util::Err("not run");
        std::string written;
        bool charMode = false;
        {
            PtyTerminal terminal;
            ASSERT_TRUE(terminal.ok());
            result = cui::RealTerminal().Lend(
                [&] { return telnet::StartSession("telnet", "127.0.0.1", server.port()); });
            charMode = terminal.inCharMode();
            written = terminal.restore();
        }
        EXPECT_TRUE(server.accepted());
        ASSERT_TRUE(result.ok()) << result.errorText();
        EXPECT_EQ(*result, "Telnet session terminated");
        EXPECT_NE(written.find("hello from the loopback"), std::string::npos) << written;
        EXPECT_TRUE(charMode);
        refusedPort = std::stoi(server.port());
    }
    // The server is gone, so its port now refuses connections.
    util::Result<std::string> result = util::Err("not run");
    {
        PtyTerminal terminal;
        ASSERT_TRUE(terminal.ok());
        result = cui::RealTerminal().Lend(
            [&] { return telnet::StartSession("telnet", "127.0.0.1", std::to_string(refusedPort)); });
    }
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.errorText(), "Telnet error response: exit status 1");
}

}  // namespace
