#include "client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "cui/cui.h"
#include "finger/finger.h"
#include "gopher/gopher.h"
#include "http/http_render.h"
#include "http/open_browser_linux.h"
#include "local/local.h"
#include "settings.h"
#include "telnet/telnet.h"
#include "util/process.h"
#include "util/text.h"

#ifndef QM_VERSION
#define QM_VERSION ""
#endif
#ifndef QM_BUILD
#define QM_BUILD ""
#endif

const std::string version = QM_VERSION;
const std::string build = QM_BUILD;
const std::string helplocation = "gopher://" + std::string(kGuideHost) + ":70/1/user-guide.map";
config::Config settings;
client* quillmarsh = nullptr;

// ---- The client lock.

void ClientMutex::lock() {
    std::unique_lock lk(m_);
    auto me = std::this_thread::get_id();
    if (depth_ > 0 && owner_ == me) {
        ++depth_;
        return;
    }
    cv_.wait(lk, [&] { return depth_ == 0; });
    owner_ = me;
    depth_ = 1;
}

bool ClientMutex::try_lock() {
    std::unique_lock lk(m_);
    auto me = std::this_thread::get_id();
    if (depth_ > 0 && owner_ != me) return false;
    owner_ = me;
    ++depth_;
    return true;
}

void ClientMutex::unlock() {
    std::unique_lock lk(m_);
    if (--depth_ == 0) {
        owner_ = std::thread::id();
        cv_.notify_all();
    }
}

int ClientMutex::releaseAll() {
    std::unique_lock lk(m_);
    if (depth_ == 0 || owner_ != std::this_thread::get_id()) return 0;
    int depth = depth_;
    depth_ = 0;
    owner_ = std::thread::id();
    cv_.notify_all();
    return depth;
}

void ClientMutex::reacquire(int depth) {
    if (depth == 0) return;
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return depth_ == 0; });
    owner_ = std::this_thread::get_id();
    depth_ = depth;
}

// ---- Construction.

client::client(std::string name) : Options(defaultOptions()) {
    TopBar.title = std::move(name);
    BookMarks = MakeBookmarks();
}

std::unique_ptr<client> MakeClient(std::string name) {
    return std::make_unique<client>(std::move(name));
}

void initClient() {
    static std::unique_ptr<client> owner;
    owner = MakeClient("  ((( Quillmarsh )))  ");
    quillmarsh = owner.get();
    loadConfig();
    const std::string& cert = Setting("tlscertificate");
    const std::string& key = Setting("tlskey");
    if (!cert.empty() && !key.empty()) quillmarsh->Certs.LoadCertificate(cert, key);
}

namespace {

constexpr std::string_view kTrimName = " \t\r\n\a\f\v";

// The length of every "ESC [ digits-and-semicolons letter" in a line, so a
// line carrying escape sequences is padded by its visible length.
std::size_t escapeMeasure(std::string_view line) {
    std::size_t total = 0;
    std::size_t pos = 0;
    while ((pos = line.find('\033', pos)) != std::string_view::npos) {
        std::size_t j = pos + 1;
        if (j < line.size() && line[j] == '[') {
            ++j;
            while (j < line.size() && ((line[j] >= '0' && line[j] <= '9') || line[j] == ';')) ++j;
            if (j < line.size() &&
                ((line[j] >= 'A' && line[j] <= 'Z') || (line[j] >= 'a' && line[j] <= 'z'))) {
                total += j + 1 - pos;
                pos = j + 1;
                continue;
            }
        }
        pos += 1;
    }
    return total;
}

// "%-*.*s" for a page line: cut to n characters and pad with blanks. A cut
// never leaves half an escape sequence behind (it would swallow the next
// row), and a cut row closes a search mark it may have opened.
void appendPageLine(std::string& out, std::string_view line, std::size_t n, bool inverse) {
    std::size_t pos = 0;
    std::size_t chars = 0;
    std::size_t seqStart = std::string_view::npos;
    while (pos < line.size() && chars < n) {
        unsigned char b = static_cast<unsigned char>(line[pos]);
        if (b == 0x1B) {
            seqStart = pos;
        } else if (seqStart != std::string_view::npos &&
                   ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'))) {
            seqStart = std::string_view::npos;
        }
        if (b < 0x80)
            ++pos;
        else
            util::DecodeUtf8(line, pos);
        ++chars;
    }
    const bool cut = pos < line.size();
    std::size_t keep = pos;
    if (seqStart != std::string_view::npos) {
        keep = seqStart;
        chars -= util::CharCount(line.substr(seqStart, pos - seqStart));
    }
    out.append(line.substr(0, keep));
    if (chars < n) out.append(n - chars, ' ');
    if (cut && line.find('\033') != std::string_view::npos) out.append(inverse ? "\033[7m" : "\033[27m");
}

std::string lastPiece(std::string_view resource) {
    std::vector<std::string_view> parts = util::Split(resource, "/");
    return std::string(util::Trim(parts.back(), kTrimName));
}

bool isBlank(std::string_view s) { return util::TrimSpace(s).empty(); }

bool matchesLinkNumber(std::string_view s, bool allowFraction) {
    // "^-?\d+$", or with allowFraction "^-?\d+.?\d*$".
    std::size_t i = 0;
    if (i < s.size() && s[i] == '-') ++i;
    std::size_t digits = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == digits) return false;
    if (i == s.size()) return true;
    if (!allowFraction) return false;
    // One character of any kind (but a line feed), then digits only; the
    // greedy digit run above may give back digits, which changes nothing.
    std::size_t p = i;
    char32_t c = util::DecodeUtf8(s, p);
    if (c == '\n') return false;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p;
    return p == s.size();
}

