#include "gemini/gemini.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <optional>

#include "util/charset.h"
#include "util/chunks.h"
#include "util/load.h"
#include "util/net.h"
#include "util/text.h"
#include "util/uri.h"

namespace gemini {

namespace {

struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

// ---- A socket BIO that cannot raise SIGPIPE ----------------------------
//
// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE when
// the server has gone; the browser must survive that whatever the process's
// signal settings, so writes go through send(2) with MSG_NOSIGNAL. The BIO
// does not own the descriptor.

int bioFd(BIO* b) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b))); }

// How long the connection of this thread's visit may stay silent, and why
// it was given up, if it was. Reads wait in short slices so that a load
// asked to stop is left within a tenth of a second.
struct Silence {
    enum Stop { None, Idle, Cancelled };
    std::chrono::milliseconds limit;
    std::chrono::steady_clock::time_point lastByte = std::chrono::steady_clock::now();
    Stop stopped = None;
};
thread_local Silence* silence = nullptr;

// Waits until `fd` is ready for `events`, the visit's silence has lasted
// too long, or its load was asked to stop (then false, errno set).
bool awaitSocket(int fd, short events) {
    if (silence == nullptr) return true;
    for (;;) {
        if (util::LoadCancelled()) {
            silence->stopped = Silence::Cancelled;
            errno = ECANCELED;
            return false;
        }
        const auto left = silence->lastByte + silence->limit - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            silence->stopped = Silence::Idle;
            errno = ETIMEDOUT;
            return false;
        }
        const auto slice = std::min<std::chrono::milliseconds>(
            std::chrono::milliseconds(100), std::chrono::ceil<std::chrono::milliseconds>(left));
        pollfd p{fd, events, 0};
        int rc = poll(&p, 1, static_cast<int>(slice.count()));
        if (rc > 0 || (rc < 0 && errno != EINTR)) return true;
    }
}

int bioWrite(BIO* b, const char* data, int len) {
    BIO_clear_retry_flags(b);
    for (;;) {
        ssize_t n = send(bioFd(b), data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<int>(n);
    }
}

int bioRead(BIO* b, char* data, int len) {
    BIO_clear_retry_flags(b);
    for (;;) {
        if (!awaitSocket(bioFd(b), POLLIN)) return -1;
        ssize_t n = recv(bioFd(b), data, static_cast<std::size_t>(len), 0);
        if (n > 0 && silence != nullptr) silence->lastByte = std::chrono::steady_clock::now();
        if (n < 0 && errno == EINTR) continue;
        // The record layer asks for this to tell a close from a failure.
        if (n == 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);
        return static_cast<int>(n);
    }
}

int bioPuts(BIO* b, const char* s) {
    std::size_t len = std::strlen(s);
    return bioWrite(b, s, len > INT_MAX ? INT_MAX : static_cast<int>(len));
}

long bioCtrl(BIO* b, int cmd, long, void*) {
    switch (cmd) {
        case BIO_CTRL_FLUSH: return 1;
        case BIO_CTRL_EOF: return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0;
        default: return 0;
    }
}

int bioCreate(BIO* b) {
    BIO_set_init(b, 0);
    return 1;
}

int bioDestroy(BIO*) { return 1; }

BIO_METHOD* socketMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "gemini socket");
        if (m == nullptr) return m;
        BIO_meth_set_write(m, bioWrite);
        BIO_meth_set_read(m, bioRead);
        BIO_meth_set_puts(m, bioPuts);
        BIO_meth_set_ctrl(m, bioCtrl);
        BIO_meth_set_create(m, bioCreate);
        BIO_meth_set_destroy(m, bioDestroy);
        return m;
    }();
    return method;
}

// ---- Connecting ----------------------------------------------------------

// The host as the resolver and the name indication want it: an IPv6
// address written between brackets loses them.
std::string bareHost(std::string_view host) {
    if (host.size() >= 3 && host.front() == '[' && host.back() == ']')
        return std::string(host.substr(1, host.size() - 2));
    return std::string(host);
}

