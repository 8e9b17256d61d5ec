// Opening local paths: regular files and directories, and everything else
// refused at once rather than read without end or waited for.
#include "local/local.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace {

class Local : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qm-local-XXXXXX";
        dir_ = mkdtemp(tmpl);
        std::ofstream(dir_ + "/file.txt") << "some text\n";
        ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0644), 0);
        ASSERT_EQ(symlink("/dev/zero", (dir_ + "/zero").c_str()), 0);
        socket_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = dir_ + "/socket";
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    void TearDown() override {
        close(socket_);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    std::string dir_;
    int socket_ = -1;
};

TEST_F(Local, OnlyRegularFilesAndDirectoriesAreOpened) {
    struct Case {
        std::string path;
        std::string error;  // empty: opened
    } cases[] = {
        {dir_ + "/file.txt", ""},
        {dir_, ""},
        // A FIFO without a writer would wait for ever; the devices would be
        // read without end or take the keyboard's input.
        {dir_ + "/fifo", "Not a regular file: " + dir_ + "/fifo"},
        {dir_ + "/zero", "Not a regular file: " + dir_ + "/zero"},
        {dir_ + "/socket", "Not a regular file: " + dir_ + "/socket"},
        {"/dev/null", "Not a regular file: /dev/null"},
        {"/dev/tty", "Not a regular file: /dev/tty"},
        {dir_ + "/none", "Invalid system path: " + dir_ + "/none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto opened = local::Open(c.path);
        EXPECT_EQ(opened ? "" : opened.errorText(), c.error);

        // Reading a whole file follows the same rule; a directory is no file.
        bool missing = true;
        auto text = local::ReadRegularFile(c.path, &missing);
        EXPECT_EQ(missing, c.path == dir_ + "/none");
        std::string want = c.path == dir_ ? "Not a regular file: " + dir_ : c.error;
        if (missing) want = "open " + c.path + ": No such file or directory";
        EXPECT_EQ(text ? "" : text.errorText(), want);
    }
    auto file = local::Open(dir_ + "/file.txt");
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(file->text, "some text\n");
    EXPECT_EQ(local::ReadRegularFile(dir_ + "/file.txt").value(), "some text\n");
}

}  // namespace