util::Result<int> toInt(std::string_view s) {
    if (s.empty()) return util::Err("empty");
    long long v = 0;
    std::size_t i = 0;
    bool neg = false;
    if (s[0] == '-' || s[0] == '+') {
        neg = s[0] == '-';
        i = 1;
    }
    if (i == s.size()) return util::Err("no digits");
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return util::Err("not a number");
        v = v * 10 + (s[i] - '0');
        if (v > (1LL << 31)) return util::Err("out of range");
    }
    if (neg) v = -v;
    if (v > INT32_MAX || v < INT32_MIN) return util::Err("out of range");
    return static_cast<int>(v);
}

}  // namespace

bool client::colour() const { return Setting("theme") == "color"; }

// ---- Screen.

void client::SetMessage(std::string_view message, bool isError) {
    MessageIsErr = isError;
    Message = util::ReplaceAll(message, "\t", "%09");
}

void client::ClearMessage() { SetMessage("", false); }

std::string client::RenderMessage() const {
    const std::string& theme = Setting("theme");
    const bool lit = theme == "normal" || theme == "color";
    std::string in;
    std::string out;
    if (MessageIsErr) {
        in = lit ? "\033[41;1;7m" : "\033[31;1m";
        out = "\033[0m";
    } else if (lit) {
        in = "\033[7m";
        out = "\033[0m";
    }
    return in + util::PadRight(util::Inert(Message), static_cast<std::size_t>(std::max(Width, 0))) + out;
}

void client::DrawMessage() {
    std::scoped_lock lock(mu);
    if (Height < 1 || terminalLent || promptOpen) return;
    cui::MoveCursorTo(Height - 1, 0);
    cui::Write(RenderMessage());
}

void client::ClearMessageLine() {
    std::scoped_lock lock(mu);
    cui::MoveCursorTo(Height - 1, 0);
    cui::Clear("line");
}

void client::SetHeaderUrl() {
    const Page* p = PageState.Current();
    TopBar.url = p == nullptr ? "" : util::ReplaceAll(p->Location.Full, "\t", "%09");
}

void client::SetPercentRead() {
    const Page* p = PageState.Current();
    if (p == nullptr) return;  // nothing shown yet: the figure stays as it is
    const int lines = p->lineCount();
    if (lines < screenRows()) {
        FootBar.SetPercentRead(100);
        return;
    }
    float share = static_cast<float>(p->ScrollPosition + Height - 3) / static_cast<float>(lines);
    FootBar.SetPercentRead(static_cast<int>(share * 100.0f));
}

std::string client::Compose(bool keepMessageRow) {
    const std::string& theme = Setting("theme");
    const bool inverse = theme == "inverse";
    const bool color = theme == "color";
    std::string screen;
    screen.reserve(static_cast<std::size_t>(std::max(Width, 1)) *
                   static_cast<std::size_t>(std::max(Height + 1, 1)));
    screen += "\033[0m";
    screen += TopBar.Render(Width, theme);
    screen += "\n";
    LinesView lines = PageState.Render(Height, Width - 1, color);
    if (inverse) screen += "\033[7m";
    const auto width = static_cast<std::size_t>(std::max(Width, 0));
    const int rows = Height - 3;
    if (!BookMarks.IsOpen) {
        for (int i = 0; i < rows; ++i) {
            if (static_cast<std::size_t>(i) < lines.size()) {
                std::string_view line = lines[i];
                appendPageLine(screen, line, width + escapeMeasure(line), inverse);
            } else {
                screen.append(width, ' ');
            }
            screen += "\n";
        }
    } else {
        std::vector<std::string> panel = BookMarks.Render(Width, Height);
        const std::size_t panelWidth = panel.empty() ? 0 : util::CharCount(panel[0]);
        for (int i = 0; i < rows; ++i) {
            if (width > panelWidth) {
                const std::size_t textWidth = width - panelWidth;
                if (static_cast<std::size_t>(i) < lines.size()) {
                    std::string_view line = lines[i];
                    appendPageLine(screen, line, textWidth + (color ? escapeMeasure(line) : 0),
                                   inverse);
                } else {
                    screen.append(textWidth, ' ');
                }
                screen += "\033[500C\033[39D";
            }
            if (!BookMarks.IsFocused) screen += inverse ? "\033[2;7m" : "\033[2m";
            if (color) screen += "\033[0m";
            if (static_cast<std::size_t>(i) < panel.size()) screen += panel[i];
            if (!BookMarks.IsFocused) screen += inverse ? "\033[7;22m" : "\033[0m";
            screen += "\n";
        }
    }
    screen += "\033[0m";
    if (keepMessageRow) {
        screen += "\033[" + std::to_string(Height) + ";0H";
    } else {
        screen += RenderMessage();
        screen += "\n";
    }
    screen += FootBar.Render(Width, PageState.Position, theme);
    return screen;
}

