// What a load running on a thread of its own shares with whoever started
// it: a request to stop, and how many bytes have arrived so far.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace util {

// The message of a load that was asked to stop.
inline constexpr const char* kCancelledMessage = "Loading cancelled";

class LoadControl {
public:
    struct Progress {
        std::uint64_t bytes = 0;
        std::uint64_t total = 0;  // 0 when the server did not say
    };

    void Cancel() { cancelled_.store(true); }
    bool Cancelled() const { return cancelled_.load(); }
    // A stop that keeps what arrived (part of the page is on screen): the
    // transport ends as if the server had closed, and says so.
    void CancelKeeping() {
        keeping_.store(true);
        cancelled_.store(true);
    }
    bool Keeping() const { return keeping_.load(); }
    void MarkKept() { kept_.store(true); }
    bool Kept() const { return kept_.load(); }
    // Whoever shows the document while it arrives is handed every piece of
    // the response as it is read, on the load's own thread.
    void Watch(std::function<void(std::string_view)> watcher) { watcher_ = std::move(watcher); }
    void Received(std::string_view piece) {
        bytes_.fetch_add(piece.size());
        if (watcher_) watcher_(piece);
    }
    void Arrived(std::size_t n) { bytes_.fetch_add(n); }
    void SetTotal(std::uint64_t total) { total_.store(total); }
    // The server fell silent before the end: what arrived is all there is.
    void MarkStoppedShort() { stoppedShort_.store(true); }
    bool StoppedShort() const { return stoppedShort_.load(); }
    Progress progress() const { return {bytes_.load(), total_.load()}; }

private:
    std::atomic<bool> cancelled_{false};
    std::atomic<std::uint64_t> bytes_{0};
    std::atomic<std::uint64_t> total_{0};
    std::atomic<bool> stoppedShort_{false};
    std::atomic<bool> keeping_{false};
    std::atomic<bool> kept_{false};
    std::function<void(std::string_view)> watcher_;
};

// The message of a document shown as far as it arrived.
inline constexpr const char* kStoppedShortMessage = "The server stopped sending; showing what arrived";
// The message of a load stopped by the user once part of its page showed.
inline constexpr const char* kKeptMessage = "Loading cancelled; showing what arrived";

// The load control of the calling thread, or null. Transports report to it
// so that their signatures need not carry it through every layer.
LoadControl* CurrentLoad();

// Makes `control` the calling thread's load control while it lives.
class LoadScope {
public:
    explicit LoadScope(LoadControl& control);
    ~LoadScope();
    LoadScope(const LoadScope&) = delete;
    LoadScope& operator=(const LoadScope&) = delete;

private:
    LoadControl* previous_;
};

// Counts `n` bytes against the thread's load, if there is one.
inline void ReportArrived(std::size_t n) {
    if (LoadControl* l = CurrentLoad()) l->Arrived(n);
}
// Counts `piece` against the thread's load and hands it to its watcher.
inline void ReportReceived(std::string_view piece) {
    if (LoadControl* l = CurrentLoad()) l->Received(piece);
}
// Whether the thread's load asked to stop keeps what arrived; if so, it is
// marked as kept.
inline bool KeepWhatArrived() {
    LoadControl* l = CurrentLoad();
    if (l == nullptr || !l->Keeping()) return false;
    l->MarkKept();
    return true;
}
// Whether the thread's load was asked to stop.
inline bool LoadCancelled() {
    const LoadControl* l = CurrentLoad();
    return l != nullptr && l->Cancelled();
}

}  // namespace util
