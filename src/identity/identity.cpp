/*
 * Reduces each Gemini address to a normalised Scope, picks the use with the longest covering path,
 * and hands back the certificate that goes with it, or a warning in its place. Store joins two
 * sources: files in its directory, read afresh on each call, and temporary identities in memory.
 * The mutex mu_ guards the in-memory part only, and changes to the uses file go through changeFile
 * under a lock file. The two locks are not held together, and since mu_ is not recursive, Exists
 * and Uses must be called without it.
 */
#include "identity/identity.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "util/savefile.h"
#include "util/text.h"
#include "util/uri.h"

namespace identity {

namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free_all(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// No slash and no blank are allowed: a name stays a single file name inside the directory, and the
// last blank on a line of the uses file must be the one before the name.
bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
}

bool isUnreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Gives -1 for anything but a hex digit, which decodeUnreserved takes as "no escape here" and so
// copies the "%" as it stands.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Only the unreserved characters are decoded: any other "%XX" means
// something of its own ("%2F" is no "/"), and is kept with its digits in
// upper case.
std::string decodeUnreserved(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        // Both digits must lie within the path, so a "%" or "%4" at its end is copied unchanged.
        if (path[i] == '%' && i + 2 < path.size()) {
            const int hi = hexValue(path[i + 1]);
            const int lo = hexValue(path[i + 2]);
            if (hi >= 0 && lo >= 0) {
                const auto c = static_cast<unsigned char>(hi * 16 + lo);
                if (isUnreserved(c)) {
                    out += static_cast<char>(c);
                } else {
                    out += '%';
                    out += util::ToUpper(path.substr(i + 1, 2));
                }
                // Steps over the two digits, so nothing is decoded twice: "%2541" keeps its "%25",
                // then copies "41", and does not turn into "A". "%7euser%2f" comes out as
                // "~user%2F".
                i += 2;
                continue;
            }
        }
        out += path[i];
    }
    return out;
}

std::optional<int> portNumber(std::string_view port) {
    // At most five digits keeps n at 99999 or below, so the sum cannot overflow. Leading zeros
    // pass within that length: "01965" gives 1965, which ScopeOf writes back without the zero.
    if (port.empty() || port.size() > 5) return std::nullopt;
    int n = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    if (n < 1 || n > 65535) return std::nullopt;
    return n;
}

// Reading never asks for a passphrase; `asked` tells that one was wanted.
int noPassphrase(char*, int, int, void* asked) {
    if (asked != nullptr) *static_cast<bool*>(asked) = true;
    // A negative length makes OpenSSL give up the read. With no callback at all it would prompt on
    // the terminal.
    return -1;
}

// Null both when the file does not open and when it holds no readable certificate; only the first
// certificate in it is taken.
gemini::X509Ptr readCertificate(const std::string& path) {
    BioPtr bio(BIO_new_file(path.c_str(), "r"));
    if (!bio) return nullptr;
    return gemini::X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr));
}

// The data pointer leads into the BIO's own buffer, so the text is copied out to outlive the BIO.
std::string memText(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// The comparison is negative when notAfter is at or before the present moment, so a certificate
// already counts as expired in its last second.
bool expired(X509* cert) { return X509_cmp_current_time(X509_get0_notAfter(cert)) < 0; }

std::string useLine(const Use& u) { return u.address + " " + u.name + "\n"; }

}  // namespace

bool ValidName(std::string_view name) {
    // The limit of 64 is also the longest common name X.509 allows, and MakeCertificate uses the
    // name as the CN.
    if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
    // Keeps names on disk apart from those MakeTemporary gives out; Forget, AddUse and ForRequest
    // look a name up in memory first and rely on the two never meeting.
    if (util::StartsWith(name, kTemporaryPrefix)) return false;
    return std::all_of(name.begin(), name.end(), isNameChar);
}

// With neither XDG_DATA_HOME nor a home the path becomes relative:
// "./.local/share/quillmarsh/identities".
std::string DefaultDirectory(const std::string& home) {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    std::string base;
    if (xdg != nullptr && *xdg != '\0')
        base = xdg;
    else
        base = (home.empty() ? std::string(".") : home) + "/.local/share";
    return base + "/quillmarsh/identities";
}