void client::Draw() {
    std::scoped_lock lock(mu);
    // While another program has the terminal (a telnet session), a visit
    // finishing on another thread must not draw over it.
    if (Height < 1 || Width < 1 || terminalLent) return;
    if (promptOpen) {
        // A redraw from another thread (a page arriving, a resize) leaves
        // the line being typed alone, and puts the cursor and its
        // attributes back where the typing goes on.
        cui::Write("\0337\033[0;0H" + Compose(true) + "\0338");
        return;
    }
    std::string screen = Compose();
    cui::MoveCursorTo(0, 0);
    cui::Write(screen);
}

namespace {

// Rows and columns from `stty size`, or nothing when it printed something
// else (the last size then stays). A failing `stty` ends the program, except
// while another program has the terminal.
std::optional<std::pair<int, int>> measureTerminal(const std::atomic<bool>& lent) {
    auto r = util::RunCapture({"stty", "size"}, util::Stdin::Inherit, util::Stderr::Discard);
    if (!r || !r->exit.success()) {
        if (lent) return std::nullopt;
        cui::Exit(5, "Fatal error: Unable to retrieve terminal size");
    }
    int rows = 0;
    int cols = 0;
    if (std::sscanf(r->out.c_str(), "%d %d", &rows, &cols) != 2) return std::nullopt;
    return std::pair{rows, cols};
}

}  // namespace

void client::GetSizeOnce() {
    auto size = measureTerminal(terminalLent);
    if (!size) return;
    std::scoped_lock lock(mu);
    Height = size->first;
    Width = size->second;
}

void client::GetSize() {
    GetSizeOnce();
    {
        std::scoped_lock lock(mu);
        SetMessage("Loading...", false);
        Draw();
    }
    while (true) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        auto size = measureTerminal(terminalLent);  // without the lock
        if (!size) continue;
        std::scoped_lock lock(mu);
        if (size->first != Height || size->second != Width) {
            Height = size->first;
            Width = size->second;
            SetPercentRead();
            Draw();  // lays the page out again for the new width
        }
    }
}

// ---- Scrolling and find.

void client::Scroll(int amount) {
    auto edge = [&](std::string_view text) {
        report(text, false);
        cui::Write("\a");
    };
    if (BookMarks.IsFocused) {
        if (amount < 0 && BookMarks.Position == 0)
            return edge("The bookmark ladder does not go up any further");
        const int last = static_cast<int>(BookMarks.Titles.size()) - Height + 5;
        if ((amount > 0 && BookMarks.Position == last) || last < 0)
            return edge("Feel the ground beneath your bookmarks");
        long next = static_cast<long>(BookMarks.Position) + amount;
        BookMarks.Position = static_cast<int>(std::clamp<long>(next, 0, last));
        Draw();
        return;
    }
    Page* p = PageState.Current();
    if (p == nullptr) return;  // no page: nothing to move
    const int bottom = p->lineCount() - Height + 3;
    if (amount < 0 && p->ScrollPosition == 0) return edge("You are already at the top");
    if ((amount > 0 && p->ScrollPosition == bottom) || bottom < 0) {
        FootBar.SetPercentRead(100);
        return edge("You are already at the bottom");
    }
    long next = static_cast<long>(p->ScrollPosition) + amount;
    p->ScrollPosition = static_cast<int>(std::clamp<long>(next, 0, bottom));
    SetPercentRead();
    Draw();
}

void client::ScrollForSearch(int amount) {
    Page* p = PageState.Current();
    if (p == nullptr) return;
    const int bottom = p->lineCount() - Height + 3;
    long next = static_cast<long>(p->ScrollPosition) + amount;
    if (next < 0)
        next = 0;
    else if (next > bottom)
        next = std::max(bottom, 0);
    p->ScrollPosition = static_cast<int>(next);
    SetPercentRead();
    Draw();
}

util::Status client::find(std::string_view text) {
    Page* p = PageState.Current();
    if (p == nullptr) return {};
    p->SearchTerm = std::string(text);
    p->FindText();
    if (!text.empty() && p->FoundLinkLines.empty())
        return util::Err("No text matching " + util::Quote(text) + " was found");
    return {};
}

