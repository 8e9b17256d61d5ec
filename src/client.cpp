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

}  // namespace

std::string lastPiece(std::string_view resource) {
    std::vector<std::string_view> parts = util::Split(resource, "/");
    return std::string(util::Trim(parts.back(), kTrimName));
}

bool isBlank(std::string_view s) { return util::TrimSpace(s).empty(); }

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