// This text is what a use stores and what AddUse compares, so equal scopes must give equal text.
// The port is written even when it is the default.
std::string Scope::text() const {
    std::string out = "gemini://";
    if (host.find(':') != std::string::npos)
        out += "[" + host + "]";
    else
        out += host;
    return out + ":" + port + path;
}

std::optional<Scope> ScopeOf(std::string_view address) {
    if (util::UnusableInAddress(address)) return std::nullopt;
    const util::UriParts parts = util::SplitUri(address);
    if (!parts.scheme || util::ToLower(*parts.scheme) != "gemini" || !parts.authority) return std::nullopt;
    std::string_view auth = *parts.authority;
    // An address with user information is refused whole, not stripped of it.
    if (auth.find('@') != std::string_view::npos) return std::nullopt;
    std::string_view host;
    std::string_view port;
    // In brackets the colons belong to the IPv6 address: "[::1]:1966" gives host "::1" and port
    // "1966". After the bracket only a colon or nothing may follow.
    if (!auth.empty() && auth.front() == '[') {
        const std::size_t close = auth.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = auth.substr(1, close - 1);
        std::string_view rest = auth.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
        }
    } else {
        const std::size_t colon = auth.rfind(':');
        // Without a colon find gives npos and the substr takes the whole authority. "example.org:"
        // leaves the port empty, which later becomes 1965 just as a missing one does.
        host = auth.substr(0, colon);
        if (colon != std::string_view::npos) port = auth.substr(colon + 1);
    }
    if (host.empty()) return std::nullopt;
    Scope s;
    if (host.find(':') != std::string_view::npos) {
        s.host = util::ToLower(host);
    } else {
        std::optional<std::string> ascii = util::AsciiHostName(host);
        if (!ascii) return std::nullopt;
        s.host = util::ToLower(*ascii);
        // "example.org." and "example.org" are to match the same uses.
        if (!s.host.empty() && s.host.back() == '.') s.host.pop_back();
    }
    if (port.empty()) {
        s.port = "1965";
    } else {
        std::optional<int> n = portNumber(port);
        if (!n) return std::nullopt;
        s.port = std::to_string(*n);
    }
    // Decoding comes before the dot segments are removed, so "/a/%2e%2e/b" first becomes "/a/../b"
    // and then "/b". The other way round, the hidden ".." would survive in the path and a use of
    // "/a/" would cover it.
    s.path = util::RemoveDotSegments(decodeUnreserved(parts.path));
    if (s.path.empty() || s.path.front() != '/') s.path.insert(0, "/");
    return s;
}

bool Covers(const Scope& use, const Scope& request) {
    if (use.host != request.host || use.port != request.port) return false;
    // The closing "/" puts the prefix at a segment boundary: "/docs/" covers "/docs/" and
    // "/docs/x", but neither "/docs" nor "/docs2/x".
    if (!use.path.empty() && use.path.back() == '/') return util::StartsWith(request.path, use.path);
    return request.path == use.path;
}

Scope DirectoryOf(Scope s) {
    // "/a/b" becomes "/a/", and "/a/" stays as it is. ScopeOf sees to it that a path begins with
    // "/"; a path without one would end up empty here.
    s.path.erase(s.path.rfind('/') + 1);
    return s;
}

Scope RootOf(Scope s) {
    s.path = "/";
    return s;
}

std::optional<Use> Choose(const std::vector<Use>& uses, const Scope& request) {
    const Use* best = nullptr;
    std::size_t bestLength = 0;
    for (const Use& u : uses) {
        // An address in the list that does not parse is passed over, so one bad line in the file
        // does not disturb the other uses.
        std::optional<Scope> at = ScopeOf(u.address);
        if (!at || !Covers(*at, request)) continue;
        // Of two uses at the same place, the later one (a temporary use
        // over one from the file).
        if (best == nullptr || at->path.size() >= bestLength) {
            best = &u;
            bestLength = at->path.size();
        }
    }
    if (best == nullptr) return std::nullopt;
    return *best;
}

