#include "url.h"

#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "defaults.h"
#include "util/text.h"

namespace {

constexpr std::string_view kInvalidUrl = "Invalid url, unable to parse";
constexpr std::string_view kInvalidPath = "Invalid path, unable to parse";
constexpr std::string_view kInvalidFinger = "Invalid finger address";

constexpr std::string_view kFingerPrefix = "finger://";
constexpr std::string_view kLocalPrefix = "local://";

// Schemes that have a well-known port; every other scheme keeps an empty one.
constexpr std::pair<std::string_view, std::string_view> kDefaultPorts[] = {
    {"gopher", "70"}, {"http", "80"}, {"https", "443"}, {"gemini", "1965"}, {"telnet", "23"},
};

// Gopher item types the browser shows itself; any other type is saved.
constexpr std::string_view kShownTypes = "017Igh";

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHostChar(char c) { return isLetter(c) || isDigit(c) || c == '_' || c == '-' || c == '.'; }
bool isTypeChar(char c) { return std::string_view("01345679gIhisp").find(c) != std::string_view::npos; }

std::size_t runOf(std::string_view s, std::size_t from, bool (*in)(char)) {
    std::size_t end = from;
    while (end < s.size() && in(s[end])) ++end;
    return end;
}

util::Result<std::string> workingDirectory() {
    std::vector<char> buf(4096);
    for (;;) {
        if (getcwd(buf.data(), buf.size()) != nullptr) break;
        // A path longer than the buffer is retried with a bigger one; any
        // other failure (the directory was removed, no permission) is final.
        if (errno != ERANGE || buf.size() >= (std::size_t{1} << 24))
            return util::Err(std::string(kInvalidPath));
        buf.resize(buf.size() * 2);
    }
    std::string dir(buf.data());
    if (dir.empty() || dir[0] != '/') return util::Err(std::string(kInvalidPath));
    return dir;
}

// Lexical cleaning of a rooted path: no "." components, each ".." removes
// the component before it (at the root it is dropped), no repeated or
// trailing "/". Symbolic links are not looked at.
std::string cleanRooted(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t slash = path.find('/', pos);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view part = path.substr(pos, slash - pos);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        pos = slash + 1;
    }
    if (parts.empty()) return "/";
    std::string out;
    out.reserve(path.size());
    for (std::string_view part : parts) {
        out += '/';
        out += part;
    }
    return out;
}

util::Result<Url> makeLocal(std::string_view text) {
    std::string_view rest = text;
    // "local://" alone is kept whole and so names a file in the working
    // directory; the prefix only goes when something follows it.
    if (util::StartsWith(rest, kLocalPrefix) && rest.size() > kLocalPrefix.size())
        rest.remove_prefix(kLocalPrefix.size());

    std::string path;
    if (!rest.empty() && rest[0] == '~') {
        path = homePath();
        path.append(rest.substr(1));
    } else {
        path.assign(rest);
    }

    if (path.empty() || path[0] != '/') {
        util::Result<std::string> cwd = workingDirectory();
        if (!cwd) return cwd.error();
        path = std::move(*cwd) + "/" + path;
    }

    Url u;
    u.Scheme = "local";
    u.Resource = cleanRooted(path);
    u.Full = std::string(kLocalPrefix) + u.Resource;
    return u;
}

}  // namespace

UrlParts matchNetworkAddress(std::string_view text) {
    UrlParts parts;
    // Every piece of the grammar excludes the line feed, so one anywhere
    // means no split can cover the whole text.
    if (text.find('\n') != std::string_view::npos) return parts;

    // The resource takes whatever is left, so once a host is found the rest
    // always matches: no later choice can fail and make an earlier one give
    // back characters. Each optional piece is therefore taken whenever its
    // first character is there, and each run is as long as it can be. The
    // one choice that can fail afterwards is the scheme: it is only kept
    // when a host character follows "://". Letters cannot contain ":", so a
    // shorter letter run never ends in "://" either.
    std::size_t pos = 0;
    std::size_t letters = runOf(text, 0, isLetter);
    if (letters > 0 && text.substr(letters, 3) == "://" && letters + 3 < text.size() &&
        isHostChar(text[letters + 3])) {
        parts.scheme = text.substr(0, letters);
        pos = letters + 3;
    }

    std::size_t hostEnd = runOf(text, pos, isHostChar);
    if (hostEnd == pos) return parts;
    parts.host = text.substr(pos, hostEnd - pos);
    pos = hostEnd;

    if (pos < text.size() && text[pos] == ':') {
        std::size_t portEnd = runOf(text, pos + 1, isDigit);
        parts.port = text.substr(pos + 1, portEnd - pos - 1);
        pos = portEnd;
    }
    if (pos < text.size() && text[pos] == '/') {
        ++pos;
        if (pos < text.size() && isTypeChar(text[pos])) {
            parts.type = text.substr(pos, 1);
            ++pos;
        }
    }
    parts.resource = text.substr(pos);
    parts.matched = true;
    return parts;
}

