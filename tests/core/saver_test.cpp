// The configuration file's saves through the client: one at a time and in
// order on the saver's thread, never holding the client while a lock is
// waited for; a lock that cannot be had saves nothing and loses nothing;
// the way out tries one more save and says what it could not save.
#include "saver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "client.h"
#include "settings.h"
#include "support/client_fixture.h"
#include "support/scripted_server.h"
#include "support/env.h"
#include "util/savefile.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testsupport::readFile;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class Saves : public testsupport::ClientFixture {
protected:
    // A command line typed at the key loop; it returns without waiting for
    // the save it asks for.
    void command(const std::string& line) {
        term_.keys(U":");
        term_.lines({line});
        c_->TakeControlInput();
    }
    // A first start on an empty configuration directory.
    void restart() {
        fs::remove_all(dir_ + "/config");
        OptionMap settings = defaultOptions();
        settings["configlocation"] = dir_ + "/config";
        settings["savelocation"] = dir_;
        ASSERT_FALSE(initClient(std::move(settings)));
        c_ = quillmarsh;
        c_->UseTerminal(term_);
        c_->Height = 24;
        c_->Width = 80;
        term_.take();
    }
    std::string file() const { return configFilePath(); }
    std::string lock() const { return configFilePath() + ".lock"; }
    void breakLock() {
        fs::remove_all(lock());
        ASSERT_EQ(mkdir(lock().c_str(), 0755), 0);
    }
};

TEST_F(Saves, OneAtATimeInOrderWithoutHoldingTheClient) {
    // Another instance is in the middle of a save.
    std::optional<util::SaveLock> other(std::in_place, lock());
    ASSERT_FALSE(other->failure());
    const std::string before = readFile(file());
    term_.take();
    command("a gopher://h/1/one One");
    command("a gopher://h/1/two Two");
    command("set theme inverse");
    // The changes are in force at once; the file waits, and so does what
    // the commands have to say. Keys and redraws are not held up.
    EXPECT_EQ(c_->BookMarks.Titles, (std::vector<std::string>{"One", "Two"}));
    EXPECT_EQ(c_->Options["theme"], "inverse");
    std::this_thread::sleep_for(300ms);
    {
        std::unique_lock held(c_->mu, std::defer_lock);
        ASSERT_TRUE(held.try_lock_for(2s)) << "the client is held while the lock is waited for";
        EXPECT_EQ(c_->Message, "");
        c_->Draw();
    }
    EXPECT_EQ(readFile(file()), before);

    other.reset();
    ASSERT_TRUE(c_->SettleSaves());
    const std::string text = readFile(file());
    EXPECT_TRUE(contains(text, "[BOOKMARKS]\nOne=gopher://h/1/one\nTwo=gopher://h/1/two\n")) << text;
    EXPECT_TRUE(contains(text, "theme=inverse\n")) << text;
    // Each command's message once the file holds its change, in order.
    const std::string screen = term_.take();
    const auto added = screen.find("Bookmark added successfully");
    const auto set = screen.find("theme is now set to \"inverse\"");
    ASSERT_NE(added, std::string::npos);
    ASSERT_NE(set, std::string::npos);
    EXPECT_LT(added, set);
    EXPECT_EQ(c_->Message, "theme is now set to \"inverse\"");
    EXPECT_FALSE(c_->MessageIsErr);
}