// Empty when the digest fails. Each byte gives two digits, high half first: 0xa7 becomes "a7".
std::string Fingerprint(X509* cert) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (X509_digest(cert, EVP_sha256(), md, &len) != 1) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 15];
    }
    return out;
}

std::string ExpiryDate(X509* cert) {
    std::tm tm{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return "?";
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

util::Result<std::shared_ptr<const gemini::ClientCertificate>> MakeCertificate(const std::string& name,
                                                                               int days) {
    // OpenSSL's error queue belongs to the thread; it is emptied here and on failure so that old
    // entries are not taken for errors of a later call.
    ERR_clear_error();
    auto fail = [] {
        ERR_clear_error();
        return util::Err("The certificate could not be made");
    };
    auto cc = std::make_shared<gemini::ClientCertificate>();
    cc->Key.reset(EVP_EC_gen("P-256"));
    if (!cc->Key) return fail();
    cc->Cert.reset(X509_new());
    X509* x = cc->Cert.get();
    // X.509 versions count from zero, so 2 means version 3.
    if (x == nullptr || X509_set_version(x, 2) != 1) return fail();
    std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
    // 127 random bits fit in 16 bytes with the top bit clear, so the serial number stays positive
    // without a padding byte.
    if (!serial || BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
        BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x)) == nullptr)
        return fail();
    if (X509_gmtime_adj(X509_getm_notBefore(x), 0) == nullptr ||
        X509_time_adj_ex(X509_getm_notAfter(x), days, 0, nullptr) == nullptr)
        return fail();
    // The pointer leads into the certificate itself: the entry added to it changes x directly, and
    // it must not be freed. The same name then serves as issuer, which with its own key makes the
    // certificate self-signed. Signing has to come last, since the signature covers the fields set
    // before it; X509_sign returns the signature's size, hence the test against 0.
    X509_NAME* subject = X509_get_subject_name(x);
    if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0) != 1 ||
        X509_set_issuer_name(x, subject) != 1 || X509_set_pubkey(x, cc->Key.get()) != 1 ||
        X509_sign(x, cc->Key.get(), EVP_sha256()) == 0)
        return fail();
    return std::shared_ptr<const gemini::ClientCertificate>(std::move(cc));
}

// ---- The store.

util::Status Store::makeDirectory() const {
    // The chmod that follows sets 0700 whatever mode the directory had before this call.
    if (util::Status made = util::MakeDirs(dir_, 0700); !made) return made;
    // Only its owner may see which identities there are.
    if (chmod(dir_.c_str(), 0700) != 0) return util::Err("chmod " + dir_ + ": " + util::ErrnoText(errno));
    return {};
}

std::vector<Use> Store::fileUses() const {
    // A missing file just fails to open and gives an empty list, which is the state before the
    // first use is added.
    std::ifstream in(dir_ + "/uses", std::ios::binary);
    std::vector<Use> out;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t blank = line.rfind(' ');
        if (blank == std::string::npos) continue;
        Use u{line.substr(0, blank), line.substr(blank + 1)};
        // Lines without a blank, an address or a valid name are skipped. changeFile writes back
        // only what is returned here, so the next change drops them from the file.
        if (u.address.empty() || !ValidName(u.name)) continue;
        out.push_back(std::move(u));
    }
    return out;
}

util::Status Store::changeFile(const std::function<void(std::vector<Use>&)>& change) {
    if (util::Status made = makeDirectory(); !made) return made;
    const std::string path = dir_ + "/uses";
    // Held until the function returns. The file must be read after the lock is taken: with an
    // older list, the rewrite would undo what another instance had added in between.
    util::SaveLock lock(path + ".lock");
    if (lock.failure()) return util::Err(*lock.failure(), util::ErrorKind::NotLocked);
    std::vector<Use> uses = fileUses();
    change(uses);
    std::string text;
    for (const Use& u : uses) text += useLine(u);
    return util::WriteAtomically(path, text, 0600);
}

