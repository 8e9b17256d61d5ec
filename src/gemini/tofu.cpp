// The certificate pin store: fingerprints, validity periods, host-name tests
// and the client certificate.
#include <arpa/inet.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <optional>

#include "gemini/gemini.h"
#include "util/text.h"
#include "util/uri.h"

namespace gemini {

void X509Free::operator()(X509* x) const { X509_free(x); }
void EvpPkeyFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

namespace {

// Not a failure the user sees: it lets a new certificate be pinned.
util::Error pinExpired() {
    return util::Err("The pinned certificate has expired", util::ErrorKind::PinExpired);
}

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct Asn1TimeFree {
    void operator()(ASN1_TIME* t) const { ASN1_TIME_free(t); }
};
struct GeneralNamesFree {
    void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};

util::Result<std::string> derOf(X509* cert) {
    int len = i2d_X509(cert, nullptr);
    if (len <= 0) return util::Err("certificate cannot be encoded");
    std::string der(static_cast<std::size_t>(len), '\0');
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    if (i2d_X509(cert, &out) != len) return util::Err("certificate cannot be encoded");
    return der;
}

enum class Validity { NotYet, Expired, Current };

// A time the certificate cannot tell (a malformed field) counts against it,
// on the side of the bound that holds it.
Validity validityAt(X509* cert, std::time_t now) {
    std::unique_ptr<ASN1_TIME, Asn1TimeFree> t(ASN1_TIME_set(nullptr, now));
    if (!t) return Validity::NotYet;
    int before = ASN1_TIME_compare(t.get(), X509_get0_notBefore(cert));
    if (before == -2 || before < 0) return Validity::NotYet;
    int after = ASN1_TIME_compare(t.get(), X509_get0_notAfter(cert));
    if (after == -2 || after > 0) return Validity::Expired;
    return Validity::Current;
}

bool isIpLiteral(const std::string& h) {
    unsigned char buf[16];
    return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

std::string asn1Text(const ASN1_STRING* s) {
    if (s == nullptr) return "";
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<std::size_t>(ASN1_STRING_length(s)));
}

std::string ipText(const ASN1_OCTET_STRING* s) {
    char buf[INET6_ADDRSTRLEN] = {};
    const unsigned char* p = ASN1_STRING_get0_data(s);
    int len = ASN1_STRING_length(s);
    if (len == 4 && inet_ntop(AF_INET, p, buf, sizeof buf)) return buf;
    if (len == 16 && inet_ntop(AF_INET6, p, buf, sizeof buf)) return buf;
    return "?";
}

// The names of one kind (GEN_DNS or GEN_IPADD) among the subject
// alternative names.
std::vector<std::string> altNames(X509* cert, int kind) {
    std::vector<std::string> out;
    std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> names(static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
    if (!names) return out;
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* n = sk_GENERAL_NAME_value(names.get(), i);
        if (n->type != kind) continue;
        if (kind == GEN_DNS) out.push_back(asn1Text(n->d.dNSName));
        if (kind == GEN_IPADD) out.push_back(ipText(n->d.iPAddress));
    }
    return out;
}

std::vector<std::string> commonNames(X509* cert) {
    std::vector<std::string> out;
    X509_NAME* subject = X509_get_subject_name(cert);
    int pos = -1;
    while ((pos = X509_NAME_get_index_by_NID(subject, NID_commonName, pos)) >= 0) {
        ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, pos));
        unsigned char* utf8 = nullptr;
        int len = ASN1_STRING_to_UTF8(&utf8, data);
        if (len >= 0) out.emplace_back(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
        OPENSSL_free(utf8);
    }
    return out;
}

// Never prompts: an encrypted key simply fails to load, as the terminal
// belongs to the browser.
int noPassphrase(char*, int, int, void*) { return -1; }

}  // namespace

std::shared_ptr<const ClientCertificate> LoadClientCertificate(const std::string& certPath,
                                                               const std::string& keyPath) {
    if (certPath.empty() || keyPath.empty()) return nullptr;
    auto cc = std::make_shared<ClientCertificate>();
    std::unique_ptr<BIO, BioFree> certBio(BIO_new_file(certPath.c_str(), "r"));
    if (!certBio) return nullptr;
    cc->Cert.reset(PEM_read_bio_X509(certBio.get(), nullptr, noPassphrase, nullptr));
    if (!cc->Cert) return nullptr;
    while (X509* more = PEM_read_bio_X509(certBio.get(), nullptr, noPassphrase, nullptr))
        cc->Chain.emplace_back(more);
    std::unique_ptr<BIO, BioFree> keyBio(BIO_new_file(keyPath.c_str(), "r"));
    if (!keyBio) return nullptr;
    cc->Key.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassphrase, nullptr));
    if (!cc->Key || X509_check_private_key(cc->Cert.get(), cc->Key.get()) != 1) return nullptr;
    return cc;
}

