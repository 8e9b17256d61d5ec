// Gemini: TLS transport, response header, text/gemini rendering, and the
// trust-on-first-use store of server certificate pins.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <functional>

#include <cstddef>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "doc/doc.h"
#include "util/net.h"
#include "util/result.h"
#include "util/stringlist.h"

namespace gemini {

struct X509Free {
    void operator()(X509* x) const;
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// One certificate as the server presented it, with its DER encoding kept
// beside it so that fingerprints are computed once.
class Certificate {
public:
    // Takes ownership of `cert`; fails when it cannot be encoded.
    static util::Result<Certificate> FromX509(X509Ptr cert);
    // Shares `cert` (its reference count is raised).
    static util::Result<Certificate> FromShared(X509* cert);

    X509* get() const { return cert_.get(); }
    const std::string& Der() const { return der_; }

private:
    Certificate(X509Ptr cert, std::string der) : cert_(std::move(cert)), der_(std::move(der)) {}
    X509Ptr cert_;
    std::string der_;
};

// What the pin store looks at of a finished handshake: the server's
// certificates in the order they were sent, its own certificate first.
struct ConnectionState {
    std::vector<Certificate> PeerCertificates;
};

struct EvpPkeyFree {
    void operator()(EVP_PKEY* k) const;
};

// The certificate chain and private key offered to servers that ask. A
// loaded one is never changed: a new one replaces it whole, and a visit
// keeps the one it started with.
struct ClientCertificate {
    X509Ptr Cert;
    std::vector<X509Ptr> Chain;  // further certificates sent after Cert
    std::unique_ptr<EVP_PKEY, EvpPkeyFree> Key;
};

// Reads a certificate (with any further ones of its chain) and its key from
// PEM files; null when either is missing, unreadable, encrypted (no
// passphrase is ever asked for) or when they do not belong together.
std::shared_ptr<const ClientCertificate> LoadClientCertificate(const std::string& certPath,
                                                               const std::string& keyPath);

// The fingerprint of one certificate: SHA-1 of its DER bytes as 20 pairs of
// upper-case hexadecimal digits joined by ":".
std::string hashCert(std::string_view der);

// Empty when `cert` is valid for `host` (a name, or an address tested against
// the certificate's IP addresses); otherwise what the certificate is valid for.
std::string hostnameError(X509* cert, std::string_view host);

// The key of a host's pin: a name in lower case, beyond ASCII as its
// A-labels; an IPv6 address (with or without brackets) as its eight groups
// in hexadecimal joined by "-" ("0-0-0-0-0-0-0-1" for ::1), one key however
// it is written, and without the ":" a key line would otherwise carry.
std::string PinKey(std::string_view host);

// Pins per host (by PinKey).
// The store guards itself, so a visit thread may check and add pins while
// the browser saves its configuration.
class TofuDigest {
public:
    TofuDigest() = default;
    TofuDigest(const TofuDigest&) = delete;
    TofuDigest& operator=(const TofuDigest&) = delete;

    // `hash` is a stored pin: a fingerprint, optionally followed by ";" and
    // its certificate's expiry (see Pins).
    void Add(std::string_view host, std::string_view hash);
    bool Exists(std::string_view host) const;
    util::Status Purge(std::string_view host);
    std::string IniDump() const;

    // Whether the presented chain satisfies the host's pin: the server's own
    // certificate (the first) is the pinned one, or was issued by it through
    // the certificates that follow, every signature verified; and the own
    // certificate is valid now and for the host. An error of the kind
    // PinExpired means a new certificate may be pinned: the pin's date has
    // passed, or the own certificate has expired. A pin without a date that
    // matches is given the date of the certificate it matched.
    util::Status Match(std::string_view host, const ConnectionState& cState);
    util::Status Match(std::string_view host, const ConnectionState& cState, std::time_t now);
    // Pins the server's own certificate when it is valid now and for the
    // host, or lists why it is not.
    util::Status newCert(std::string_view host, const ConnectionState& cState);
    util::Status newCert(std::string_view host, const ConnectionState& cState, std::time_t now);