bool Store::Exists(const std::string& name) const {
    {
        std::scoped_lock lock(mu_);
        // Memory is asked first because a temporary name fails ValidName below.
        if (temporary_.count(name) != 0) return true;
    }
    struct stat st;
    // Only the certificate counts, not the key. lstat also finds a symbolic link that leads
    // nowhere, so such a name is taken too.
    return ValidName(name) && lstat(CertPath(name).c_str(), &st) == 0;
}

std::vector<Use> Store::Uses() const {
    // The temporary uses must follow the file's: Choose and LastOnHost both prefer the later
    // entry, so a temporary use wins over one from the file at the same address.
    std::vector<Use> all = fileUses();
    std::scoped_lock lock(mu_);
    all.insert(all.end(), temporaryUses_.begin(), temporaryUses_.end());
    return all;
}

std::size_t Store::UseCount(const std::string& name) const {
    const std::vector<Use> all = Uses();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const Use& u) { return u.name == name; }));
}

std::optional<std::string> Store::LastOnHost(const Scope& s) const {
    // The last match wins. This gives the latest use because AddUse moves a replaced use to the
    // end; temporary ones count as later than those in the file.
    std::optional<std::string> last;
    for (const Use& u : Uses()) {
        std::optional<Scope> at = ScopeOf(u.address);
        if (at && at->host == s.host && at->port == s.port) last = u.name;
    }
    return last;
}

std::optional<Info> Store::infoOf(const std::string& name, const gemini::ClientCertificate& cc,
                                  bool temporary, const std::vector<Use>& uses) const {
    Info i;
    i.name = name;
    i.temporary = temporary;
    i.fingerprint = Fingerprint(cc.Cert.get());
    i.expires = ExpiryDate(cc.Cert.get());
    for (const Use& u : uses)
        if (u.name == name) i.uses.push_back(u.address);
    return i;
}