namespace {

// A stored pin: the fingerprint, then optionally ";" and the pinned
// certificate's notAfter in UTC as YYYYMMDDHHMMSSZ. A pin without a date
// (or with one that cannot be read) never expires by itself.
struct Pin {
    std::string fingerprint;
    std::optional<std::time_t> expiry;
};

std::optional<std::time_t> readExpiry(std::string_view text) {
    if (text.size() != 15 || text.back() != 'Z') return std::nullopt;
    for (std::size_t i = 0; i < 14; ++i)
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    auto num = [&](std::size_t at, std::size_t len) {
        int n = 0;
        for (std::size_t i = at; i < at + len; ++i) n = n * 10 + (text[i] - '0');
        return n;
    };
    std::tm tm{};
    tm.tm_year = num(0, 4) - 1900;
    tm.tm_mon = num(4, 2) - 1;
    tm.tm_mday = num(6, 2);
    tm.tm_hour = num(8, 2);
    tm.tm_min = num(10, 2);
    tm.tm_sec = num(12, 2);
    const std::tm asRead = tm;
    std::time_t t = timegm(&tm);
    // timegm normalises a day 32 or a month 13; such a date is not one.
    if (tm.tm_year != asRead.tm_year || tm.tm_mon != asRead.tm_mon || tm.tm_mday != asRead.tm_mday ||
        tm.tm_hour != asRead.tm_hour || tm.tm_min != asRead.tm_min || tm.tm_sec != asRead.tm_sec)
        return std::nullopt;
    return t;
}

Pin readPin(std::string_view value) {
    auto semi = value.find(';');
    if (semi == std::string_view::npos) return Pin{std::string(value), std::nullopt};
    return Pin{std::string(value.substr(0, semi)), readExpiry(value.substr(semi + 1))};
}

// The stored form of a pin of `cert`, or empty when its notAfter cannot be
// read.
std::string pinText(const Certificate& cert) {
    std::tm tm{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) != 1) return "";
    char date[32];
    std::snprintf(date, sizeof date, "%04d%02d%02d%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return hashCert(cert.Der()) + ";" + date;
}

// Whether `issuer` issued `subject`: names and key identifiers agree and
// the subject's signature verifies with the issuer's key.
bool issued(X509* issuer, X509* subject) {
    bool ok = false;
    if (X509_check_issued(issuer, subject) == X509_V_OK) {
        EVP_PKEY* key = X509_get0_pubkey(issuer);
        ok = key != nullptr && X509_verify(subject, key) == 1;
    }
    ERR_clear_error();
    return ok;
}

// Where the pinned certificate stands among the server's own certificate
// and the issuers that follow it, each having signed the one before; a
// certificate that merely comes along later in the list does not count.
std::optional<std::size_t> pinnedInChain(const std::vector<Certificate>& chain,
                                         std::string_view fingerprint) {
    for (std::size_t i = 0; i < chain.size(); ++i) {
        if (i > 0 && !issued(chain[i].get(), chain[i - 1].get())) break;
        if (hashCert(chain[i].Der()) == fingerprint) return i;
    }
    return std::nullopt;
}

}  // namespace

std::string PinKey(std::string_view host) {
    std::string h(host);
    if (h.size() >= 3 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    in6_addr addr{};
    if (h.find(':') != std::string::npos && inet_pton(AF_INET6, h.c_str(), &addr) == 1) {
        // Every group, without leading zeros, joined by "-": one key
        // however the address was written, and no ":" in the key.
        std::string key;
        for (int i = 0; i < 8; ++i) {
            const unsigned group = (unsigned{addr.s6_addr[2 * i]} << 8) | addr.s6_addr[2 * i + 1];
            char buf[8];
            std::snprintf(buf, sizeof buf, "%x", group);
            if (i > 0) key += '-';
            key += buf;
        }
        return key;
    }
    if (std::optional<std::string> ascii = util::AsciiHostName(h)) return util::ToLower(*ascii);
    return util::ToLower(h);
}

util::Result<Certificate> Certificate::FromX509(X509Ptr cert) {
    if (!cert) return util::Err("no certificate");
    auto der = derOf(cert.get());
    if (!der) return der.error();
    return Certificate(std::move(cert), std::move(*der));
}

util::Result<Certificate> Certificate::FromShared(X509* cert) {
    if (cert == nullptr || X509_up_ref(cert) != 1) return util::Err("no certificate");
    return FromX509(X509Ptr(cert));
}

std::string hashCert(std::string_view der) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(der.data(), der.size(), md, &len, EVP_sha1(), nullptr) != 1) return "";
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(len * 3);
    for (unsigned int i = 0; i < len; ++i) {
        if (i > 0) out.push_back(':');
        out.push_back(hex[md[i] >> 4]);
        out.push_back(hex[md[i] & 0xF]);
    }
    return out;
}

