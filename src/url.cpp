#include "url.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>
#include <vector>

#include "defaults.h"
#include "util/text.h"
#include "util/uri.h"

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
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isAsciiNameChar(char c) { return isLetter(c) || isDigit(c) || c == '_' || c == '-' || c == '.'; }
bool isTypeChar(char c) { return std::string_view("01345679gIhisp").find(c) != std::string_view::npos; }

// Schemes whose addresses never carry a userinfo: their servers have no use
// for one, and "user@" in front of a host is the classic disguise of where
// a link really leads.
constexpr std::string_view kNoUserinfo[] = {"gopher", "gemini", "finger"};

std::size_t runOf(std::string_view s, std::size_t from, bool (*in)(char)) {
    std::size_t end = from;
    while (end < s.size() && in(s[end])) ++end;
    return end;
}

util::Error invalidUrl() { return util::Err(std::string(kInvalidUrl)); }

// A host name: letters of any script, digits, "-", "_" and ".", not
// beginning with "-" (which programs handed the host would read as an
// option). IPv4 addresses are names by this rule.
bool isName(std::string_view s) {
    if (s.empty() || s.front() == '-') return false;
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            if (!isAsciiNameChar(s[i])) return false;
            ++i;
            continue;
        }
        const std::size_t at = i;
        const char32_t c = util::DecodeUtf8(s, i);
        // An invalid byte decodes as U+FFFD, which is no letter; a real
        // U+FFFD is not one either.
        if (c == util::kReplacement || i == at || !util::IsNameLetter(c)) return false;
    }
    return true;
}

// RFC 3986's userinfo: unreserved characters, "%XX", the sub-delimiters and
// ":", plus characters beyond ASCII as an IRI has them, and "@" (the split
// is at the last one).
bool isUserinfo(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const char c = s[i];
        if (static_cast<unsigned char>(c) >= 0x80) {
            const char32_t cp = util::DecodeUtf8(s, i);
            if (cp == util::kReplacement || cp < 0xA0) return false;
            continue;
        }
        if (c == '%') {
            if (i + 2 >= s.size()) return false;
            if (!isHexDigit(s[i + 1]) || !isHexDigit(s[i + 2])) return false;
            i += 3;
            continue;
        }
        if (!(isLetter(c) || isDigit(c) || std::string_view("-._~!$&'()*+,;=:@").find(c) != std::string_view::npos))
            return false;
        ++i;
    }
    return true;
}

// A port: decimal digits standing for 1 to 65535 (leading zeros allowed),
// or nothing, which means the scheme's default.
bool isPort(std::string_view s) {
    if (s.empty()) return true;
    if (runOf(s, 0, isDigit) != s.size()) return false;
    std::size_t zeros = 0;
    while (zeros < s.size() && s[zeros] == '0') ++zeros;
    const std::string_view digits = s.substr(zeros);
    if (digits.empty() || digits.size() > 5) return false;
    return std::stoul(std::string(digits)) <= 65535;
}

bool isIpv6(std::string_view s) {
    // inet_pton reads a C string: a NUL would end the address early.
    if (s.empty() || s.size() >= INET6_ADDRSTRLEN || s.find('\0') != std::string_view::npos) return false;
    const std::string text(s);
    in6_addr addr{};
    return inet_pton(AF_INET6, text.c_str(), &addr) == 1;
}

// The host and port of an authority after its userinfo ([from, to) of
// `text`). `schemeless`: a ":" followed by a non-digit ends the host, and
// `rest` is set to where the resource then begins.
struct HostPort {
    std::string_view host;
    bool ipv6 = false;
    std::string_view port;
    std::optional<std::size_t> rest;
};