util::Status client::NextSearchItem(int direction) {
    Page* p = PageState.Current();
    if (p == nullptr || p->FoundLinkLines.empty())
        return util::Err("The search is over before it has begun");
    p->SearchIndex += direction;
    if (p->SearchIndex < 0) {
        p->SearchIndex = 0;
        return util::Err("You are at the beginning of the search path");
    }
    const int last = static_cast<int>(p->FoundLinkLines.size()) - 1;
    if (p->SearchIndex > last) {
        p->SearchIndex = last;
        return util::Err("The search path goes no further");
    }
    ScrollForSearch(p->FoundLinkLines[p->SearchIndex] - p->ScrollPosition);
    return {};
}

// ---- Keys.

void client::TakeControlInput() {
    char32_t key = cui::Getch();  // waits without the lock
    if (key == U'@' && cui::InputEnded()) cui::Exit(0, "");  // the terminal went away
    std::scoped_lock lock(mu);
    handleKey(key);
}

void client::handleKey(char32_t key) {
    const bool havePage = PageState.Current() != nullptr;
    switch (key) {
        case U'\t':
            BookMarks.ToggleFocused();
            Draw();
            return;
        case U' ':
        case U':':
            ClearMessage();
            commandLine();
            return;
        case U'/':
            ClearMessage();
            if (havePage) findPrompt();
            return;
        case U'B':
            BookMarks.ToggleOpen();
            Draw();
            return;
        case U'b':
        case U'f':
        case U'F': {
            ClearMessage();
            util::Status moved = PageState.NavigateHistory(key == U'b' ? -1 : 1);
            if (!moved) {
                report(moved.errorText(), false);
                return;
            }
            SetHeaderUrl();
            SetPercentRead();
            Draw();
            return;
        }
        case U'j': case U'J': case U'k': case U'K': case U'd': case U'u': case U'G': case U'g': {
            ClearMessage();
            if (!havePage && !BookMarks.IsFocused) return;
            const int lines = havePage ? PageState.Current()->lineCount() : 0;
            int amount = 0;
            switch (key) {
                case U'j': case U'J': amount = 1; break;
                case U'k': case U'K': amount = -1; break;
                case U'd': amount = Height - Height / 4; break;
                case U'u': amount = Height / 4 - Height; break;
                case U'G': amount = lines; break;
                default: amount = -lines; break;
            }
            Scroll(amount);
            return;
        }
        case U'n':
        case U'N': {
            ClearMessage();
            if (!havePage) return;
            util::Status s = NextSearchItem(key == U'n' ? 1 : -1);
            if (!s) {
                report(s.errorText(), false);
            }
            return;
        }
        case U'R': {
            ClearMessage();
            util::Status s = ReloadPage();
            if (!s) {
                report(s.errorText(), false);
                return;
            }
            Draw();
            return;
        }
        case U'q':
        case U'Q':
            cui::Exit(0, "");
        default:
            return;
    }
}

util::Result<std::string> client::promptLine(std::string_view question, std::string_view prompt,
                                             bool secret) {
    ClearMessageLine();
    const std::string& theme = Setting("theme");
    if (theme == "normal" || theme == "color")
        cui::Write("\033[7m" + std::string(static_cast<std::size_t>(std::max(Width, 0)), ' ') + "\r");
    // A server's question longer than the row would wrap over the status
    // bar and scroll the screen: it is cut to the room left for the prompt.
    if (!question.empty()) {
        const long room = std::max<long>(Width - static_cast<long>(prompt.size()) - 1, 0);
        cui::Write(util::PadRight(util::Inert(question),
                                  std::min(util::CharCount(question), static_cast<std::size_t>(room))));
    }
    promptOpen = true;
    util::Result<std::string> line = [&] {
        Unlocked waiting(mu);  // the user may take their time
        return secret ? cui::GetSecretLine(prompt) : cui::GetLine(prompt);
    }();
    promptOpen = false;
    ClearMessageLine();
    return line;
}

void client::commandLine() {
    util::Result<std::string> line = promptLine("", ": ", false);
    if (!line) {
        report(line.errorText(), true);
        return;
    }
    if (isBlank(*line)) {
        DrawMessage();
        return;
    }
    auto com = cmdparse::NewParser(*line).Parse();
    if (!com) {
        report(com.errorText(), true);
        return;
    }
    util::Status routed = routeCommandInput(*com);
    if (!routed) {
        report(routed.errorText(), true);
    }
}

void client::findPrompt() {
    util::Result<std::string> line = promptLine("", "/", false);
    if (!line) {
        report(line.errorText(), true);
        return;
    }
    util::Status found = find(*line);
    if (!found) {
        report(found.errorText(), true);
    }
    if (!NextSearchItem(0)) Draw();
}

// ---- Commands.

util::Status client::routeCommandInput(const cmdparse::Command& com) {
    switch (com.Type) {
        case cmdparse::GOURL: goToURL(com.Target); return {};
        case cmdparse::GOLINK: goToLink(com.Target); return {};
        case cmdparse::SIMPLE: simpleCommand(com.Action); return {};
        case cmdparse::DOLINK: doLinkCommand(com.Action, com.Target); return {};
        case cmdparse::DOLINKAS: doLinkCommandAs(com.Action, com.Target, com.Value); return {};
        case cmdparse::DOAS: doCommandAs(com.Action, com.Value); return {};
        case cmdparse::DO: doCommand(com.Action, com.Value); return {};
    }
    return util::Err("Unknown command entry");
}

