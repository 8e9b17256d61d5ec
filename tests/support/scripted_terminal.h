// A terminal for in-process tests of the client: keys and lines come from
// a script, every byte written is recorded, and the size is fixed unless a
// test changes it or makes it unreadable. A line is taken from the scripted
// lines, or else typed from the scripted keys as on a real terminal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "cui/terminal.h"

namespace testsupport {

class ScriptedTerminal final : public cui::Terminal {
public:
    void keys(std::u32string keys) {
        std::scoped_lock lock(mu_);
        for (char32_t c : keys) keys_.push_back(cui::KeyEvent::Char(c));
    }
    void events(std::initializer_list<cui::KeyEvent> events) {
        std::scoped_lock lock(mu_);
        keys_.insert(keys_.end(), events.begin(), events.end());
    }
    void lines(std::initializer_list<std::string> lines) {
        std::scoped_lock lock(mu_);
        for (const std::string& l : lines) lines_.push_back(l);
    }
    // Everything written so far, and forgets it.
    std::string take() {
        std::scoped_lock lock(mu_);
        return std::exchange(written_, {});
    }
    // Measure fails from now on (the terminal cannot be asked).
    void failMeasure() {
        std::scoped_lock lock(mu_);
        measureFails_ = true;
    }
    // How often a key was asked for when the script had none left.
    int emptyReads() {
        std::scoped_lock lock(mu_);
        return emptyReads_;
    }

    void Write(std::string_view bytes) override {
        std::scoped_lock lock(mu_);
        written_.append(bytes);
    }
    std::optional<cui::KeyEvent> ReadKey(const std::atomic<bool>* stop) override {
        std::unique_lock lock(mu_);
        if (!keys_.empty()) {
            cui::KeyEvent k = keys_.front();
            keys_.pop_front();
            return k;
        }
        if (stop != nullptr) {
            // Waits, as a real terminal would, until the load is over.
            cv_.wait_for(lock, std::chrono::seconds(20), [&] { return stop->load(); });
            return std::nullopt;
        }
        ++emptyReads_;
        return cui::KeyEvent::Char(0);  // a key that does nothing
    }
    void Interrupt() override {
        std::scoped_lock lock(mu_);
        cv_.notify_all();
    }
    void Unread(const std::vector<cui::KeyEvent>& keys) override {
        std::scoped_lock lock(mu_);
        keys_.insert(keys_.begin(), keys.begin(), keys.end());
    }
    util::Result<std::string> ReadLine(std::string_view prompt, bool,
                                       const std::vector<std::string>* recall) override {
        std::scoped_lock lock(mu_);
        written_.append(prompt);
        if (!lines_.empty()) {
            std::string l = lines_.front();
            lines_.pop_front();
            return l;
        }
        cui::LineEditor editor;
        editor.Recall(recall);
        while (!keys_.empty()) {
            cui::KeyEvent k = keys_.front();
            keys_.pop_front();
            switch (editor.Feed(k)) {
                case cui::LineEditor::State::Entered: return editor.Text();
                case cui::LineEditor::State::Closed: return util::Err("Closed", util::ErrorKind::Cancelled);
                case cui::LineEditor::State::Editing: break;
            }
        }
        return util::Err("EOF");
    }
    util::Result<std::optional<cui::Size>> Measure() override {
        std::scoped_lock lock(mu_);
        if (measureFails_) return util::Err("Unable to retrieve terminal size");
        return std::optional<cui::Size>(cui::Size{24, 80});
    }
    void AwaitResize() override {
        // The size never changes; a poller waits as long as a test may run,
        // then measures again.
        std::unique_lock lock(mu_);
        resizeCv_.wait_for(lock, std::chrono::seconds(20));
    }
    util::Result<std::string> Lend(
        const std::function<util::Result<std::string>()>& program) override {
        return program();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::condition_variable resizeCv_;
    std::deque<cui::KeyEvent> keys_;
    std::deque<std::string> lines_;
    std::string written_;
    int emptyReads_ = 0;
    bool measureFails_ = false;
};

}  // namespace testsupport