std::optional<HostPort> splitHostPort(std::string_view text, std::size_t from, std::size_t to,
                                      bool schemeless) {
    const std::string_view hp = text.substr(from, to - from);
    HostPort out;
    std::size_t colon;
    if (!hp.empty() && hp.front() == '[') {
        const std::size_t close = hp.find(']');
        if (close == std::string_view::npos || !isIpv6(hp.substr(1, close - 1))) return std::nullopt;
        out.host = hp.substr(1, close - 1);
        out.ipv6 = true;
        if (close + 1 == hp.size()) return out;
        if (hp[close + 1] != ':') return std::nullopt;
        colon = close + 1;
    } else {
        colon = hp.find(':');
        out.host = hp.substr(0, colon);
        if (!isName(out.host)) return std::nullopt;
        if (colon == std::string_view::npos) return out;
    }
    const std::string_view port = hp.substr(colon + 1);
    if (schemeless && !port.empty() && !isDigit(port.front())) {
        out.rest = from + colon + 1;
        return out;
    }
    if (!isPort(port)) return std::nullopt;
    out.port = port;
    return out;
}

// The host as the protocols want it, the host as the address shows it.
std::optional<std::pair<std::string, std::string>> hostForms(std::string_view host, bool ipv6) {
    if (ipv6) return std::pair{std::string(host), "[" + std::string(host) + "]"};
    std::optional<std::string> ascii = util::AsciiHostName(host);
    if (!ascii) return std::nullopt;
    return std::pair{std::move(*ascii), std::string(host)};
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

// The local address of `path` (made absolute against the working
// directory, and cleaned).
util::Result<Url> localUrl(std::string path) {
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
    return localUrl(std::move(path));
}

bool isFileAddress(std::string_view text) {
    return text.size() >= 5 && util::ToLower(text.substr(0, 5)) == "file:";
}

// "file:///path", "file:/path" and "file://localhost/path": the path,
// percent-decoded, as a local address. The query and the fragment mean
// nothing to a file and are dropped. Another host, a path that is not
// absolute or a "%" that encodes nothing is no file address.
util::Result<Url> makeFile(std::string_view text) {
    std::string_view rest = text.substr(5);
    if (util::StartsWith(rest, "//")) {
        rest.remove_prefix(2);
        const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
        const std::string_view host = rest.substr(0, end);
        if (!host.empty() && util::ToLower(host) != "localhost") return invalidUrl();
        rest.remove_prefix(end);
    }
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (rest.empty() || rest.front() != '/') return invalidUrl();
    std::optional<std::string> path = util::PercentDecode(rest);
    if (!path || path->find('\0') != std::string::npos) return invalidUrl();
    return localUrl(std::move(*path));
}

}  // namespace

util::Result<UrlParts> SplitNetworkAddress(std::string_view text) {
    // The resource may hold anything but a line feed (a Gopher selector
    // keeps its tabs and blanks); the authority is stricter still.
    if (text.find('\n') != std::string_view::npos) return invalidUrl();

    UrlParts parts;
    std::size_t pos = 0;
    const std::size_t letters = runOf(text, 0, isLetter);
    if (letters > 0 && text.substr(letters, 3) == "://") {
        parts.scheme = text.substr(0, letters);
        pos = letters + 3;
    }
    const std::size_t authorityEnd = std::min(text.find_first_of("/?#", pos), text.size());
    const std::string_view authority = text.substr(pos, authorityEnd - pos);
    std::size_t hostFrom = pos;
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        parts.hasUserinfo = true;
        parts.userinfo = authority.substr(0, at);
        if (!isUserinfo(parts.userinfo)) return invalidUrl();
        hostFrom = pos + at + 1;
    }
    std::optional<HostPort> hp = splitHostPort(text, hostFrom, authorityEnd, parts.scheme.empty());
    if (!hp) return invalidUrl();
    parts.host = hp->host;
    parts.ipv6 = hp->ipv6;
    parts.port = hp->port;
    if (hp->rest) {
        parts.resource = text.substr(*hp->rest);
        return parts;
    }

    pos = authorityEnd;
    if (pos < text.size() && text[pos] == '/') {
        ++pos;
        if (pos < text.size() && isTypeChar(text[pos])) {
            parts.type = text.substr(pos, 1);
            ++pos;
        }
    }
    parts.resource = text.substr(pos);
    return parts;
}

util::Result<Url> MakeUrl(std::string_view text) {
    return MakeUrl(text, Setting("defaultscheme"));
}