void client::goToURL(const std::string& u) {
    if (matchesLinkNumber(u, true)) {
        goToLink(u);
        return;
    }
    Visit(u);
}

void client::goToLink(const std::string& l) {
    if (!matchesLinkNumber(l, false) || PageState.Length == 0) return;
    const Page* p = PageState.Current();
    if (p == nullptr) return;
    auto n = toInt(l);
    if (!n || *n < 1 || *n > static_cast<int>(p->Links.size())) {
        report("Invalid link id: " + l, true);
        return;
    }
    Visit(std::string(p->Links[static_cast<std::size_t>(*n - 1)]));
}

void client::simpleCommand(const std::string& action) {
    const std::string a = util::ToUpper(action);
    if (a == "?" || a == "HELP") {
        VisitInBackground(helplocation);
    } else if (a == "B" || a == "BOOKMARKS") {
        BookMarks.ToggleOpen();
        Draw();
    } else if (a == "H" || a == "HOME") {
        const std::string& home = Setting("homeurl");
        if (home == "unset") {
            report("No home address has been set", false);
        } else {
            VisitInBackground(home);
        }
    } else if (a == "Q" || a == "QUIT") {
        cui::Exit(0, "");
    } else if (a == "R" || a == "RELOAD") {
        ClearMessage();
        util::Status s = ReloadPage();
        if (!s) {
            report(s.errorText(), false);
        } else {
            Draw();
        }
    } else if (a == "SEARCH") {
        search("", "", "?");
    } else {
        report("Unknown action " + util::Quote(a), true);
    }
}

void client::displayConfigValue(const std::string& setting) {
    auto it = Options.find(setting);
    if (it != Options.end()) {
        SetMessage(setting + " is set to: " + util::Quote(it->second), false);
    } else {
        SetMessage("Invalid: " + util::Quote(setting) + " does not exist", true);
    }
    DrawMessage();
}

void client::report(std::string_view text, bool isError) {
    SetMessage(text, isError);
    DrawMessage();
}

void client::reportSaveNote(const std::string& note) {
    if (note.empty()) return;
    report(note, true);
}

void client::saveAfterCommand(std::string_view failure) {
    auto saved = saveConfig();
    if (!saved)
        report(failure, true);
    else
        reportSaveNote(*saved);
}

void client::doCommand(const std::string& action, const std::vector<std::string>& values) {
    if (values.size() != 1) {
        report("Expected 1 argument, received " + std::to_string(values.size()), true);
        return;
    }
    const std::string& v = values[0];
    if (action == "C" || action == "CHECK") {
        displayConfigValue(v);
    } else if (action == "P" || action == "PURGE") {
        util::Status purged = Certs.Purge(v);
        if (!purged) {
            report(purged.errorText(), true);
            return;
        }
        SetMessage(v == "*" ? std::string("All certificates have been purged")
                            : "The certificate for " + util::Quote(util::ToLower(v)) +
                                  " has been purged",
                   false);
        DrawMessage();
        saveAfterCommand("Error saving purge to file");
    } else if (action == "W" || action == "WRITE") {
        if (v == ".") {
            const Page* p = PageState.Current();
            if (p == nullptr) {
                report("There is no page to save", true);
                return;
            }
            saveAddress(p->Location.Full);
        } else {
            saveAddress(v);
        }
    } else if (action == "SEARCH") {
        search(v, "", "");
    } else {
        report("Unknown action " + util::Quote(action), true);
    }
}

bool client::addBookmark(const std::vector<std::string>& values) {
    if (values.size() >= 2) {
        std::vector<std::string> words(values.begin() + 1, values.end());
        std::string title = util::Join(words, " ");
        std::optional<std::string> problem = unstorableTitle(title);
        if (!problem) problem = unstorableValue(values[0]);
        if (problem) {
            report("Bookmark not added: " + *problem, true);
            return false;
        }
    }
    auto added = BookMarks.Add(values);
    if (!added) {
        report(added.errorText(), true);
        return false;
    }
    report(*added, false);
    saveAfterCommand("Error saving bookmark to file");
    if (BookMarks.IsOpen) Draw();
    return true;
}