std::vector<Info> Store::List() const {
    // Must come before mu_ is locked below, since Uses locks it too.
    const std::vector<Use> uses = Uses();
    std::vector<std::string> names;
    if (DIR* d = opendir(dir_.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string_view n = e->d_name;
            if (!util::EndsWith(n, ".crt")) continue;
            n.remove_suffix(4);
            // Leaves out ".crt" alone, whose name is empty, and files whose name begins with the
            // temporary prefix.
            if (ValidName(n)) names.emplace_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::vector<Info> out;
    for (const std::string& n : names) {
        // Only Cert is filled in; infoOf needs no key, so listing never opens the key files.
        gemini::ClientCertificate cc;
        cc.Cert = readCertificate(CertPath(n));
        if (!cc.Cert) continue;
        if (auto i = infoOf(n, cc, false, uses)) out.push_back(std::move(*i));
    }
    std::scoped_lock lock(mu_);
    std::vector<std::pair<std::string, std::shared_ptr<const gemini::ClientCertificate>>> temps(
        temporary_.begin(), temporary_.end());
    // "temporary-2" before "temporary-10".
    std::sort(temps.begin(), temps.end(), [](const auto& a, const auto& b) {
        // Works because the names share one prefix and their numbers have no leading zeros, so the
        // shorter name is the smaller number.
        return a.first.size() != b.first.size() ? a.first.size() < b.first.size() : a.first < b.first;
    });
    for (const auto& [n, cc] : temps)
        if (auto i = infoOf(n, *cc, true, uses)) out.push_back(std::move(*i));
    return out;
}

util::Status Store::writeIdentity(const std::string& name, const gemini::ClientCertificate& cc) {
    if (util::Status made = makeDirectory(); !made) return made;
    // Both texts are made in memory first, so a failure to encode leaves the files untouched. The
    // key is written without a cipher, as reading never supplies a passphrase.
    BioPtr keyBio(BIO_new(BIO_s_mem()));
    BioPtr certBio(BIO_new(BIO_s_mem()));
    if (!keyBio || !certBio ||
        PEM_write_bio_PrivateKey(keyBio.get(), cc.Key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        PEM_write_bio_X509(certBio.get(), cc.Cert.get()) != 1) {
        ERR_clear_error();
        return util::Err("The identity could not be written");
    }
    for (const gemini::X509Ptr& c : cc.Chain)
        if (PEM_write_bio_X509(certBio.get(), c.get()) != 1) return util::Err("The identity could not be written");
    // The key first: a certificate is what makes an identity exist.
    const std::string key = KeyPath(name);
    unlink(key.c_str());  // a stray key of the name keeps no mode of its own
    if (util::Status w = util::WriteAtomically(key, memText(keyBio.get()), 0600); !w) return w;
    // If this fails, the key is left without a certificate; Exists then says no, and the name can
    // be made again.
    return util::WriteAtomically(CertPath(name), memText(certBio.get()), 0644);
}

util::Status Store::Make(const std::string& name, int days) {
    if (!ValidName(name)) return util::Err("Not a valid identity name: " + util::Quote(name));
    if (Exists(name)) return util::Err("An identity named " + util::Quote(name) + " exists");
    auto cc = MakeCertificate(name, days);
    if (!cc) return cc.error();
    return writeIdentity(name, **cc);
}

util::Result<std::string> Store::MakeTemporary() {
    std::string name;
    {
        std::scoped_lock lock(mu_);
        // The number is taken under the lock, but the key is made outside it, so requests are not
        // held up meanwhile. A number whose certificate fails is not given out again.
        name = std::string(kTemporaryPrefix) + std::to_string(nextTemporary_++);
    }
    // A temporary identity lasts for this run; a year is more than enough.
    auto cc = MakeCertificate(name, 365);
    if (!cc) return cc.error();
    std::scoped_lock lock(mu_);
    temporary_[name] = std::move(*cc);
    return name;
}

util::Status Store::Import(const std::string& name, const std::string& certFile,
                           const std::string& keyFile) {
    if (!ValidName(name)) return util::Err("Not a valid identity name: " + util::Quote(name));
    if (Exists(name)) return util::Err("An identity named " + util::Quote(name) + " exists");
    ERR_clear_error();
    gemini::ClientCertificate cc;
    {
        BioPtr bio(BIO_new_file(certFile.c_str(), "r"));
        if (bio) cc.Cert.reset(PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr));
        if (!cc.Cert) {
            ERR_clear_error();
            return util::Err("No certificate could be read from " + certFile);
        }
        // Ends when no further certificate is found, which leaves an error in OpenSSL's queue; the
        // clear after the loop removes it. Chain takes ownership of each one.
        while (X509* more = PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr))
            cc.Chain.emplace_back(more);
        ERR_clear_error();
    }
    {
        BioPtr bio(BIO_new_file(keyFile.c_str(), "r"));
        bool asked = false;
        if (bio) cc.Key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, &asked));
        ERR_clear_error();
        // Tested before the missing key, because an encrypted key also leaves Key empty and would
        // otherwise get the vaguer message.
        if (asked) return util::Err("The key must not be encrypted");
        if (!cc.Key) return util::Err("No key could be read from " + keyFile);
    }
    if (X509_check_private_key(cc.Cert.get(), cc.Key.get()) != 1) {
        ERR_clear_error();
        return util::Err("The key does not belong to the certificate");
    }
    return writeIdentity(name, cc);
}

util::Status Store::Forget(const std::string& name) {
    {
        std::scoped_lock lock(mu_);
        // The identity and its uses go under one hold of the lock, so no other thread sees uses of
        // a temporary identity that is gone.
        if (temporary_.erase(name) != 0) {
            std::erase_if(temporaryUses_, [&](const Use& u) { return u.name == name; });
            return {};
        }
    }
    if (!Exists(name)) return util::Err("No identity named " + util::Quote(name));
    // The uses go before the files: if the rewrite fails, the identity is still whole, and if a
    // removal fails later, no use in the file points to half an identity.
    if (util::Status changed = changeFile([&](std::vector<Use>& uses) {
            std::erase_if(uses, [&](const Use& u) { return u.name == name; });
        });
        !changed)
        return changed;
    // The certificate goes first: without it the key is no identity.
    if (unlink(CertPath(name).c_str()) != 0 && errno != ENOENT)
        return util::Err("unlink " + CertPath(name) + ": " + util::ErrnoText(errno));
    // A file already gone is no failure. A key that cannot be removed here is unlinked by
    // writeIdentity when the name is made again.
    if (unlink(KeyPath(name).c_str()) != 0 && errno != ENOENT)
        return util::Err("unlink " + KeyPath(name) + ": " + util::ErrnoText(errno));
    return {};
}