util::Result<Url> MakeUrl(std::string_view text, std::string_view defaultScheme) {
    if (text.empty()) return invalidUrl();
    // The prefixes are compared exactly: "FINGER://" and "LOCAL://" are
    // network addresses like any other scheme. "file:" is a scheme of the
    // standard, in any case.
    if (util::StartsWith(text, kFingerPrefix)) return parseFinger(text);
    if (isFileAddress(text)) return makeFile(text);
    if (text[0] == '/' || text[0] == '.' || text[0] == '~' || util::StartsWith(text, kLocalPrefix))
        return makeLocal(text);

    util::Result<UrlParts> split = SplitNetworkAddress(text);
    if (!split) return split.error();
    const UrlParts& parts = *split;

    Url u;
    u.Scheme = util::ToLower(parts.scheme);
    if (u.Scheme.empty()) u.Scheme.assign(defaultScheme);
    if (parts.hasUserinfo) {
        for (std::string_view scheme : kNoUserinfo)
            if (u.Scheme == scheme) return invalidUrl();
        u.UserInfo.assign(parts.userinfo);
    }
    auto hosts = hostForms(parts.host, parts.ipv6);
    if (!hosts) return invalidUrl();
    u.Host = std::move(hosts->first);
    u.DisplayHost = std::move(hosts->second);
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
    u.Full.reserve(u.Scheme.size() + u.UserInfo.size() + u.DisplayHost.size() + u.Port.size() +
                   u.Mime.size() + u.Resource.size() + 6);
    u.Full.append(u.Scheme).append("://");
    if (!u.UserInfo.empty()) u.Full.append(u.UserInfo).append("@");
    u.Full.append(u.DisplayHost).append(":").append(u.Port);
    u.Full.append("/").append(u.Mime).append(u.Resource);
    return u;
}

util::Result<Url> parseFinger(std::string_view text) {
    if (!util::StartsWith(text, kFingerPrefix) || text.size() <= kFingerPrefix.size())
        return util::Err(std::string(kInvalidFinger));
    const std::string_view rest = text.substr(kFingerPrefix.size());

    // "finger://user@host:port" or "finger://host:port/user": the user goes
    // in front of the host or in the path, never in both.
    const std::size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
    const std::string_view authority = rest.substr(0, authorityEnd);
    std::size_t hostFrom = 0;
    std::optional<std::string_view> user;
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        user = authority.substr(0, at);
        if (!isUserinfo(*user)) return invalidUrl();
        hostFrom = at + 1;
    }
    std::optional<HostPort> hp = splitHostPort(rest, hostFrom, authorityEnd, false);
    if (!hp) return invalidUrl();
    if (authorityEnd < rest.size()) {
        if (rest[authorityEnd] != '/' || user) return invalidUrl();
        user = rest.substr(authorityEnd + 1);
        // The user is sent as the query line: nothing in it may end or
        // break that line.
        for (char c : *user)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return invalidUrl();
    }
    auto hosts = hostForms(hp->host, hp->ipv6);
    if (!hosts) return invalidUrl();

    Url u;
    u.Scheme = "finger";
    u.Host = std::move(hosts->first);
    u.DisplayHost = std::move(hosts->second);
    u.Port = hp->port.empty() ? std::string("79") : std::string(hp->port);
    u.Resource.assign(user.value_or(""));
    // The user goes in front of the host whenever it reads back as a
    // userinfo; anything else ("/W" and the like) goes in the path.
    u.Full = std::string(kFingerPrefix);
    if (u.Resource.empty()) {
        u.Full += u.DisplayHost + ":" + u.Port;
    } else if (isUserinfo(u.Resource)) {
        u.Full += u.Resource + "@" + u.DisplayHost + ":" + u.Port;
    } else {
        u.Full += u.DisplayHost + ":" + u.Port + "/" + u.Resource;
    }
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
    std::string out = u.Scheme + "://";
    if (!u.UserInfo.empty()) out += u.UserInfo + "@";
    out += (u.DisplayHost.empty() ? u.Host : u.DisplayHost) + ":" + u.Port + "/";
    if (gopher) out += "1/";
    out.append(dir);
    return out;
}