void client::doCommandAs(const std::string& action, std::vector<std::string> values) {
    if (values.size() < 2) {
        report("Expected 2+ arguments, received " + std::to_string(values.size()), true);
        return;
    }
    if (values[0] == ".") {
        const Page* p = PageState.Current();
        values[0] = p == nullptr ? std::string() : p->Location.Full;
        if (p == nullptr) {
            report("There is no current page", true);
            return;
        }
    }
    if (action == "A" || action == "ADD") {
        addBookmark(values);
    } else if (action == "S" || action == "SET") {
        const std::string& key = values[0];
        if (Options.count(key) == 0) {
            report("Unable to set " + key + ", it does not exist", true);
            return;
        }
        std::vector<std::string> rest(values.begin() + 1, values.end());
        std::string value = util::Join(rest, " ");
        if (!validateOpt(key, value)) {
            report("Invalid setting for " + util::Quote(key), true);
            return;
        }
        value = lowerCaseOpt(key, value);
        if (key == "configlocation") {
            report("Cannot set READ ONLY setting 'configlocation'", true);
            return;
        }
        if (std::optional<std::string> problem = unstorableValue(value)) {
            report("Setting not changed: " + *problem, true);
            return;
        }
        Options[key] = value;
        if (key == "tlscertificate" || key == "tlskey")
            Certs.LoadCertificate(Setting("tlscertificate"), Setting("tlskey"));
        auto saved = saveConfig();
        if (!saved) {
            report("Value set, but error saving config to file", true);
            return;
        }
        SetMessage(key + " is now set to " + util::Quote(value), false);
        Draw();
        reportSaveNote(*saved);
    } else if (action == "SEARCH") {
        search(util::Join(values, " "), "", "");
    } else {
        report("Unknown command structure", true);
    }
}

void client::doLinkCommand(const std::string& action, const std::string& target) {
    if (action == "P" || action == "PURGE") {
        // A host written as digits ("purge 10") is scanned as a number.
        doCommand(action, {target});
        return;
    }
    auto n = toInt(target);
    if (!n) {
        report("Expected number, got " + util::Quote(target), true);
        return;
    }
    const Page* p = PageState.Current();
    const int links = p == nullptr ? 0 : static_cast<int>(p->Links.size());
    if (action == "B" || action == "BOOKMARKS") {
        if (*n > static_cast<int>(BookMarks.Links.size()) - 1) {
            report("There is no bookmark with ID " + std::to_string(*n), true);
            return;
        }
        Visit(BookMarks.Links[static_cast<std::size_t>(*n)]);
    } else if (action == "C" || action == "CHECK") {
        if (*n >= 1 && *n <= links) {
            SetMessage("[" + std::to_string(*n) + "] " + std::string(p->Links[*n - 1]), false);
        } else {
            SetMessage("Invalid link id: " + target, true);
        }
        DrawMessage();
    } else if (action == "D" || action == "DELETE") {
        auto deleted = BookMarks.Delete(*n);
        if (!deleted) {
            report(deleted.errorText(), true);
            return;
        }
        report(*deleted, false);
        saveAfterCommand("Error saving bookmark deletion to file");
        if (BookMarks.IsOpen) Draw();
    } else if (action == "W" || action == "WRITE") {
        if (*n < 1 || *n > links) {
            report("Invalid link ID", true);
            return;
        }
        saveAddress(std::string(p->Links[*n - 1]));
    } else {
        report("Unknown command structure", true);
    }
}

void client::doLinkCommandAs(const std::string& action, const std::string& target,
                             const std::vector<std::string>& values) {
    if (action == "P" || action == "PURGE") {
        // "purge 127.0.0.1" scans as the number 127 and the word ".0.0.1":
        // put the host back together, or an address host could never be
        // purged by name.
        std::string host = target;
        for (const std::string& v : values) host += v;
        doCommand(action, {host});
        return;
    }
    auto n = toInt(target);
    if (!n) {
        report("Expected link number, got " + util::Quote(target), true);
        return;
    }
    const Page* p = PageState.Current();
    const int links = p == nullptr ? 0 : static_cast<int>(p->Links.size());
    if (*n < 1 || *n > links) {
        report("Invalid link id: " + target, true);
        return;
    }
    std::vector<std::string> all{std::string(p->Links[*n - 1])};
    all.insert(all.end(), values.begin(), values.end());
    if (action == "A" || action == "ADD") {
        addBookmark(all);
    } else if (action == "W" || action == "WRITE") {
        doCommandAs(action, all);
    } else {
        report("Unknown command structure", true);
    }
}

void client::saveAddress(const std::string& address) {
    auto u = MakeUrl(address);
    if (!u) {
        report(u.errorText(), true);
        return;
    }
    std::string name = lastPiece(u->Resource);
    if (name.empty()) name = "index";
    saveFile(*u, name);
}

util::Status client::ReloadPage() {
    if (PageState.Length < 1) return util::Err("There is no page to reload");
    const std::string address = PageState.Current()->Location.Full;
    const int length = PageState.Length;
    const int position = PageState.Position;
    if (PageState.Position > 0) {
        util::Status back = PageState.NavigateHistory(-1);
        if (!back) return back;
    } else {
        PageState.Position = -1;
    }
    Visit(address);
    PageState.Length = std::max(PageState.Length, length);
    // A failed reload of the first page has no earlier page to land on:
    // the reloaded page stays current.
    if (PageState.Position < 0) PageState.Position = std::min(position, PageState.Length - 1);
    SetHeaderUrl();
    SetPercentRead();
    return {};
}

// ---- Queries.