    // A copy of the pins as stored, for tests and for saving: per host the
    // fingerprint, then ";" and the pinned certificate's notAfter as
    // YYYYMMDDHHMMSSZ (UTC). A value without the date is still read.
    std::map<std::string, std::string> Pins() const;

private:
    mutable std::mutex mu_;
    std::map<std::string, std::string> certs_;
};

// An empty store: no pins.
TofuDigest MakeTofuDigest();

struct Capsule {
    std::string MimeMaj;
    std::string MimeMin;
    int Status = 0;
    // Status 1 and 3: the server's prompt or the redirect's target.
    std::string Content;
    // Status 2: the body; for text/gemini its rendering, with typed lines
    // and links.
    doc::Document Doc;
    // Status 11: the server asks for sensitive input, which is read
    // without echo.
    bool Sensitive = false;
    // Something to tell the reader about the body (a character set that
    // could not be converted), or empty.
    std::string Note;
};

Capsule MakeCapsule();

// The longest address a request may carry, CR LF not counted.
inline constexpr std::size_t kMaxRequestBytes = 1024;

struct Response;
// Told of a response's header as soon as it has arrived, before the body
// (the view of the body holds what came with the header).
using HeaderSeen = std::function<void(const Response&)>;

// A request checked against the pins in `td`, offering `identity` (when
// not null) to a server that asks for a certificate.
util::Result<std::string> Retrieve(std::string_view host, std::string_view port,
                                   std::string_view resource, TofuDigest& td,
                                   const ClientCertificate* identity = nullptr);
util::Result<Capsule> Visit(std::string_view host, std::string_view port,
                            std::string_view resource, TofuDigest& td,
                            const ClientCertificate* identity = nullptr,
                            const HeaderSeen& onHeader = {});
util::Result<std::string> Fetch(std::string_view host, std::string_view port,
                                std::string_view resource, TofuDigest& td,
                                const ClientCertificate* identity = nullptr);

// A BIO over the connected socket `fd` (not owned) whose writes can never
// raise SIGPIPE.
BIO* newSocketBio(int fd);

// Retrieve with bounds other than the default ones: the response's size,
// and how long the server may send nothing (connecting, the handshake and
// the response alike; after a header and part of a body, what arrived is
// the answer and the thread's load is told it stopped short).
util::Result<std::string> retrieve(std::string_view host, std::string_view port,
                                   std::string_view resource, TofuDigest& td,
                                   const ClientCertificate* identity, std::size_t maxBytes,
                                   std::chrono::milliseconds idle = util::kIdleLimit,
                                   const HeaderSeen& onHeader = {});

// A response split into its status class, meta and body. The views point
// into the text that was parsed.
struct Response {
    int Status = 0;
    char Detail = '0';  // the second character of the status
    std::string_view Meta;
    std::string_view Body;
};

util::Result<Response> parseHeader(std::string_view response);

// The major type of a success's meta ("text" of "text/gemini; lang=en"), or
// nothing when the media type has no "/".
std::optional<std::string_view> majorType(std::string_view meta);

// A text/gemini document turned into display text, its typed lines and its
// link addresses and references; its base is the current address.
using Document = doc::Document;

// Its links are kept as written and resolved against `currentUrl` when used.
Document parseGemini(std::string_view b, std::string_view currentUrl);

// parseGemini fed a body a piece at a time, as it arrives: a line split
// between two pieces is kept until its end has come. `bytes` is the body's
// size when known, for the room the document reserves.
class GemtextParser {
public:
    GemtextParser(std::string_view currentUrl, std::size_t bytes);
    void Feed(std::string_view piece);
    // The last line (after the last line feed; empty when the body ends in
    // one), and the document.
    Document End();

private:
    void line(std::string_view raw);

    Document d_;
    std::string held_;
    bool first_ = true;
    bool preformatted_ = false;
};
// Where a link to `u` on the page at `current` leads (RFC 3986), or nothing
// when `u` cannot be an address.
std::optional<std::string> handleRelativeUrl(std::string_view u, std::string_view current);

// What Visit and Fetch make of a raw response (host, port and resource give
// the addresses that relative links resolve against).
util::Result<Capsule> visitResponse(std::string raw, std::string_view host,
                                    std::string_view port, std::string_view resource);
util::Result<std::string> fetchResponse(std::string raw);

}  // namespace gemini