std::string hostnameError(X509* cert, std::string_view host) {
    std::string h(host);
    // An IPv6 address may arrive in its address form, between brackets.
    if (h.size() >= 3 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    std::vector<std::string> valid;
    if (isIpLiteral(h)) {
        if (X509_check_ip_asc(cert, h.c_str(), 0) == 1) return "";
        valid = altNames(cert, GEN_IPADD);
        if (valid.empty())
            return "x509: cannot validate certificate for " + h +
                   " because it doesn't contain any IP SANs";
    } else {
        // Wildcards stand for one whole label only. Without any DNS name the
        // subject's common name is tested, as many self-made Gemini
        // certificates carry nothing else.
        if (X509_check_host(cert, h.data(), h.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                            nullptr) == 1)
            return "";
        valid = altNames(cert, GEN_DNS);
        if (valid.empty()) valid = commonNames(cert);
    }
    if (valid.empty()) return "x509: certificate is not valid for any names, but wanted to match " + h;
    return "x509: certificate is valid for " + util::Join(valid, ", ") + ", not " + h;
}

TofuDigest MakeTofuDigest() { return TofuDigest(); }

void TofuDigest::Add(std::string_view host, std::string_view hash) {
    std::scoped_lock lock(mu_);
    certs_[PinKey(host)] = std::string(hash);
}

bool TofuDigest::Exists(std::string_view host) const {
    std::scoped_lock lock(mu_);
    return certs_.count(PinKey(host)) > 0;
}

util::Status TofuDigest::Purge(std::string_view host) {
    std::scoped_lock lock(mu_);
    std::string h = util::ToLower(host);
    if (h == "*") {
        certs_.clear();
        return {};
    }
    if (certs_.erase(PinKey(h)) == 0) return util::Err("Invalid host " + util::Quote(h));
    return {};
}

std::string TofuDigest::IniDump() const {
    std::scoped_lock lock(mu_);
    if (certs_.empty()) return "";
    std::string out = "[CERTS]\n";
    for (const auto& [host, hash] : certs_) out += host + "=" + hash + "\n";
    return out;
}

util::Status TofuDigest::Match(std::string_view host, const ConnectionState& cState) {
    return Match(host, cState, std::time(nullptr));
}

util::Status TofuDigest::Match(std::string_view host, const ConnectionState& cState, std::time_t now) {
    std::string h = util::ToLower(host);
    const std::string key = PinKey(host);
    std::string stored;
    {
        std::scoped_lock lock(mu_);
        auto it = certs_.find(key);
        if (it != certs_.end()) stored = it->second;
    }
    const auto noMatch = util::Err("No matching certificate was found for host " + util::Quote(h));
    const Pin pin = readPin(stored);
    if (pin.fingerprint.empty() || cState.PeerCertificates.empty()) return noMatch;
    auto at = pinnedInChain(cState.PeerCertificates, pin.fingerprint);
    if (!at) {
        // A pin past its own date gives way to whatever the server now
        // shows, provided newCert finds that valid for the host.
        if (pin.expiry && now > *pin.expiry) return pinExpired();
        return noMatch;
    }
    X509* own = cState.PeerCertificates.front().get();
    switch (validityAt(own, now)) {
        case Validity::NotYet: return util::Err("Certificate is not valid yet");
        case Validity::Expired: return pinExpired();
        case Validity::Current: break;
    }
    std::string mismatch = hostnameError(own, h);
    if (!mismatch.empty()) return util::Err("Certificate error: " + mismatch);
    if (!pin.expiry) {
        // A pin without its date (written before dates were kept) learns it
        // from the certificate it matched, unless it changed meanwhile.
        std::string dated = pinText(cState.PeerCertificates[*at]);
        std::scoped_lock lock(mu_);
        auto it = certs_.find(key);
        if (it != certs_.end() && it->second == stored && !dated.empty()) it->second = dated;
    }
    return {};
}

util::Status TofuDigest::newCert(std::string_view host, const ConnectionState& cState) {
    return newCert(host, cState, std::time(nullptr));
}

util::Status TofuDigest::newCert(std::string_view host, const ConnectionState& cState,
                                 std::time_t now) {
    if (cState.PeerCertificates.empty())
        return util::Err("Insecure, no certificates offered by server");
    // Only the server's own certificate can be pinned: its key signed the
    // handshake, while any other certificate of the chain is public and
    // proves nothing about who is at the other end.
    std::string h = util::ToLower(host);
    const Certificate& own = cState.PeerCertificates.front();
    std::vector<std::string> reasons;
    switch (validityAt(own.get(), now)) {
        case Validity::NotYet: reasons.push_back("Cert [1] is not valid yet"); break;
        case Validity::Expired: reasons.push_back("Cert [1] is expired"); break;
        case Validity::Current: break;
    }
    if (!hostnameError(own.get(), h).empty()) reasons.push_back("Cert [1] hostname does not match");
    if (!reasons.empty()) return util::Err(util::Join(reasons, "; "));
    std::string pin = pinText(own);
    if (pin.empty()) return util::Err("Invalid certificate offered by server");
    Add(h, pin);
    return {};
}

std::map<std::string, std::string> TofuDigest::Pins() const {
    std::scoped_lock lock(mu_);
    return certs_;
}


}  // namespace gemini