util::Result<Url> MakeUrl(std::string_view text) {
    return MakeUrl(text, Setting("defaultscheme"));
}

util::Result<Url> MakeUrl(std::string_view text, std::string_view defaultScheme) {
    if (text.empty()) return util::Err(std::string(kInvalidUrl));
    // The prefixes are compared exactly: "FINGER://" and "LOCAL://" are
    // network addresses like any other scheme.
    if (util::StartsWith(text, kFingerPrefix)) return parseFinger(text);
    if (text[0] == '/' || text[0] == '.' || text[0] == '~' || util::StartsWith(text, kLocalPrefix))
        return makeLocal(text);

    UrlParts parts = matchNetworkAddress(text);
    if (!parts.matched) return util::Err(std::string(kInvalidUrl));

    Url u;
    u.Scheme = util::ToLower(parts.scheme);
    if (u.Scheme.empty()) u.Scheme.assign(defaultScheme);
    u.Host.assign(parts.host);
    u.Port.assign(parts.port);
    u.Mime.assign(parts.type);
    u.Resource.assign(parts.resource);

    if (u.Port.empty()) {
        for (const auto& [scheme, port] : kDefaultPorts)
            if (u.Scheme == scheme) u.Port.assign(port);
    }

    if (u.Scheme == "gopher") {
        // A root selector is always a menu, and a search whose query is
        // already attached after the tab is fetched like a menu.
        if (u.Mime.empty() || u.Resource.empty() || u.Resource == "/") u.Mime = '1';
        if (u.Mime == "7" && u.Resource.find('\t') != std::string::npos) u.Mime = '1';
        u.DownloadOnly = kShownTypes.find(u.Mime[0]) == std::string_view::npos;
    } else {
        // Only Gopher has item types; for the others the character after the
        // "/" is simply the first one of the path.
        u.Resource.insert(0, u.Mime);
        u.Mime.clear();
    }

    // Every address parsed here takes this form, even one whose scheme
    // was written "FINGER" or "LOCAL": it keeps each part where it was.
    u.Full.reserve(u.Scheme.size() + u.Host.size() + u.Port.size() + u.Mime.size() +
                   u.Resource.size() + 5);
    u.Full.append(u.Scheme).append("://").append(u.Host).append(":").append(u.Port);
    u.Full.append("/").append(u.Mime).append(u.Resource);
    return u;
}

util::Result<Url> parseFinger(std::string_view text) {
    if (!util::StartsWith(text, kFingerPrefix) || text.size() <= kFingerPrefix.size())
        return util::Err(std::string(kInvalidFinger));
    std::string_view rest = text.substr(kFingerPrefix.size());

    // "user@host:port": only the first user and the first host piece count.
    Url u;
    std::string_view hostPart = rest;
    if (std::size_t at = rest.find('@'); at != std::string_view::npos) {
        u.Resource.assign(rest.substr(0, at));
        hostPart = rest.substr(at + 1);
        hostPart = hostPart.substr(0, hostPart.find('@'));
    }
    std::size_t colon = hostPart.find(':');
    u.Host.assign(hostPart.substr(0, colon));
    if (colon == std::string_view::npos) {
        u.Port = "79";
    } else {
        std::string_view port = hostPart.substr(colon + 1);
        u.Port.assign(port.substr(0, port.find(':')));
    }

    u.Scheme = "finger";
    u.Full = std::string(kFingerPrefix) + (u.Resource.empty() ? "" : u.Resource + "@") + u.Host +
             ":" + u.Port;
    return u;
}

util::Result<std::string> ParentAddress(const Url& u) {
    auto none = [] { return util::Err("There is no parent address"); };
    if (u.Scheme == "local") {
        if (u.Resource.empty() || u.Resource == "/") return none();
        const std::size_t slash = u.Resource.rfind('/');
        if (slash == std::string::npos) return none();
        return std::string(kLocalPrefix) + (slash == 0 ? "/" : u.Resource.substr(0, slash));
    }
    const bool gopher = u.Scheme == "gopher";
    if (!gopher && u.Scheme != "gemini" && u.Scheme != "http" && u.Scheme != "https") return none();
    std::string_view path = u.Resource;
    // A Gopher selector has no query or fragment: "?" and "#" are its own
    // characters; what follows a tab are the words of a search.
    path = path.substr(0, path.find_first_of(gopher ? std::string_view("\t") : "?#"));
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);  // Gopher's leading "/"
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.empty()) return none();
    const std::size_t slash = path.rfind('/');
    const std::string_view dir = slash == std::string_view::npos ? "" : path.substr(0, slash + 1);
    std::string out = u.Scheme + "://" + u.Host + ":" + u.Port + "/";
    if (gopher) out += "1/";
    out.append(dir);
    return out;
}