bool isIpLiteral(const std::string& h) {
    unsigned char buf[16];
    return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// ---- TLS -----------------------------------------------------------------

// The description of the failure of an OpenSSL call that returned `ret`:
// the library's reason when it gave one, else the system's.
std::string sslFailure(SSL* ssl, int ret, int savedErrno) {
    int kind = SSL_get_error(ssl, ret);
    unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code != 0) {
        if (const char* reason = ERR_reason_error_string(code)) return reason;
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        return buf;
    }
    if (kind == SSL_ERROR_SYSCALL && savedErrno != 0) return util::ErrnoText(savedErrno);
    if (kind == SSL_ERROR_SYSCALL || kind == SSL_ERROR_ZERO_RETURN)
        return "connection closed by server";
    return "TLS error " + std::to_string(kind);
}

std::string lastSslErrorText() {
    unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    return reason != nullptr ? reason : "TLS setup failed";
}

// One context for every connection; it is only read once made.
SSL_CTX* clientContext() {
    static SSL_CTX* ctx = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        if (c == nullptr) return c;
        if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1) {
            SSL_CTX_free(c);
            return static_cast<SSL_CTX*>(nullptr);
        }
        // The pin store is the only judge of the server's identity.
        SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
        // Many servers close without close_notify; what arrived before the
        // close is the response.
        SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF);
        return c;
    }();
    return ctx;
}

// Offered only when the server asks for a certificate; with none set
// OpenSSL answers such a request with an empty list.
bool useClientCertificate(SSL* ssl, const ClientCertificate& cc) {
    if (SSL_use_certificate(ssl, cc.Cert.get()) != 1) return false;
    if (SSL_use_PrivateKey(ssl, cc.Key.get()) != 1) return false;
    for (const X509Ptr& c : cc.Chain)
        if (SSL_add1_chain_cert(ssl, c.get()) != 1) return false;
    return true;
}

util::Status checkPins(std::string_view host, SSL* ssl, TofuDigest& td) {
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
    if (chain == nullptr || sk_X509_num(chain) == 0)
        return util::Err("Insecure, no certificates offered by server");
    ConnectionState cs;
    for (int i = 0; i < sk_X509_num(chain); ++i) {
        auto c = Certificate::FromShared(sk_X509_value(chain, i));
        if (!c) return util::Err("Invalid certificate offered by server");
        cs.PeerCertificates.push_back(std::move(*c));
    }
    if (td.Exists(host)) {
        auto m = td.Match(host, cs);
        if (m) return {};
        if (m.errorKind() != util::ErrorKind::PinExpired) return m;
    }
    return td.newCert(host, cs);
}

// "gemini://host:port", with an IPv6 address between brackets.
std::string origin(std::string_view host, std::string_view port) {
    std::string out = "gemini://";
    if (host.find(':') != std::string_view::npos && host.front() != '[')
        out.append("[").append(host).append("]");
    else
        out.append(host);
    return out.append(":").append(port);
}

// The request: the address, then CR LF.
std::string requestLine(std::string_view host, std::string_view port, std::string_view resource) {
    std::string line = origin(host, port);
    line.append("/").append(resource).append("\r\n");
    return line;
}

// Makes `s` the silence of this thread's visit while it lives.
class SilenceScope {
public:
    explicit SilenceScope(Silence& s) : previous_(silence) { silence = &s; }
    ~SilenceScope() { silence = previous_; }
    SilenceScope(const SilenceScope&) = delete;
    SilenceScope& operator=(const SilenceScope&) = delete;

private:
    Silence* previous_;
};

// The error of a visit given up on, or nothing when it was not.
std::optional<util::Error> givenUp(const Silence& s) {
    if (s.stopped == Silence::Cancelled) return util::Err(util::kCancelledMessage, util::ErrorKind::Cancelled);
    if (s.stopped == Silence::Idle) return util::Err(util::IdleTimeoutMessage(s.limit));
    return std::nullopt;
}