TEST_F(Saves, ALockThatCannotBeHadSavesNothingAndLosesNothing) {
    const std::string victim = dir_ + "/victim";
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        const char* reason;
    } const cases[] = {
        {"a directory", [](const std::string& p) { mkdir(p.c_str(), 0755); }, "Is a directory"},
        {"a symbolic link", [&](const std::string& p) { EXPECT_EQ(symlink(victim.c_str(), p.c_str()), 0); },
         "Is a symbolic link"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        restart();
        std::ofstream(victim) << "not a lock\n";
        fs::remove(lock());
        k.make(lock());
        const std::string notSaved = "Not saved: cannot lock " + lock() + ": " + k.reason;
        const std::string before = readFile(file());

        // A visit's save with nothing to save says nothing.
        {
            std::scoped_lock held(c_->mu);
            c_->apply(Outcome{outcome::Say{"the page", false}, true}, LoadRequest{});
        }
        ASSERT_TRUE(c_->SettleSaves());
        EXPECT_EQ(c_->Message, "the page");

        command("a gopher://h/1/kept Kept");
        ASSERT_TRUE(c_->SettleSaves());
        EXPECT_EQ(c_->Message, notSaved);
        EXPECT_TRUE(c_->MessageIsErr);
        EXPECT_EQ(c_->BookMarks.Titles, std::vector<std::string>{"Kept"});
        // A pin a visit made, whose save cannot be had either, is said.
        c_->Certs.Add("127.0.0.1", "AA:BB;20991231235959Z");
        {
            std::scoped_lock held(c_->mu);
            c_->apply(Outcome{outcome::Say{"the page", false}, true}, LoadRequest{});
        }
        ASSERT_TRUE(c_->SettleSaves());
        EXPECT_EQ(c_->Message, notSaved);
        EXPECT_EQ(readFile(file()), before);
        EXPECT_EQ(readFile(victim), "not a lock\n");

        // Once the lock is a file again, the next save writes all of it.
        fs::remove_all(lock());
        command("set theme inverse");
        ASSERT_TRUE(c_->SettleSaves());
        EXPECT_EQ(c_->Message, "theme is now set to \"inverse\"");
        const std::string text = readFile(file());
        EXPECT_TRUE(contains(text, "[BOOKMARKS]\nKept=gopher://h/1/kept\n")) << text;
        EXPECT_TRUE(contains(text, "[CERTS]\n127.0.0.1=AA:BB;20991231235959Z\n")) << text;
        EXPECT_TRUE(contains(text, "theme=inverse\n")) << text;
        EXPECT_EQ(readFile(victim), "not a lock\n");
    }
}

TEST_F(Saves, TheWayOutTriesOneMoreSave) {
    std::optional<util::SaveLock> other;
    struct Case {
        const char* name;
        std::function<void()> change;
        // What is left, as the way out says it; none: everything saved.
        std::function<std::optional<std::string>()> left;
    } const cases[] = {
        {"nothing changed", [] {}, [] { return std::nullopt; }},
        {"a pin no save was asked for yet",
         [&] { c_->Certs.Add("127.0.0.1", "AA:BB"); },
         [] { return std::nullopt; }},
        {"a bookmark whose save found the lock a directory",
         [&] {
             breakLock();
             command("a gopher://h/1/x X");
             ASSERT_TRUE(c_->SettleSaves());
         },
         [&] {
             return std::optional<std::string>("Not saved: 1 changes to " + file() + ": cannot lock " + lock() +
                                               ": Is a directory");
         }},
        {"two changes while another instance holds the lock throughout",
         [&] {
             other.emplace(lock());
             command("a gopher://h/1/x X");
             command("set theme inverse");
         },
         [&] {
             return std::optional<std::string>("Not saved: 2 changes to " + file() + ": cannot lock " + lock() +
                                               ": held by another process");
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        restart();
        const std::string before = readFile(file());
        k.change();
        std::optional<Unsaved> unsaved = c_->SaveBeforeExit(std::chrono::steady_clock::now() + 500ms);
        std::optional<std::string> want = k.left();
        ASSERT_EQ(unsaved.has_value(), want.has_value());
        if (want) {
            EXPECT_EQ(unsaved->Text(), *want);
            EXPECT_EQ(readFile(file()), before) << "nothing is written without the lock";
        }
        other.reset();
    }
    // What the pin case saved is in the file.
    restart();
    c_->Certs.Add("127.0.0.1", "AA:BB");
    ASSERT_FALSE(c_->SaveBeforeExit(std::chrono::steady_clock::now() + 500ms));
    EXPECT_TRUE(contains(readFile(file()), "[CERTS]\n127.0.0.1=AA:BB\n"));
    // After it the saver takes no more requests: the program is ending.
    command("set theme inverse");
    ASSERT_TRUE(c_->SettleSaves());
    EXPECT_FALSE(contains(readFile(file()), "theme=inverse"));
}

TEST_F(Saves, TheWayOutAbandonsLoads) {
    // A server that answers nothing until the browser goes.
    std::atomic<bool> asked{false};
    testsupport::ScriptedServer server([&](int fd) {
        asked = true;
        testsupport::waitForClose(fd);
    });
    c_->VisitInBackground("gopher://127.0.0.1:" + server.port() + "/0/slow");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!asked && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(asked);
    EXPECT_FALSE(c_->SaveBeforeExit(std::chrono::steady_clock::now() + 500ms));
    bool cancelled = false;
    while (!cancelled && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        std::scoped_lock held(c_->mu);
        cancelled = c_->Message == "Loading cancelled";
    }
    EXPECT_TRUE(cancelled);
    std::this_thread::sleep_for(100ms);  // the visit's thread is done with the client
}

}  // namespace