util::Status Store::AddUse(const Scope& at, const std::string& name) {
    const std::string address = at.text();
    {
        std::scoped_lock lock(mu_);
        // Done for a lasting identity too: a temporary use left at this address would win over the
        // one about to be written to the file. In the other direction the file's use stays, and
        // decides again once the temporary one is stopped.
        std::erase_if(temporaryUses_, [&](const Use& u) { return u.address == address; });
        if (temporary_.count(name) != 0) {
            temporaryUses_.push_back(Use{address, name});
            return {};
        }
    }
    if (!Exists(name)) return util::Err("No identity named " + util::Quote(name));
    return changeFile([&](std::vector<Use>& uses) {
        std::erase_if(uses, [&](const Use& u) { return u.address == address; });
        uses.push_back(Use{address, name});
    });
}

util::Result<std::optional<Use>> Store::StopUse(const Scope& request) {
    // The use found may lie further up than the request: for "/a/b/c" it can be the one at "/a/",
    // which then ends for everything below "/a/".
    std::optional<Use> deciding = Choose(Uses(), request);
    if (!deciding) return std::optional<Use>();
    {
        std::scoped_lock lock(mu_);
        // The name is compared as well, since a use in the file may have the same address.
        auto it = std::find_if(temporaryUses_.begin(), temporaryUses_.end(), [&](const Use& u) {
            return u.address == deciding->address && u.name == deciding->name;
        });
        if (it != temporaryUses_.end()) {
            temporaryUses_.erase(it);
            return deciding;
        }
    }
    if (util::Status changed = changeFile([&](std::vector<Use>& uses) {
            // Goes by address alone, so repeated lines for one address go together; if only one
            // went, the other would decide the next request.
            std::erase_if(uses, [&](const Use& u) { return u.address == deciding->address; });
        });
        !changed)
        return changed.error();
    return deciding;
}

Choice Store::ForRequest(std::string_view address,
                         const std::shared_ptr<const gemini::ClientCertificate>& configured) const {
    std::optional<Scope> request = ScopeOf(address);
    // For an address that is not a Gemini one even the configured certificate is not sent.
    if (!request) return {};
    std::optional<Use> use = Choose(Uses(), *request);
    // The configured certificate stands in only when no use covers the request. Where one does but
    // its identity cannot be sent, the result is a warning without a certificate, not another
    // identity.
    if (!use) {
        if (configured) return Choice{std::string(kConfiguredName), configured, ""};
        return {};
    }
    std::shared_ptr<const gemini::ClientCertificate> cert;
    {
        std::scoped_lock lock(mu_);
        // The shared pointer is copied under the lock, so the certificate stays alive for this
        // request even if Forget removes the identity meanwhile.
        if (auto it = temporary_.find(use->name); it != temporary_.end()) cert = it->second;
    }
    if (!cert) {
        const std::string key = KeyPath(use->name);
        struct stat st;
        // Mode 0640 has the group's read bit and gives the warning; 0600 has neither bit and goes
        // on. A key that stat cannot find also goes on, and is left to the load below.
        if (stat(key.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0)
            return Choice{"", nullptr,
                          "The key of identity " + use->name + " can be read by others: chmod 600 " + key};
        cert = gemini::LoadClientCertificate(CertPath(use->name), key);
        if (!cert) return Choice{"", nullptr, "Identity " + use->name + " cannot be read from " + dir_};
    }
    // Checked on every request, as a certificate may expire while the browser runs; this holds for
    // temporary identities as well.
    if (expired(cert->Cert.get()))
        return Choice{"", nullptr, "Identity " + use->name + " expired on " + ExpiryDate(cert->Cert.get())};
    return Choice{use->name, cert, ""};
}

}  // namespace identity
