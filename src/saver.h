// The configuration file's saves: one at a time, in the order they were
// asked for, on one thread of their own. Each copies the records under the
// client lock, waits for the file's lock and writes without it, and takes
// the merged file back under the client lock; so a save held up by another
// instance never holds up the keys or the screen.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "settings.h"
#include "util/ownedmutex.h"
#include "util/result.h"

// How a save went.
struct SaveReport {
    // Why the file was not written, if it was not; the kind NotLocked when
    // its lock could not be had.
    std::optional<util::Error> error;
    // Where an unreadable file was moved, else empty.
    std::string note;
    // The changes the file still lacks after this save.
    std::size_t unsaved = 0;
};

// What is left unsaved as the program ends.
struct Unsaved {
    std::size_t changes = 0;
    std::string path;    // the configuration file
    std::string reason;  // why the last save did not write it
    // "Not saved: N changes to PATH: REASON".
    std::string Text() const;
};

class Saver {
public:
    using Done = std::function<void(const SaveReport&)>;

    // `guard` is the client lock, which guards `records`.
    Saver(util::OwnedMutex& guard, ConfigRecords records);
    ~Saver();
    Saver(const Saver&) = delete;
    Saver& operator=(const Saver&) = delete;

    // With the client lock held: a save of the records as they are when it
    // starts. `done` runs under the client lock once the save has been
    // tried. Requests that wait together are served by one save.
    void Request(Done done);
    // Without the client lock: waits until every save asked for so far has
    // been tried; false when `patience` ran out first.
    bool Settle(std::chrono::milliseconds patience);
    // The way out, without the client lock: the save in progress gives up,
    // those waiting are dropped, and one more save (after `first`, under the
    // client lock) is tried until `deadline`. What is still unsaved, if
    // anything. The saver does nothing more after it.
    std::optional<Unsaved> Final(std::chrono::steady_clock::time_point deadline,
                                 std::function<void()> first);

private:
    void run();
    void saveBatch(std::deque<Done> batch);
    std::optional<Unsaved> finalSave();

    util::OwnedMutex& guard_;
    ConfigRecords records_;

    std::mutex m_;
    std::condition_variable cv_;
    // All guarded by m_.
    std::deque<Done> queue_;
    bool busy_ = false;
    bool stop_ = false;
    bool finalAsked_ = false;
    bool finalDone_ = false;
    std::chrono::steady_clock::time_point finalDeadline_;
    std::function<void()> finalFirst_;
    std::optional<Unsaved> finalResult_;
    // What the last save left unsaved, and why.
    std::size_t lastUnsaved_ = 0;
    std::string lastReason_;

    // Set once the program is on its way out.
    std::atomic<bool> ending_{false};
    std::thread thread_;
};
