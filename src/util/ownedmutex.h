// A mutex that knows which thread holds it. The way out of the program may
// begin on a thread that holds the client's lock (a key's action) or on one
// that does not (a signal); it must let go of the lock in the first case
// and must not touch it in the second.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace util {

class OwnedMutex {
public:
    void lock() {
        m_.lock();
        owner_ = std::this_thread::get_id();
    }
    bool try_lock() {
        if (!m_.try_lock()) return false;
        owner_ = std::this_thread::get_id();
        return true;
    }
    template <class Clock, class Duration>
    bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
        if (!m_.try_lock_until(deadline)) return false;
        owner_ = std::this_thread::get_id();
        return true;
    }
    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& patience) {
        return try_lock_until(std::chrono::steady_clock::now() + patience);
    }
    void unlock() {
        owner_ = std::thread::id();
        m_.unlock();
    }
    bool HeldHere() const { return owner_.load() == std::this_thread::get_id(); }
    // For a thread that never returns to the scope that took the lock (it is
    // ending the process): lets go of the lock if this thread holds it.
    void ReleaseIfHeldHere() {
        if (HeldHere()) unlock();
    }

private:
    std::timed_mutex m_;
    std::atomic<std::thread::id> owner_{};
};

}  // namespace util
