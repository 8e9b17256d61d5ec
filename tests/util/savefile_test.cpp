// The lock beside a saved file: taken only when it is a regular file of its
// own, never gone around.
#include "util/savefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "support/env.h"

namespace {

using namespace std::chrono_literals;

using testsupport::readFile;

TEST(SaveLock, OnlyARegularFileOfItsOwnIsTaken) {
    testsupport::TempDir tmp;
    const std::string dir = tmp.path().string();
    const std::string elsewhere = dir + "/elsewhere";
    std::ofstream(elsewhere) << "not to be touched\n";
    const std::string held = dir + "/held.lock";
    std::optional<util::SaveLock> holder;
    std::atomic<bool> ending{true};
    struct Case {
        const char* name;
        std::string path;
        std::function<void(const std::string&)> make;
        const std::atomic<bool>* giveUp;
        std::optional<std::string> reason;  // none: taken
    } const cases[] = {
        {"new", dir + "/new.lock", [](const std::string&) {}, nullptr, std::nullopt},
        {"a regular file", dir + "/file.lock", [](const std::string& p) { std::ofstream(p) << "x"; },
         nullptr, std::nullopt},
        {"a directory", dir + "/dir.lock", [](const std::string& p) { mkdir(p.c_str(), 0755); }, nullptr,
         "Is a directory"},
        {"a link to a file", dir + "/link.lock",
         [&](const std::string& p) { EXPECT_EQ(symlink(elsewhere.c_str(), p.c_str()), 0); }, nullptr,
         "Is a symbolic link"},
        {"a link to nowhere", dir + "/dangling.lock",
         [&](const std::string& p) { EXPECT_EQ(symlink((dir + "/nowhere").c_str(), p.c_str()), 0); }, nullptr,
         "Is a symbolic link"},
        {"a FIFO", dir + "/fifo.lock", [](const std::string& p) { mkfifo(p.c_str(), 0644); }, nullptr,
         "Not a regular file"},
        {"under a file", elsewhere + "/x.lock", [](const std::string&) {}, nullptr, "Not a directory"},
        {"held elsewhere", held, [&](const std::string& p) { holder.emplace(p); }, nullptr,
         "held by another process"},
        {"held, and the program ending", held, [](const std::string&) {}, &ending,
         "the program is ending"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make(c.path);
        util::SaveLock lock(c.path, std::chrono::steady_clock::now() + 100ms, c.giveUp);
        if (!c.reason) {
            EXPECT_FALSE(lock.failure()) << *lock.failure();
            continue;
        }
        ASSERT_TRUE(lock.failure());
        EXPECT_EQ(*lock.failure(), "cannot lock " + c.path + ": " + *c.reason);
    }
    EXPECT_EQ(readFile(elsewhere), "not to be touched\n");
    struct stat st;
    EXPECT_NE(lstat((dir + "/nowhere").c_str(), &st), 0) << "nothing is made at the end of a link";
    // Once the holder lets go, the lock is free.
    holder.reset();
    EXPECT_FALSE(util::SaveLock(held, 100ms).failure());
}

}  // namespace
