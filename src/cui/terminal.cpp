#include "cui/terminal.h"

#include <cstdio>

#include "cui/cui.h"
#include "util/process.h"

namespace cui {

namespace {

class Real final : public Terminal {
public:
    void Write(std::string_view bytes) override { cui::Write(bytes); }

    std::optional<KeyEvent> ReadKey(const std::atomic<bool>* stop) override {
        std::optional<char32_t> c;
        if (stop == nullptr)
            c = Getch();
        else
            c = GetchUnless(*stop);
        if (!c) return std::nullopt;
        if (*c == U'@' && InputEnded()) return KeyEvent{Key::Ended, 0};
        return KeyEvent::Char(*c);
    }

    void Interrupt() override { WakeKeyWaiters(); }

    util::Result<std::string> ReadLine(std::string_view prompt, bool secret) override {
        return secret ? GetSecretLine(prompt) : GetLine(prompt);
    }

    util::Result<std::optional<Size>> Measure() override {
        auto r = util::RunCapture({"stty", "size"}, util::Stdin::Inherit, util::Stderr::Discard);
        if (!r || !r->exit.success()) return util::Err("Unable to retrieve terminal size");
        Size size;
        if (std::sscanf(r->out.c_str(), "%d %d", &size.rows, &size.cols) != 2)
            return std::optional<Size>();
        return std::optional<Size>(size);
    }

    util::Result<std::string> Lend(
        const std::function<util::Result<std::string>()>& program) override {
        HoldInput(true);
        auto r = program();
        HoldInput(false);
        return r;
    }
};

}  // namespace

Terminal& RealTerminal() {
    static Real real;
    return real;
}

}  // namespace cui
