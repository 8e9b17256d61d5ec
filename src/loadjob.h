// A load on a thread of its own, and where the loads of tabs not on screen
// wait their turn. Shared between the client and the load's threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "outcome.h"
#include "util/load.h"

// Where the loads of tabs not on screen wait their turn: at most
// kBackgroundLoads run at once. The tab on screen's load never waits.
struct LoadGate {
    static constexpr int kBackgroundLoads = 4;
    std::mutex m;
    std::condition_variable cv;
    int running = 0;
    std::atomic<int> shown{0};
};

// A load on a thread of its own. Shared with that thread, which may outlive
// the wait for it when the load is abandoned.
struct LoadJob {
    util::LoadControl control;
    std::mutex m;
    std::condition_variable cv;
    std::atomic<bool> done{false};
    // Done or abandoned: nobody waits for it any more.
    std::atomic<bool> over{false};
    Outcome outcome;
    // What the progress figure follows ("Loading...", "Saving NAME ..."),
    // guarded by m.
    std::string label;
    // A save rather than a page.
    bool save = false;
    // The page's first screen has just been drawn: its progress is told
    // from now on rather than after a second (guarded by m).
    bool firstShown = false;
    // Where it waits for its turn, and whether it took a background place.
    std::shared_ptr<LoadGate> gate;
    bool counted = false;
    // Says how much has arrived; joined by whoever waits for the end.
    std::thread progress;

    void abandon() {
        control.Cancel();
        {
            std::scoped_lock lock(m);
            over = true;
        }
        cv.notify_all();
        std::scoped_lock lock(gate->m);
        gate->cv.notify_all();
    }
    // Stops the load keeping what arrived: it ends as if the server had
    // closed, and whoever waits for it waits for that.
    void keep() {
        control.CancelKeeping();
        std::scoped_lock lock(gate->m);
        gate->cv.notify_all();
    }
    // Waits for a place when its tab is not on screen; false when abandoned
    // meanwhile.
    bool await(int tabId) {
        std::unique_lock lock(gate->m);
        gate->cv.wait(lock, [&] {
            return control.Cancelled() || gate->shown == tabId ||
                   gate->running < LoadGate::kBackgroundLoads;
        });
        if (control.Cancelled()) return false;
        if (gate->shown != tabId) {
            ++gate->running;
            counted = true;
        }
        return true;
    }
    void release() {
        if (!counted) return;
        std::scoped_lock lock(gate->m);
        --gate->running;
        counted = false;
        gate->cv.notify_all();
    }
};