util::Result<util::Chunks> retrieveOnce(std::string_view host, std::string_view port,
                                       std::string_view resource, TofuDigest& td,
                                       const ClientCertificate* identity, std::size_t maxBytes,
                                       std::chrono::milliseconds idle, const HeaderSeen& onHeader) {
    if (host.empty() || port.empty()) return util::Err("Incomplete request url");
    Silence quiet{idle};
    SilenceScope scope(quiet);
    // A fragment belongs to the reader, never to the request.
    const std::string line = requestLine(host, port, util::WithoutFragment(resource));
    if (line.size() - 2 > kMaxRequestBytes)
        return util::Err("The address is too long for Gemini: " + std::to_string(line.size() - 2) +
                         " bytes, at most " + std::to_string(kMaxRequestBytes));
    ERR_clear_error();
    SSL_CTX* ctx = clientContext();
    if (ctx == nullptr) return util::Err("TLS Dial Error: " + lastSslErrorText());

    // Connecting counts against the silence of the visit, as the handshake
    // and the response do: a host that never answers ends it the same way.
    const auto quietUntil = quiet.lastByte + quiet.limit;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(quietUntil - std::chrono::steady_clock::now());
    auto fd = util::DialTcp(host, port, std::max(left, std::chrono::milliseconds(1)));
    if (!fd) {
        if (fd.error().kind == util::ErrorKind::Cancelled) return fd.error();
        if (std::chrono::steady_clock::now() >= quietUntil) return util::Err(util::IdleTimeoutMessage(quiet.limit));
        return util::Err("TLS Dial Error: " + fd.errorText());
    }
    SslPtr ssl(SSL_new(ctx));
    if (!ssl) return util::Err("TLS Dial Error: " + lastSslErrorText());
    BIO* bio = newSocketBio(fd->get());
    if (bio == nullptr) return util::Err("TLS Dial Error: " + lastSslErrorText());
    SSL_set_bio(ssl.get(), bio, bio);  // the SSL owns the BIO from here

    std::string name = bareHost(host);
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (!name.empty() && !isIpLiteral(name) && SSL_set_tlsext_host_name(ssl.get(), name.c_str()) != 1)
        return util::Err("TLS Dial Error: " + lastSslErrorText());
    if (identity != nullptr && !useClientCertificate(ssl.get(), *identity))
        return util::Err("TLS Dial Error: " + lastSslErrorText());

    errno = 0;
    int rc = SSL_connect(ssl.get());
    if (rc != 1) {
        if (auto stop = givenUp(quiet)) return *stop;
        return util::Err("TLS Dial Error: " + sslFailure(ssl.get(), rc, errno));
    }
    // A load abandoned during the handshake pins nothing.
    if (util::LoadCancelled()) return util::Err(util::kCancelledMessage, util::ErrorKind::Cancelled);
    if (auto pins = checkPins(host, ssl.get(), td); !pins) return pins.error();

    std::size_t written = 0;
    errno = 0;
    if (SSL_write_ex(ssl.get(), line.data(), line.size(), &written) != 1)
        return util::Err(sslFailure(ssl.get(), 0, errno));

    // The response arrives into blocks that are never copied as it grows,
    // joined once at the end; the header is looked for in a copy of the
    // first bytes.
    util::Chunks out;
    std::string head;
    constexpr std::size_t kHeadBytes = 64 << 10;
    bool lineEnded = false;  // a "\r\n" has arrived
    bool headerSeen = !onHeader;
    char last = 0;
    for (;;) {
        std::size_t n = 0;
        errno = 0;
        if (util::LoadCancelled()) {
            // A stop that keeps what arrived keeps a document begun.
            if (lineEnded && util::KeepWhatArrived()) return out;
            return util::Err(util::kCancelledMessage, util::ErrorKind::Cancelled);
        }
        std::span<char> room = out.Room();
        if (SSL_read_ex(ssl.get(), room.data(), room.size(), &n) == 1) {
            if (n > maxBytes - out.size()) return util::Err(util::TooLargeMessage(), util::ErrorKind::TooLarge);
            const std::string_view piece(room.data(), n);
            out.Commit(n);
            util::ReportReceived(piece);
            if (!lineEnded)
                lineEnded = (last == '\r' && piece.front() == '\n') || piece.find("\r\n") != std::string_view::npos;
            last = piece.back();
            if (!headerSeen && head.size() < kHeadBytes) {
                const std::size_t before = head.size();
                head.append(piece.substr(0, kHeadBytes - before));
                if (head.find("\r\n", before == 0 ? 0 : before - 1) != std::string::npos) {
                    headerSeen = true;
                    if (auto header = parseHeader(head)) onHeader(*header);
                }
            }
            continue;
        }
        int saved = errno;
        if (SSL_get_error(ssl.get(), 0) == SSL_ERROR_ZERO_RETURN) break;
        if (auto stop = givenUp(quiet)) {
            // A server that sent its header and part of a document, then
            // fell silent: what arrived is shown.
            if (quiet.stopped == Silence::Cancelled && lineEnded && util::KeepWhatArrived()) {
                ERR_clear_error();
                return out;
            }
            if (quiet.stopped != Silence::Idle || !lineEnded) return *stop;
            if (util::LoadControl* load = util::CurrentLoad()) load->MarkStoppedShort();
            ERR_clear_error();
            return out;
        }
        return util::Err(sslFailure(ssl.get(), 0, saved));
    }
    ERR_clear_error();
    SSL_shutdown(ssl.get());  // close_notify; the server may be gone already
    ERR_clear_error();
    return out;
}

