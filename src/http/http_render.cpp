#include "http/http_render.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "util/charset.h"
#include "util/load.h"
#include "util/net.h"
#include "util/process.h"
#include "util/text.h"
#include "util/uri.h"

namespace http {

namespace {

constexpr std::string_view kReferences = "References";

// Whether the "References" at `pos` stands alone on its line (w3m writes
// "References:"), as the heading of a text browser's reference list does.
// An address inside the list can contain the word too (a page's own
// "#References" anchor, for one), and that must not be taken for the heading.
bool isHeading(std::string_view c, std::size_t pos) {
    std::size_t before = pos;
    while (before > 0 && (c[before - 1] == ' ' || c[before - 1] == '\t')) --before;
    if (before > 0 && c[before - 1] != '\n') return false;
    std::size_t after = pos + kReferences.size();
    if (after < c.size() && c[after] == ':') ++after;
    while (after < c.size() && (c[after] == ' ' || c[after] == '\t' || c[after] == '\r')) ++after;
    return after == c.size() || c[after] == '\n';
}

std::size_t findReferencesHeading(std::string_view c) {
    std::size_t pos = c.rfind(kReferences);
    while (pos != std::string_view::npos) {
        if (isHeading(c, pos)) return pos;
        if (pos == 0) break;
        pos = c.rfind(kReferences, pos - 1);
    }
    return std::string_view::npos;
}

// w3m numbers its references as "[1] address", with no dot after the number.
bool bracketedReference(std::string_view line, std::string_view& address) {
    if (line.size() < 3 || line.front() != '[') return false;
    std::size_t i = 1;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    if (i == 1 || i >= line.size() || line[i] != ']') return false;
    address = util::TrimSpace(line.substr(i + 1));
    return true;
}

// libcurl, loaded on the first web request rather than with the program:
// with the libraries it brings (some thirty) it is most of what the dynamic
// loader does at start, and most sessions never make a web request. The
// library is named by its soname alone, so it comes from the system's
// library path like any linked library.
struct Curl {
    decltype(&curl_global_init) globalInit = nullptr;
    decltype(&curl_easy_init) easyInit = nullptr;
    decltype(&curl_easy_cleanup) easyCleanup = nullptr;
    decltype(&curl_easy_setopt) easySetopt = nullptr;
    decltype(&curl_easy_perform) easyPerform = nullptr;
    decltype(&curl_easy_getinfo) easyGetinfo = nullptr;
    decltype(&curl_easy_strerror) easyStrerror = nullptr;
    std::string error;  // why it could not be used, when it cannot
};

template <class F>
bool bind(void* library, const char* name, F& function) {
    function = reinterpret_cast<F>(dlsym(library, name));
    return function != nullptr;
}

// Loaded and its global state set up once for the whole process, before
// any thread makes a request; the library stays loaded until the end.
const Curl& curl() {
    static const Curl loaded = [] {
        Curl c;
        void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            const char* why = dlerror();
            c.error = std::string("Unable to load libcurl: ") + (why != nullptr ? why : "unknown error");
            return c;
        }
        if (!bind(library, "curl_global_init", c.globalInit) ||
            !bind(library, "curl_easy_init", c.easyInit) ||
            !bind(library, "curl_easy_cleanup", c.easyCleanup) ||
            !bind(library, "curl_easy_setopt", c.easySetopt) ||
            !bind(library, "curl_easy_perform", c.easyPerform) ||
            !bind(library, "curl_easy_getinfo", c.easyGetinfo) ||
            !bind(library, "curl_easy_strerror", c.easyStrerror)) {
            c.error = "Unable to load libcurl: a function is missing";
            return c;
        }
        if (const CURLcode rc = c.globalInit(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
            c.error = c.easyStrerror(rc);
        return c;
    }();
    return loaded;
}

struct EasyCleanup {
    void operator()(CURL* handle) const { curl().easyCleanup(handle); }
};

// libcurl's progress call: a non-zero answer ends the transfer.
int stopWhenCancelled(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return util::LoadCancelled() ? 1 : 0;
}

// One request: the handle, its error buffer and the settings every request
// shares.
class Request {
public:
    util::Status open(std::string_view url) {
        const Curl& api = curl();
        if (!api.error.empty()) return util::Err(api.error);
        if (url.find('\0') != std::string_view::npos) return util::Err("Invalid url");
        handle_.reset(api.easyInit());
        if (!handle_) return util::Err(api.easyStrerror(CURLE_FAILED_INIT));
        errorBuffer_[0] = '\0';
        std::string text(url);
        CURLcode rc = CURLE_OK;
        auto set = [&](CURLoption option, auto value) {
            if (rc == CURLE_OK) rc = api.easySetopt(handle_.get(), option, value);
        };
        set(CURLOPT_ERRORBUFFER, errorBuffer_);
        set(CURLOPT_URL, text.c_str());
        // Requests run on the browser's threads; the resolver must not use
        // signals to time itself.
        set(CURLOPT_NOSIGNAL, 1L);
        // Redirects are followed, as a browser does, but only to http and
        // https: a server must not be able to send the request to file:// or
        // any other of libcurl's protocols. Ten hops end a redirect loop.
        set(CURLOPT_PROTOCOLS_STR, "http,https");
        set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        set(CURLOPT_FOLLOWLOCATION, 1L);
        set(CURLOPT_MAXREDIRS, 10L);
        set(CURLOPT_USERAGENT, "quillmarsh");
        // A server that sends nothing for the idle limit, connecting
        // included, ends the request; a load asked to stop ends it at the
        // next progress call (several a second).
        const long idle = static_cast<long>(util::kIdleLimit.count());
        set(CURLOPT_CONNECTTIMEOUT, idle);
        set(CURLOPT_LOW_SPEED_LIMIT, 1L);
        set(CURLOPT_LOW_SPEED_TIME, idle);
        set(CURLOPT_NOPROGRESS, 0L);
        set(CURLOPT_XFERINFOFUNCTION, stopWhenCancelled);
        // Certificate verification and the proxy variables of the
        // environment are libcurl's defaults and stay as they are.
        if (rc != CURLE_OK) return util::Err(api.easyStrerror(rc));
        return {};
    }

    template <class Value>
    void set(CURLoption option, Value value) {
        (void)curl().easySetopt(handle_.get(), option, value);
    }
    CURLcode perform() { return curl().easyPerform(handle_.get()); }
    CURL* get() const { return handle_.get(); }

    util::Error failure(CURLcode rc) const {
        if (rc == CURLE_OPERATION_TIMEDOUT) return util::Err(util::IdleTimeoutMessage(util::kIdleLimit));
        if (errorBuffer_[0] != '\0') return util::Err(errorBuffer_);
        return util::Err(curl().easyStrerror(rc));
    }

private:
    std::unique_ptr<CURL, EasyCleanup> handle_;
    char errorBuffer_[CURL_ERROR_SIZE] = {};
};

struct Body {
    std::string data;
    std::size_t maxBytes = 0;
    bool tooLarge = false;
    CURL* handle = nullptr;  // to ask for the announced length
};

std::size_t appendBody(char* ptr, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    std::size_t len = size * count;
    if (len > body->maxBytes - body->data.size()) {
        body->tooLarge = true;
        return 0;  // anything but len aborts the transfer
    }
    if (util::LoadCancelled()) return 0;
    util::LoadControl* load = util::CurrentLoad();
    if (load != nullptr && body->data.empty() && body->handle != nullptr) {
        curl_off_t length = -1;
        if (curl().easyGetinfo(body->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
                CURLE_OK &&
            length > 0)
            load->SetTotal(static_cast<std::uint64_t>(length));
    }
    try {
        body->data.append(ptr, len);
    } catch (const std::exception&) {
        return 0;
    }
    util::ReportArrived(len);
    return len;
}

std::size_t discardBody(char*, std::size_t size, std::size_t count, void*) { return size * count; }

std::optional<std::string_view> widthOption(std::string_view webmode) {
    if (webmode == "lynx") return "-width";
    if (webmode == "w3m") return "-cols";
    if (webmode == "elinks") return "-dump-width";
    return std::nullopt;
}

// A charset a server names goes into the browsers' options, and into an
// elinks directive: only a plain name is passed, never quotes, blanks or
// separators that could add a directive of its own.
bool usableCharset(std::string_view charset) {
    if (charset.empty() || charset.size() > 64) return false;
    return std::all_of(charset.begin(), charset.end(), [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
               ch == '-' || ch == '_' || ch == '.' || ch == ':';
    });
}

}  // namespace

util::Result<std::vector<std::string>> renderArgv(std::string_view webmode, int width,
                                                  std::string_view charset) {
    std::optional<std::string_view> option = widthOption(webmode);
    if (!option) return util::Err("Invalid webmode setting");
    const bool withCharset = usableCharset(charset);
    const std::string name(charset);

    std::vector<std::string> argv{std::string(webmode)};
    // w3m writes a numbered reference list only when asked to; without it a
    // page rendered by w3m would have no links.
    if (webmode == "w3m") {
        argv.emplace_back("-o");
        argv.emplace_back("display_link_number=1");
    }
    argv.emplace_back("-dump");
    // The page comes on standard input; lynx must be told, w3m told its type.
    if (webmode == "lynx") argv.emplace_back("-stdin");
    if (webmode == "w3m") {
        argv.emplace_back("-T");
        argv.emplace_back("text/html");
    }
    argv.emplace_back(*option);
    argv.push_back(std::to_string(std::min(width, 80)));
    if (withCharset) {
        if (webmode == "lynx") {
            argv.push_back("-assume_charset=" + name);
        } else if (webmode == "w3m") {
            argv.emplace_back("-I");
            argv.push_back(name);
        } else {
            argv.emplace_back("-eval");
            argv.push_back("set document.codepage.assume = \"" + name + "\"");
        }
    }
    return argv;
}

namespace {

std::string escapeHtml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        switch (ch) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += ch;
        }
    }
    return out;
}

// The entities an address in an attribute is commonly written with.
std::string unescapeAttribute(std::string_view value) {
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&#39;", '\''},
        {"&lt;", '<'},  {"&gt;", '>'},
    };
    std::string out;
    for (std::size_t i = 0; i < value.size();) {
        bool replaced = false;
        for (const auto& [entity, ch] : kEntities) {
            if (value.size() - i >= entity.size() &&
                util::ToLower(value.substr(i, entity.size())) == entity) {
                out += ch;
                i += entity.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) out += value[i++];
    }
    return out;
}

bool isBlank(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f'; }

// Where the tags "<base" start in `html` (any case, followed by a blank,
// "/" or ">").
std::vector<std::size_t> baseTags(std::string_view html, std::string_view lower) {
    std::vector<std::size_t> found;
    for (std::size_t pos = lower.find("<base"); pos != std::string_view::npos;
         pos = lower.find("<base", pos + 1)) {
        std::size_t after = pos + 5;
        if (after < html.size() && (isBlank(html[after]) || html[after] == '/' || html[after] == '>'))
            found.push_back(pos);
    }
    return found;
}

// The value of the attribute href of the tag whose name ends at `pos`.
std::optional<std::string> hrefOf(std::string_view html, std::size_t pos) {
    while (pos < html.size() && html[pos] != '>') {
        while (pos < html.size() && (isBlank(html[pos]) || html[pos] == '/')) ++pos;
        std::size_t nameStart = pos;
        while (pos < html.size() && !isBlank(html[pos]) && html[pos] != '=' && html[pos] != '>' &&
               html[pos] != '/')
            ++pos;
        const std::string name = util::ToLower(html.substr(nameStart, pos - nameStart));
        while (pos < html.size() && isBlank(html[pos])) ++pos;
        std::string_view value;
        if (pos < html.size() && html[pos] == '=') {
            ++pos;
            while (pos < html.size() && isBlank(html[pos])) ++pos;
            if (pos < html.size() && (html[pos] == '"' || html[pos] == '\'')) {
                const char quote = html[pos++];
                std::size_t close = html.find(quote, pos);
                if (close == std::string_view::npos) close = html.size();
                value = html.substr(pos, close - pos);
                pos = close == html.size() ? close : close + 1;
            } else {
                std::size_t valueStart = pos;
                while (pos < html.size() && !isBlank(html[pos]) && html[pos] != '>') ++pos;
                value = html.substr(valueStart, pos - valueStart);
            }
        }
        if (name == "href") return std::string(util::TrimSpace(unescapeAttribute(value)));
        if (name.empty() && pos == nameStart) ++pos;  // a stray character
    }
    return std::nullopt;
}

bool isHtml(std::string_view contentType, std::string_view body) {
    const std::string type =
        util::ToLower(util::TrimSpace(contentType.substr(0, contentType.find(';'))));
    if (type.empty()) {
        std::size_t first = body.find_first_not_of(" \t\r\n\f");
        return first != std::string_view::npos && body[first] == '<';
    }
    return type == "text/html" || type == "application/xhtml+xml";
}

// Whether a Content-Type names a document the text browser shows: one
// with "text" in it, or XHTML, which is HTML.
bool isTextType(std::string_view contentType) {
    if (contentType.find("text") != std::string_view::npos) return true;
    return util::ToLower(util::TrimSpace(contentType.substr(0, contentType.find(';')))) ==
           "application/xhtml+xml";
}

}  // namespace

std::string browserInput(std::string_view body, std::string_view contentType,
                         std::string_view finalUrl) {
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    std::string out;
    // A byte-order mark stays in front, where the browsers look for it.
    if (body.substr(0, kBom.size()) == kBom) {
        out += kBom;
        body.remove_prefix(kBom.size());
    }
    if (!isHtml(contentType, body)) {
        out += "<base href=\"" + escapeHtml(finalUrl) + "\"><pre>";
        out += escapeHtml(body);
        out += "</pre>\n";
        return out;
    }
    // The browsers read standard input as a local file: a relative <base> of
    // the document would be taken against it, and with two the browsers
    // disagree on which one counts. The document's first href-bearing one,
    // made absolute against the address the body came from, becomes the
    // only one; its own are renamed to a tag that no browser knows.
    const std::string lower = util::ToLower(body);
    const std::vector<std::size_t> tags = baseTags(body, lower);
    std::string base(finalUrl);
    for (std::size_t pos : tags) {
        std::optional<std::string> href = hrefOf(body, pos + 5);
        if (!href) continue;
        if (std::optional<std::string> resolved = util::ResolveReference(finalUrl, *href))
            base = *resolved;
        break;
    }
    out += "<base href=\"" + escapeHtml(base) + "\">";
    std::size_t copied = 0;
    for (std::size_t pos : tags) {
        out.append(body.substr(copied, pos + 1 - copied));
        out += "x-";
        copied = pos + 1;
    }
    out.append(body.substr(copied));
    return out;
}

util::Result<Page> Visit(std::string_view webmode, std::string_view url, int width) {
    try {
        if (!widthOption(webmode)) return util::Err("Invalid webmode setting");
        util::Result<Fetched> fetched = fetchDocument(url, util::kMaxResponseBytes);
        if (!fetched) return fetched.error();
        util::Result<std::vector<std::string>> argv =
            renderArgv(webmode, width, util::CharsetOf(fetched->contentType));
        if (!argv) return argv.error();
        const std::string input =
            browserInput(fetched->body, fetched->contentType, fetched->finalUrl);
        fetched->body.clear();
        fetched->body.shrink_to_fit();
        util::Result<util::Captured> run = util::RunFeed(*argv, input, util::Stderr::Discard);
        if (!run) return run.error();
        if (!run->exit.success()) return util::Err(run->exit.describe());
        return parseLinks(run->out);
    } catch (const std::exception& e) {
        return util::Err(e.what());
    }
}

Page parseLinks(std::string_view c) {
    Page page;
    std::size_t pos = findReferencesHeading(c);
    if (pos == std::string_view::npos || pos == 0) {
        page.text = std::string(c);
        return page;
    }
    page.text = std::string(c.substr(0, pos));
    std::size_t rest = pos + kReferences.size();
    // The word and the one character after it (the end of the heading line,
    // or w3m's colon) are dropped.
    if (rest >= c.size()) return page;
    std::string_view list = util::TrimSpace(c.substr(rest + 1));
    for (std::string_view line : util::Split(list, "\n")) {
        std::string_view address;
        if (bracketedReference(util::TrimSpace(line), address)) {
            page.links.emplace_back(address);
            continue;
        }
        std::size_t dot = line.find('.');
        if (dot == std::string_view::npos) continue;
        page.links.emplace_back(util::TrimSpace(line.substr(dot + 1)));
    }
    return page;
}

bool IsTextFile(std::string_view url) {
    try {
        Request request;
        if (!request.open(url)) return false;
        request.set(CURLOPT_NOBODY, 1L);
        request.set(CURLOPT_WRITEFUNCTION, discardBody);
        if (request.perform() != CURLE_OK) return false;
        char* type = nullptr;
        if (curl().easyGetinfo(request.get(), CURLINFO_CONTENT_TYPE, &type) != CURLE_OK) return false;
        if (type == nullptr || *type == '\0') return true;
        return isTextType(type);
    } catch (const std::exception&) {
        return false;
    }
}

util::Result<Fetched> fetchDocument(std::string_view url, std::size_t maxBytes) {
    try {
        Request request;
        if (util::Status opened = request.open(url); !opened) return opened.error();
        Body body;
        body.maxBytes = maxBytes;
        body.handle = request.get();
        request.set(CURLOPT_WRITEFUNCTION, appendBody);
        request.set(CURLOPT_WRITEDATA, &body);
        // A length announced beyond the bound ends the request before any of
        // the body is read.
        request.set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes));
        CURLcode rc = request.perform();
        if (body.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) return util::Err(util::TooLargeMessage(), util::ErrorKind::TooLarge);
        if (util::LoadCancelled()) return util::Err(util::kCancelledMessage, util::ErrorKind::Cancelled);
        if (rc != CURLE_OK) return request.failure(rc);
        Fetched fetched;
        fetched.body = std::move(body.data);
        char* info = nullptr;
        if (curl().easyGetinfo(request.get(), CURLINFO_EFFECTIVE_URL, &info) == CURLE_OK &&
            info != nullptr)
            fetched.finalUrl = info;
        else
            fetched.finalUrl = std::string(url);
        info = nullptr;
        if (curl().easyGetinfo(request.get(), CURLINFO_CONTENT_TYPE, &info) == CURLE_OK &&
            info != nullptr)
            fetched.contentType = info;
        return fetched;
    } catch (const std::exception& e) {
        return util::Err(e.what());
    }
}

util::Result<std::string> fetchAtMost(std::string_view url, std::size_t maxBytes) {
    util::Result<Fetched> fetched = fetchDocument(url, maxBytes);
    if (!fetched) return fetched.error();
    return std::move(fetched->body);
}

util::Result<std::string> Fetch(std::string_view url) {
    return fetchAtMost(url, util::kMaxResponseBytes);
}

}  // namespace http
