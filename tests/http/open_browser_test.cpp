#include "http/open_browser_linux.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/env.h"

namespace {

using testsupport::ScopedEnv;

namespace fs = std::filesystem;

// A directory that stands in for the whole search path, holding only the
// programs a test puts there.
class FakePath {
public:
    FakePath() {
        std::string pattern = (fs::temp_directory_path() / "qm-gui-XXXXXX").string();
        if (mkdtemp(pattern.data())) dir_ = pattern;
    }
    ~FakePath() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    FakePath(const FakePath&) = delete;
    FakePath& operator=(const FakePath&) = delete;

    const fs::path& dir() const { return dir_; }
    fs::path record() const { return dir_ / "args"; }

    // A program that writes its arguments, one a line, to record().
    void addRecorder(const std::string& name) const {
        fs::path tmp = dir_ / "args.tmp";
        // The script writes to a second file and renames it, because waitForRecord() reads as soon
        // as the final name exists and could otherwise see half a record. mv needs its full path,
        // since PATH holds nothing but this directory.
        std::ofstream(dir_ / name) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << tmp.string()
                                   << "' && /bin/mv '" << tmp.string() << "' '"
                                   << record().string() << "'\n";
        chmod((dir_ / name).c_str(), 0755);
    }
    void addProgram(const std::string& name) const {
        std::ofstream(dir_ / name) << "#!/bin/sh\nexit 0\n";
        chmod((dir_ / name).c_str(), 0755);
    }

    // The recorded arguments, once the detached opener has written them.
    std::string waitForRecord() const {
        // 200 tries, 50 ms apart, so the wait ends after about ten seconds.
        for (int i = 0; i < 200; ++i) {
            std::ifstream in(record());
            if (in) {
                std::stringstream text;
                text << in.rdbuf();
                return text.str();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "(nothing recorded)";
    }

private:
    fs::path dir_;
};

TEST(OpenInBrowser, HandsTheAddressToTheOpenerAsOneArgument) {
    // A shell would act on the space, the semicolon, $( ) and the bar. The recorder prints one
    // argument a line, so an address that was split would come back as several lines.
    const std::string url = "http://127.0.0.1:8080/a b;$(touch x)|c";
    struct Case {
        const char* name;
        const char* display;
        const char* wayland;
        bool xorg;
    };
    // Each row offers one sign of a graphical session. A nullptr unsets the variable, while ""
    // leaves it set but empty.
    const Case cases[] = {
        {"DISPLAY", ":0", nullptr, false},
        {"WAYLAND_DISPLAY", "", "wayland-0", false},
        {"Xorg on the path", nullptr, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePath path;
        path.addRecorder("xdg-open");
        if (c.xorg) path.addProgram("Xorg");
        // Declared after the directory, so PATH is restored before the directory is removed.
        ScopedEnv pathEnv("PATH", path.dir().c_str());
        ScopedEnv display("DISPLAY", c.display);
        ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
        auto message = http::OpenInBrowser(url);
        ASSERT_TRUE(message.ok()) << message.errorText();
        EXPECT_EQ(*message, "Opened in system default web browser");
        EXPECT_EQ(path.waitForRecord(), url + "\n");
        EXPECT_FALSE(fs::exists(path.dir() / "x"));
    }
}

TEST(OpenInBrowser, Failures) {
    FakePath path;
    ScopedEnv pathEnv("PATH", path.dir().c_str());
    {
        // An unset and an empty variable must both count as no display, and there is no Xorg in
        // the directory either.
        ScopedEnv display("DISPLAY", nullptr);
        ScopedEnv wayland("WAYLAND_DISPLAY", "");
        auto message = http::OpenInBrowser("https://example.org:443/");
        ASSERT_FALSE(message.ok());
        EXPECT_EQ(message.errorText(), "No gui is available, check 'webmode' setting");
    }
    ScopedEnv display("DISPLAY", ":0");
    auto message = http::OpenInBrowser("https://example.org:443/");
    ASSERT_FALSE(message.ok());
    EXPECT_EQ(message.errorText(), "exec: \"xdg-open\": executable file not found in $PATH");
}

}  // namespace