std::string_view beforeFirst(std::string_view s, char c) {
    auto at = s.find(c);
    return at == std::string_view::npos ? s : s.substr(0, at);
}

// Whether `s` holds more than three characters, counted as code points.
bool longerThanThreeChars(std::string_view s) {
    if (s.size() <= 3) return false;
    std::size_t pos = 0;
    for (int i = 0; i < 3; ++i) util::DecodeUtf8(s, pos);
    return pos < s.size();
}

// find_first_of would search the set once per character.
std::size_t firstBlankOrTab(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] == ' ' || s[i] == '\t') return i;
    return std::string_view::npos;
}

// What a link line's address and label lose at both ends.
bool isLinkSpace(char c) { return c == '\r' || c == '\n' || c == '\t' || c == ' ' || c == '\a'; }
bool isLineEnd(char c) { return c == '\r' || c == '\n'; }

// Trims by a predicate rather than a set of characters: rendering does this
// several times per line, and a set costs a search per character.
template <class Pred>
std::string_view trimBy(std::string_view s, Pred drop) {
    while (!s.empty() && drop(s.front())) s.remove_prefix(1);
    while (!s.empty() && drop(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

Capsule MakeCapsule() { return Capsule{}; }

BIO* newSocketBio(int fd) {
    BIO_METHOD* method = socketMethod();
    if (method == nullptr) return nullptr;
    BIO* bio = BIO_new(method);
    if (bio == nullptr) return nullptr;
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
    BIO_set_init(bio, 1);
    return bio;
}

namespace {

util::Result<util::Chunks> retrieveChunks(std::string_view host, std::string_view port,
                                          std::string_view resource, TofuDigest& td,
                                          const ClientCertificate* identity, std::size_t maxBytes,
                                          std::chrono::milliseconds idle, const HeaderSeen& onHeader) {
    try {
        return retrieveOnce(host, port, resource, td, identity, maxBytes, idle, onHeader);
    } catch (const std::bad_alloc&) {
        return util::Err("Not enough memory for the response");
    } catch (const std::exception& e) {
        return util::Err(e.what());
    }
}

}  // namespace

util::Result<std::string> retrieve(std::string_view host, std::string_view port,
                                   std::string_view resource, TofuDigest& td,
                                   const ClientCertificate* identity, std::size_t maxBytes,
                                   std::chrono::milliseconds idle, const HeaderSeen& onHeader) {
    auto chunks = retrieveChunks(host, port, resource, td, identity, maxBytes, idle, onHeader);
    if (!chunks) return chunks.error();
    try {
        return chunks->Take();
    } catch (const std::bad_alloc&) {
        return util::Err("Not enough memory for the response");
    }
}

util::Result<std::string> Retrieve(std::string_view host, std::string_view port,
                                   std::string_view resource, TofuDigest& td,
                                   const ClientCertificate* identity) {
    return retrieve(host, port, resource, td, identity, util::kMaxResponseBytes);
}

util::Result<Response> parseHeader(std::string_view response) {
    auto end = response.find("\r\n");
    if (end == std::string_view::npos) return util::Err("Invalid response format from server");
    std::string_view header = response.substr(0, end);
    auto splitAt = [header](char sep) {
        auto at = header.find(sep);
        if (at == std::string_view::npos) return std::pair{header, std::string_view{}};
        return std::pair{header.substr(0, at), header.substr(at + 1)};
    };
    auto parts = splitAt(' ');
    if (parts.first.size() != 2) parts = splitAt('\t');
    std::string_view status = parts.first;
    if (status.size() != 2) return util::Err("Invalid response format from server");
    if (status[0] < '0' || status[0] > '9') return util::Err("Invalid status response from server");
    return Response{status[0] - '0', status[1], parts.second, response.substr(end + 2)};
}

std::optional<std::string_view> majorType(std::string_view meta) {
    std::string_view mime = beforeFirst(meta, ';');
    auto slash = mime.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return mime.substr(0, slash);
}

std::optional<std::string> handleRelativeUrl(std::string_view u, std::string_view current) {
    util::StringList one;
    one.emplace_back(u);
    return doc::ResolveLink({}, one, current, 1);
}

namespace {

// The kind of a shown text/gemini line that is not a link.
doc::Line typedLine(std::string_view line, bool preformatted) {
    doc::Line l;
    if (util::StartsWith(line, "```")) {
        l.kind = doc::Kind::PreformatToggle;
    } else if (preformatted) {
        l.kind = doc::Kind::Preformatted;
    } else if (line.size() > 0 && line[0] == '#') {
        std::uint8_t level = 1;
        while (level < 3 && level < line.size() && line[level] == '#') ++level;
        l.kind = doc::Kind::Heading;
        l.level = level;
    } else if (util::StartsWith(line, "* ")) {
        l.kind = doc::Kind::ListItem;
    } else if (util::StartsWith(line, ">")) {
        l.kind = doc::Kind::Quote;
    }
    return l;
}

}  // namespace

GemtextParser::GemtextParser(std::string_view currentUrl, std::size_t bytes) {
    d_.text.reserve(bytes + bytes / 16);
    // A line record per line: reserved for lines of some forty bytes, the
    // vector grows if they are shorter.
    d_.lines.reserve(bytes / 40 + 1);
    d_.base = std::string(currentUrl);
}

void GemtextParser::Feed(std::string_view piece) {
    std::size_t pos = 0;
    for (;;) {
        const auto nl = piece.find('\n', pos);
        if (nl == std::string_view::npos) break;
        if (held_.empty()) {
            line(piece.substr(pos, nl - pos));
        } else {
            held_.append(piece.substr(pos, nl - pos));
            line(held_);
            held_.clear();
        }
        pos = nl + 1;
    }
    held_.append(piece.substr(pos));
}

Document GemtextParser::End() {
    line(held_);
    held_.clear();
    held_.shrink_to_fit();
    return std::move(d_);
}

void GemtextParser::line(std::string_view raw) {
    Document& d = d_;
    std::string_view line = trimBy(raw, isLineEnd);
    const bool toggle = util::StartsWith(line, "```");
    if (line != "```") {
        if (!first_) d.text.push_back('\n');
        first_ = false;
        const std::size_t start = d.text.size();
        doc::Line l;
        if (util::StartsWith(line, "=>") && longerThanThreeChars(line)) {
            std::string_view text = trimBy(line.substr(2), isLinkSpace);
            std::string_view address = text;
            std::string_view label = text;
            if (auto gap = firstBlankOrTab(text); gap != std::string_view::npos) {
                address = trimBy(text.substr(0, gap), isLinkSpace);
                label = trimBy(text.substr(gap + 1), isLinkSpace);
            }
            d.references.emplace_back(address);
            d.text.append("[").append(std::to_string(d.references.size())).append("]");
            std::size_t width = d.text.size() - start;
            if (width < 5) d.text.append(5 - width, ' ');
            d.text.append(" ");
            l.kind = doc::Kind::Link;
            l.link = static_cast<std::uint32_t>(d.references.size());
            l.label = static_cast<std::uint8_t>(std::min<std::size_t>(d.text.size() - start, 255));
            d.text.append(label);
        } else {
            l = typedLine(line, preformatted_ && !toggle);
            d.text.append(line);
        }
        l.start = start;
        l.length = static_cast<std::uint32_t>(d.text.size() - start);
        d.lines.push_back(l);
    }
    if (toggle) preformatted_ = !preformatted_;
}

Document parseGemini(std::string_view b, std::string_view currentUrl) {
    GemtextParser parser(currentUrl, b.size());
    parser.Feed(b);
    return parser.End();
}

namespace {

// What a status of class 6 asks for: 61 and 62 speak of the certificate
// sent, any other of a certificate to send.
util::ErrorKind certificateKind(char detail) {
    switch (detail) {
        case '1': return util::ErrorKind::NotAuthorised;
        case '2': return util::ErrorKind::CertificateNotValid;
        default: return util::ErrorKind::CertificateRequired;
    }
}

}  // namespace

namespace {

// Where a response's body comes from: how to have it whole, the header
// taken off (the text is then the caller's), and how to parse it as
// gemtext, as it stands.
struct BodySource {
    std::function<std::string()> whole;
    std::function<Document(std::string_view currentUrl)> gemtext;
};

util::Result<Capsule> capsuleOf(const Response& r, const BodySource& body, std::string_view host,
                                std::string_view port, std::string_view resource) {
    Capsule c = MakeCapsule();
    c.Status = r.Status;
    c.Sensitive = r.Status == 1 && r.Detail == '1';
    switch (r.Status) {
        case 1:
        case 3: c.Content = std::string(r.Meta); return c;
        case 2: break;
        case 4: return util::Err("[4] Temporary Failure. " + std::string(r.Meta));
        case 5: return util::Err("[5] Permanent Failure. " + std::string(r.Meta));
        case 6: {
            // What the server wants (a certificate it knows, one for this
            // part of the capsule) is in its meta.
            std::string text = "[6] Client Certificate Required";
            if (!r.Meta.empty()) text += ". " + std::string(r.Meta);
            return util::Err(std::move(text), certificateKind(r.Detail));
        }
        default: return util::Err("Invalid response status from server");
    }
    std::string_view mime = beforeFirst(r.Meta, ';');
    auto slash = mime.find('/');
    if (slash == std::string_view::npos)
        return util::Err("Improperly formatted mimetype received from server");
    c.MimeMaj = std::string(mime.substr(0, slash));
    c.MimeMin = std::string(beforeFirst(mime.substr(slash + 1), '/'));
    // Text in another character set is shown in UTF-8, like all text.
    const std::string charset = c.MimeMaj == "text" ? util::CharsetOf(r.Meta) : std::string();
    const bool convert = !charset.empty() && !util::IsUtf8Charset(charset);
    const bool gemtext = c.MimeMaj == "text" && c.MimeMin == "gemini";
    std::string current = origin(host, port);
    if (resource.empty() || resource.front() != '/') current.append("/");
    current.append(resource);
    if (gemtext && !convert) {
        c.Doc = body.gemtext(current);
        return c;
    }
    std::string raw = body.whole();
    if (convert && !util::ConvertToUtf8(raw, charset))
        c.Note = "Unknown character set " + util::Quote(charset) + ": shown as sent";
    if (!gemtext) {
        c.Doc.text = std::move(raw);
        return c;
    }
    c.Doc = parseGemini(raw, current);
    return c;
}

// A response as it arrived in blocks: a gemtext body is parsed from the
// blocks, each given back once parsed, so the document is made beside a
// block of the response rather than beside all of it.
util::Result<Capsule> visitChunks(util::Chunks raw, std::string_view host, std::string_view port,
                                  std::string_view resource) {
    constexpr std::size_t kHeadBytes = 4096;  // a header is at most 1029 bytes
    const std::string head = raw.Prefix(kHeadBytes);
    if (head.find("\r\n") == std::string::npos) return visitResponse(raw.Take(), host, port, resource);
    auto parsed = parseHeader(head);
    if (!parsed) return parsed.error();
    const std::size_t bodyStart = head.size() - parsed->Body.size();
    BodySource body;
    body.whole = [&] {
        std::string text = raw.Take();
        text.erase(0, bodyStart);
        return text;
    };
    body.gemtext = [&](std::string_view currentUrl) {
        GemtextParser parser(currentUrl, raw.size() - bodyStart);
        raw.Drain(bodyStart, [&](std::string_view piece) { parser.Feed(piece); });
        return parser.End();
    };
    return capsuleOf(*parsed, body, host, port, resource);
}

}  // namespace

util::Result<Capsule> visitResponse(std::string raw, std::string_view host,
                                    std::string_view port, std::string_view resource) {
    auto parsed = parseHeader(raw);
    if (!parsed) return parsed.error();
    const Response r = *parsed;
    BodySource body;
    // The body is most of the response: the header goes in place instead of
    // the rest being copied, and a conversion reuses the same bytes.
    body.whole = [&] {
        raw.erase(0, raw.size() - r.Body.size());
        return std::move(raw);
    };
    body.gemtext = [&](std::string_view currentUrl) { return parseGemini(r.Body, currentUrl); };
    return capsuleOf(r, body, host, port, resource);
}

util::Result<std::string> fetchResponse(std::string raw) {
    auto parsed = parseHeader(raw);
    if (!parsed) return parsed.error();
    switch (parsed->Status) {
        case 1: return util::Err("[1] Queries cannot be saved.");
        case 2: raw.erase(0, raw.size() - parsed->Body.size()); return raw;
        case 3: return util::Err("[3] Redirects cannot be saved.");
        case 4: return util::Err("[4] Temporary Failure.");
        case 5: return util::Err("[5] Permanent Failure.");
        case 6: return util::Err("[6] Client Certificate Required", certificateKind(parsed->Detail));
        default: return util::Err("Invalid response status from server");
    }
}

util::Result<Capsule> Visit(std::string_view host, std::string_view port,
                            std::string_view resource, TofuDigest& td,
                            const ClientCertificate* identity, const HeaderSeen& onHeader) {
    auto raw = retrieveChunks(host, port, resource, td, identity, util::kMaxResponseBytes,
                              util::kIdleLimit, onHeader);
    if (!raw) return raw.error();
    try {
        return visitChunks(std::move(*raw), host, port, resource);
    } catch (const std::bad_alloc&) {
        return util::Err("Not enough memory for the response");
    }
}

util::Result<std::string> Fetch(std::string_view host, std::string_view port,
                                std::string_view resource, TofuDigest& td,
                                const ClientCertificate* identity) {
    auto raw = Retrieve(host, port, resource, td, identity);
    if (!raw) return raw.error();
    return fetchResponse(std::move(*raw));
}

}  // namespace gemini