void client::search(std::string query, std::string url, std::string question, bool secret) {
    if (query.empty()) {
        ClearMessage();
        util::Result<std::string> line = promptLine(question, "? ", secret);
        if (!line) {
            report(line.errorText(), true);
            return;
        }
        if (isBlank(*line)) {
            ClearMessage();
            DrawMessage();
            return;
        }
        query = std::move(*line);
    }
    if (url.empty()) url = Setting("searchengine");
    auto u = MakeUrl(url);
    if (!u) {
        report("The search url is not a valid url", true);
        return;
    }
    if (u->Scheme == "gopher") {
        VisitInBackground(u->Full + "\t" + query);
    } else if (u->Scheme == "gemini") {
        VisitInBackground(u->Full + "?" + query);
    } else if (u->Scheme == "http" || u->Scheme == "https") {
        Visit(url);
    } else {
        report(util::Quote(u->Scheme) + " is not a supported protocol", true);
    }
}

// ---- Saving.

util::Result<std::string> findAvailableFileName(const std::string& fpath,
                                                const std::string& fname) {
    struct stat st;
    std::string first = local::joinPath(fpath, fname);
    if (stat(first.c_str(), &st) != 0) return first;
    for (long i = 1;; ++i) {
        std::string candidate = local::joinPath(fpath, fname + "." + std::to_string(i));
        if (stat(candidate.c_str(), &st) == 0) continue;
        if (errno == ENOENT) return candidate;
        return util::Err(util::ErrnoText(errno));
    }
}

namespace {

// Writes a new file (0644), never over an existing one, even if one appears
// between the choice of the name and the write.
util::Result<std::string> writeNewFile(const std::string& dir, const std::string& name,
                                       std::string_view data) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto path = findAvailableFileName(dir, name);
        std::string p = path ? *path : local::joinPath(dir, name);
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return util::Err("open " + p + ": " + util::ErrnoText(errno));
        }
        util::Fd owner(fd);
        fchmod(fd, 0644);  // whatever the umask says
        while (!data.empty()) {
            ssize_t n = write(fd, data.data(), data.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return util::Err("write " + p + ": " + util::ErrnoText(errno));
            }
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return p;
    }
    return util::Err("no free file name for " + name);
}

}  // namespace

void client::storeDocument(std::string_view d, const std::string& name) {
    auto written = writeNewFile(Setting("savelocation"), name, d);
    if (!written)
        report("Error writing file: " + written.errorText(), true);
    else
        report("File saved to: " + *written, false);
}

void client::saveFileFromData(std::string_view d, const std::string& name) {
    report("Saving " + name + " ...", false);
    storeDocument(d, name);
}

void client::saveFile(const Url& u, const std::string& name) {
    report("Saving " + name + " ...", false);
    util::Result<std::string> data = util::Err("");
    if (u.Scheme == "http" || u.Scheme == "https") {
        Unlocked waiting(mu);
        data = http::Fetch(u.Full);
    } else if (u.Scheme == "gemini") {
        Unlocked waiting(mu);
        data = gemini::Fetch(u.Host, u.Port, u.Resource, Certs);
    } else if (u.Scheme == "gopher") {
        Unlocked waiting(mu);
        data = gopher::Retrieve(u.Host, u.Port, u.Resource);
    } else {
        report("Saving files over " + u.Scheme + " is not supported", true);
        return;
    }
    if (!data) {
        report(data.errorText(), true);
        return;
    }
    storeDocument(*data, name);
}

// ---- Visiting.

void client::Visit(std::string address) {
    std::scoped_lock lock(mu);
    report("Loading...", false);
    std::string text = util::ReplaceAll(address, "%09", "\t");
    auto u = MakeUrl(text);
    if (!u) {
        report(u.errorText(), true);
        return;
    }
    const std::string& s = u->Scheme;
    if (s == "gopher") return handleGopher(std::move(*u));
    if (s == "gemini") return handleGemini(std::move(*u));
    if (s == "finger") return handleFinger(std::move(*u));
    if (s == "telnet") return handleTelnet(std::move(*u));
    if (s == "local") return handleLocal(std::move(*u));
    if (s == "http" || s == "https") return handleWeb(std::move(*u));
    report(util::Quote(s) + " is not a supported protocol", true);
}

void client::VisitInBackground(std::string address) {
    std::thread([this, address = std::move(address)]() mutable { Visit(std::move(address)); })
        .detach();
}

void client::showPage(Page pg) {
    pg.WrapContent(Width - 1, colour());
    PageState.Add(std::move(pg));
    SetPercentRead();
    ClearMessage();
    SetHeaderUrl();
    Draw();
}

void client::handleGopher(Url u) {
    const bool image = u.Mime == "I" || u.Mime == "g";
    if (u.DownloadOnly || (Setting("showimages") == "false" && image)) {
        std::string name = lastPiece(u.Resource);
        if (name.empty()) name = "gopherfile";
        saveFile(u, name);
        return;
    }
    if (u.Mime == "7") {
        search("", u.Full, "?");
        return;
    }
    util::Result<gopher::Document> doc = [&] {
        Unlocked waiting(mu);
        return gopher::Visit(u.Mime, u.Host, u.Port, u.Resource);
    }();
    if (!doc) {
        report(doc.errorText(), true);
        return;
    }
    Page pg = MakePage(u, std::move(doc->text), std::move(doc->links));
    pg.FileType = image ? "image" : "text";
    showPage(std::move(pg));
}

