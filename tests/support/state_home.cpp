// Every test program keeps the browser's state (the history file) in a
// directory of its own, never in the home directory of whoever runs it, and
// that directory is its HOME too, so that no default (the save directory,
// the configuration's, the subscriptions') leads into the real one. Tests that want a
// particular place set XDG_STATE_HOME or HOME themselves.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

struct StateHome {
    std::string dir;
    pid_t owner = getpid();

    StateHome() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qm-state-XXXXXX").string();
        // Without a directory of its own the state goes nowhere that exists.
        dir = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
        setenv("XDG_STATE_HOME", dir.empty() ? "/nonexistent/qm-state" : dir.c_str(), 1);
        setenv("HOME", dir.empty() ? "/nonexistent/qm-state" : dir.c_str(), 1);
        // The subscriptions file lives beside the state, never in the
        // data directory of whoever runs the tests.
        setenv("XDG_DATA_HOME", dir.empty() ? "/nonexistent/qm-state" : (dir + "/share").c_str(), 1);
    }
    ~StateHome() {
        // A forked child that exits normally must not take it from its parent.
        if (dir.empty() || getpid() != owner) return;
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

const StateHome stateHome;

}  // namespace
