#include "cui/terminal.h"

#include "cui/cui.h"

namespace cui {

namespace {

class Real final : public Terminal {
public:
    void Write(std::string_view bytes) override { cui::Write(bytes); }

    std::optional<KeyEvent> ReadKey(const std::atomic<bool>* stop) override {
        if (stop == nullptr) return Getch();
        return GetchUnless(*stop);
    }

    void Interrupt() override { WakeKeyWaiters(); }

    void Unread(const std::vector<KeyEvent>& keys) override { cui::Unread(keys); }

    util::Result<std::string> ReadLine(std::string_view prompt, bool secret,
                                       const std::vector<std::string>* recall) override {
        return secret ? GetSecretLine(prompt) : GetLine(prompt, recall);
    }

    util::Result<std::optional<Size>> Measure() override {
        util::Result<Size> size = MeasureTerm();
        if (!size) return size.error();
        return std::optional<Size>(*size);
    }

    void AwaitResize() override { cui::AwaitResize(); }

    // The program gets a clear screen; whatever way it ends, it may have
    // left the terminal in any state: a full reset, then browsing mode again.
    util::Result<std::string> Lend(
        const std::function<util::Result<std::string>()>& program) override {
        HoldInput(true);
        cui::Write("\033[2J\033[0;0H");
        struct Restore {
            ~Restore() {
                ResetTerm();
                InitTerm();
                HoldInput(false);
            }
        } restore;
        return program();
    }
};

}  // namespace

Terminal& RealTerminal() {
    static Real real;
    return real;
}

}  // namespace cui
