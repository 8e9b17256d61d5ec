#include "saver.h"

#include <algorithm>
#include <utility>

#include "util/savefile.h"

namespace {

// How long Final waits for the saver beyond its deadline: the write that
// follows the lock is the time of a small file's write and sync.
constexpr auto kFinalGrace = std::chrono::milliseconds(1000);

}  // namespace

std::string Unsaved::Text() const {
    return "Not saved: " + std::to_string(changes) + " changes to " + path + ": " + reason;
}

Saver::Saver(util::OwnedMutex& guard, ConfigRecords records)
    : guard_(guard), records_(records), thread_([this] { run(); }) {}

Saver::~Saver() {
    {
        std::scoped_lock q(m_);
        stop_ = true;
        ending_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void Saver::Request(Done done) {
    {
        std::scoped_lock q(m_);
        if (ending_) return;
        queue_.push_back(std::move(done));
    }
    cv_.notify_all();
}

bool Saver::Settle(std::chrono::milliseconds patience) {
    std::unique_lock q(m_);
    return cv_.wait_for(q, patience, [&] { return (queue_.empty() && !busy_) || finalDone_ || stop_; });
}

std::optional<Unsaved> Saver::Final(std::chrono::steady_clock::time_point deadline,
                                    std::function<void()> first) {
    std::unique_lock q(m_);
    ending_ = true;
    if (!finalAsked_) {
        finalAsked_ = true;
        finalDeadline_ = deadline;
        finalFirst_ = std::move(first);
    }
    cv_.notify_all();
    if (!cv_.wait_until(q, deadline + kFinalGrace, [&] { return finalDone_; })) {
        // The saver is stuck (the client lock was never free): say what was
        // last known.
        if (lastUnsaved_ == 0 && queue_.empty()) return std::nullopt;
        return Unsaved{std::max<std::size_t>(lastUnsaved_, 1), configFilePath(),
                       lastReason_.empty() ? "the last save did not finish in time" : lastReason_};
    }
    return finalResult_;
}

void Saver::run() {
    std::unique_lock q(m_);
    while (true) {
        cv_.wait(q, [&] { return stop_ || finalAsked_ || !queue_.empty(); });
        if (stop_) return;
        if (finalAsked_) {
            // One more save takes in whatever those waiting would have.
            queue_.clear();
            busy_ = true;
            q.unlock();
            std::optional<Unsaved> result = finalSave();
            q.lock();
            busy_ = false;
            finalResult_ = std::move(result);
            finalDone_ = true;
            cv_.notify_all();
            cv_.wait(q, [&] { return stop_; });
            return;
        }
        std::deque<Done> batch = std::exchange(queue_, {});
        busy_ = true;
        q.unlock();
        saveBatch(std::move(batch));
        q.lock();
        busy_ = false;
        cv_.notify_all();
    }
}

void Saver::saveBatch(std::deque<Done> batch) {
    ConfigSnapshot snapshot;
    {
        std::scoped_lock lock(guard_);
        if (ending_) return;
        snapshot = SnapshotConfig(records_);
    }
    auto written = WriteConfig(snapshot, std::chrono::steady_clock::now() + util::SaveLock::kPatience,
                               &ending_);
    std::scoped_lock lock(guard_);
    SaveReport report;
    // A written file is taken back even on the way out: the last save
    // counts from it.
    if (written) {
        AdoptConfig(records_, *written);
        report.note = written->note;
    } else {
        report.error = written.error();
    }
    report.unsaved = UnsavedConfigChanges(records_);
    {
        std::scoped_lock q(m_);
        lastUnsaved_ = report.unsaved;
        lastReason_ = written ? std::string() : written.errorText();
    }
    // On the way out nothing more is shown.
    if (ending_) return;
    for (Done& done : batch) done(report);
}

std::optional<Unsaved> Saver::finalSave() {
    std::unique_lock lock(guard_, std::defer_lock);
    if (!lock.try_lock_until(finalDeadline_)) {
        std::scoped_lock q(m_);
        if (lastUnsaved_ == 0) return std::nullopt;
        return Unsaved{lastUnsaved_, configFilePath(), lastReason_};
    }
    if (finalFirst_) finalFirst_();
    // Nothing to write: the file is left as it is (an unreadable one too).
    if (UnsavedConfigChanges(records_) == 0) return std::nullopt;
    // The client lock is held to the end: the program is ending, and the
    // count below must be what is left.
    const ConfigSnapshot snapshot = SnapshotConfig(records_);
    auto written = WriteConfig(snapshot, finalDeadline_);
    if (written) AdoptConfig(records_, *written);
    const std::size_t unsaved = UnsavedConfigChanges(records_);
    if (unsaved == 0) return std::nullopt;
    return Unsaved{unsaved, snapshot.path,
                   written ? std::string("changed while it was being saved") : written.errorText()};
}