void client::handleGemini(Url u) {
    util::Result<gemini::Capsule> cap = [&] {
        Unlocked waiting(mu);
        return gemini::Visit(u.Host, u.Port, u.Resource, Certs);
    }();
    if (!cap) {
        report(cap.errorText(), true);
        return;
    }
    // Every good response saves the configuration, so that a pin made
    // during the visit reaches the file.
    std::thread([this] {
        auto saved = saveConfig();
        if (saved && !saved->empty()) {
            std::scoped_lock lock(mu);
            reportSaveNote(*saved);
        }
    }).detach();
    switch (cap->Status) {
        case 1:
            search("", u.Full, cap->Content, cap->Sensitive);
            return;
        case 2: {
            const bool show = cap->MimeMaj == "text" ||
                              (cap->MimeMaj == "image" && Setting("showimages") == "true");
            if (show) {
                Page pg = MakePage(u, std::move(cap->Content), std::move(cap->Links));
                pg.FileType = cap->MimeMaj;
                showPage(std::move(pg));
                return;
            }
            report("The file is non-text: writing to disk...", false);
            std::vector<std::string_view> parts = util::Split(u.Resource, "/");
            saveFileFromData(cap->Content, std::string(parts.back()));
            return;
        }
        case 3: {
            report("Follow redirect (y/n): " + cap->Content + "?", false);
            char32_t key = [&] {
                Unlocked waiting(mu);
                return cui::Getch();
            }();
            if (key == U'y' || key == U'Y') {
                Visit(cap->Content);
            } else {
                report("Redirect aborted", false);
            }
            return;
        }
        default:
            report("Invalid response status from server", true);
            return;
    }
}

void client::handleFinger(Url u) {
    util::Result<std::string> answer = [&] {
        Unlocked waiting(mu);
        return finger::Finger(u.Host, u.Port, u.Resource);
    }();
    if (!answer) {
        report(answer.errorText(), true);
        return;
    }
    showPage(MakePage(u, std::move(*answer), {}));
}

void client::handleTelnet(Url u) {
    report("Attempting to start telnet session", false);
    util::Result<std::string> closing = [&] {
        // The program owns the terminal and the keyboard until it ends.
        terminalLent = true;
        cui::HoldInput(true);
        Unlocked waiting(mu);
        auto r = telnet::StartSession(Setting("telnetcommand"), u.Host, u.Port);
        cui::HoldInput(false);
        terminalLent = false;
        return r;
    }();
    report(closing ? *closing : closing.errorText(), true);
    Draw();
}

void client::handleLocal(Url u) {
    util::Result<local::Listing> opened = [&] {
        Unlocked waiting(mu);
        return local::Open(u.Resource);
    }();
    if (!opened) {
        report(opened.errorText(), true);
        return;
    }
    std::string full = u.Full;
    Page pg = MakePage(std::move(u), std::move(opened->text), std::move(opened->links));
    std::string_view lastElement = full;
    if (auto slash = lastElement.rfind('/'); slash != std::string_view::npos)
        lastElement.remove_prefix(slash + 1);
    auto dot = lastElement.rfind('.');
    std::string ext = dot == std::string_view::npos ? "" : util::ToLower(lastElement.substr(dot));
    if (ext == ".jpg" || ext == ".jpeg" || ext == ".gif" || ext == ".png") pg.FileType = "image";
    showPage(std::move(pg));
}

void client::handleWeb(Url u) {
    const std::string mode = util::ToLower(Setting("webmode"));
    if (mode == "gui") {
        report("Attempting to open in gui web browser", false);
        auto opened = http::OpenInBrowser(u.Full);
        if (opened)
            report(*opened, false);
        else
            report(opened.errorText(), true);
        return;
    }
    if (mode == "lynx" || mode == "w3m" || mode == "elinks") {
        const int width = Width - 1;
        const bool text = [&] {
            Unlocked waiting(mu);
            return http::IsTextFile(u.Full);
        }();
        if (text) {
            util::Result<http::Page> page = [&] {
                Unlocked waiting(mu);
                return http::Visit(mode, u.Full, width);
            }();
            if (!page) {
                report(mode + " error: " + page.errorText(), true);
                return;
            }
            showPage(MakePage(u, std::move(page->Content), std::move(page->Links)));
            return;
        }
        report("The file is non-text: writing to disk...", false);
        std::string name;
        std::size_t slash = u.Full.rfind('/');
        if (slash == std::string::npos || slash == 0 || slash == u.Full.size() - 1)
            name = "quillmarsh.download";
        else
            name = u.Full.substr(slash + 1);
        saveFile(u, name);
        return;
    }
    report("Current 'webmode' setting does not allow http/https", false);
}
