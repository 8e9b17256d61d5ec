// Identities: client certificates made in the browser, each sent only where
// the user put it.
//
// An identity is a name, an EC P-256 key and a self-signed certificate whose
// common name is the name, kept as NAME.crt and NAME.key (PEM; the key 0600)
// in a directory of their own (0700). Where it is used is a list of uses in
// the file "uses" there, one "ADDRESS NAME" a line: an address ending in "/"
// covers that directory and everything below it, any other that page only.
// The file is replaced whole under the lock "uses.lock", so instances that
// add uses at once lose none. Temporary identities ("temporary-1", ...) and
// their uses live in memory only.
//
// The store knows nothing of the screen; it guards itself, so a load thread
// may read it while a command changes it.
#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gemini/gemini.h"
#include "util/result.h"

namespace identity {

// What the configured client certificate (the settings tlscertificate and
// tlskey) is called where it is sent because no use covers a request.
inline constexpr std::string_view kConfiguredName = "tlscertificate";
inline constexpr std::string_view kTemporaryPrefix = "temporary-";
inline constexpr int kDefaultDays = 3650;

// 1 to 64 ASCII letters, digits, "-", "_" and "."; never "." or "..", and
// never a name beginning with "temporary-".
bool ValidName(std::string_view name);

// $XDG_DATA_HOME/quillmarsh/identities, or HOME/.local/share/... when
// XDG_DATA_HOME is unset or empty.
std::string DefaultDirectory(const std::string& home);

// A Gemini address as uses are compared: the host in lower case (a name
// beyond ASCII as its A-labels), the port written out (1965 when none is
// given), the path with its dot segments removed and only its unreserved
// characters decoded ("/" when empty); the query and fragment dropped.
struct Scope {
    std::string host;
    std::string port;
    std::string path;
    // "gemini://host:port/path", an IPv6 address between brackets.
    std::string text() const;
};
// Nothing for an address that is not a Gemini one with a host.
std::optional<Scope> ScopeOf(std::string_view address);

// Whether a use at `use` covers a request for `request`: the same host and
// port, and a directory's path a prefix of the request's at a segment
// boundary, or a page's path the request's own.
bool Covers(const Scope& use, const Scope& request);

// The directory of a request: its path up to and including its last "/".
Scope DirectoryOf(Scope s);
// The root of its host and port.
Scope RootOf(Scope s);

struct Use {
    std::string address;  // a Scope's text
    std::string name;
};

// The use that decides which identity goes with a request for `request`:
// of those that cover it, the one with the longest path. Nothing when none
// covers it.
std::optional<Use> Choose(const std::vector<Use>& uses, const Scope& request);

// What a request sends: the identity's name and its certificate, or nothing
// (no name). `warning` says why an identity that covers the request is not
// sent (a key others can read, a certificate expired).
struct Choice {
    std::string name;
    std::shared_ptr<const gemini::ClientCertificate> cert;
    std::string warning;
};

struct Info {
    std::string name;
    bool temporary = false;
    std::string fingerprint;  // SHA-256 of the certificate, 64 lower-case hex digits
    std::string expires;      // YYYY-MM-DD
    std::vector<std::string> uses;
};

// SHA-256 of a certificate's DER bytes as 64 lower-case hexadecimal digits.
std::string Fingerprint(X509* cert);
// A certificate's notAfter as YYYY-MM-DD (UTC).
std::string ExpiryDate(X509* cert);

// A new EC P-256 key and a self-signed certificate for it, CN = `name`,
// valid from now for `days` days.
util::Result<std::shared_ptr<const gemini::ClientCertificate>> MakeCertificate(const std::string& name,
                                                                               int days);

class Store {
public:
    explicit Store(std::string directory) : dir_(std::move(directory)) {}
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::string& Directory() const { return dir_; }
    std::string CertPath(const std::string& name) const { return dir_ + "/" + name + ".crt"; }
    std::string KeyPath(const std::string& name) const { return dir_ + "/" + name + ".key"; }

    // Whether an identity of this name exists (on disk or in memory).
    bool Exists(const std::string& name) const;
    // Every identity, those on disk by name, then the temporary ones.
    std::vector<Info> List() const;

    // Makes an identity. Fails with "Not a valid identity name: %q" or "An
    // identity named %q exists", or with why it could not be written.
    util::Status Make(const std::string& name, int days = kDefaultDays);
    // Makes the next temporary identity; its name.
    util::Result<std::string> MakeTemporary();
    // Copies a certificate (and any chain after it) and an unencrypted key
    // of any type, after checking that the key is the certificate's.
    util::Status Import(const std::string& name, const std::string& certFile,
                        const std::string& keyFile);
    // Removes an identity's files (or its memory) and every use of it.
    util::Status Forget(const std::string& name);

    // Adds a use of `name` at `at`, replacing a use at the same address.
    // A temporary identity's use is kept in memory only.
    util::Status AddUse(const Scope& at, const std::string& name);
    // Removes the use that decides for `request`; what it was, or nothing
    // when no use covers the request.
    util::Result<std::optional<Use>> StopUse(const Scope& request);
    // Every use: the file's in order, then the temporary ones.
    std::vector<Use> Uses() const;
    // The number of uses of `name`.
    std::size_t UseCount(const std::string& name) const;
    // The identity whose use on the host and port of `s` was added last.
    std::optional<std::string> LastOnHost(const Scope& s) const;

    // The identity for a request for `address`: the one whose use decides,
    // if it may be sent; else `configured` (named "tlscertificate") when no
    // use covers the request; else none.
    Choice ForRequest(std::string_view address,
                      const std::shared_ptr<const gemini::ClientCertificate>& configured) const;

private:
    std::vector<Use> fileUses() const;
    // Rewrites the uses file under its lock: `change` is given the file's
    // uses as they are now.
    util::Status changeFile(const std::function<void(std::vector<Use>&)>& change);
    util::Status makeDirectory() const;
    util::Status writeIdentity(const std::string& name, const gemini::ClientCertificate& cc);
    std::optional<Info> infoOf(const std::string& name, const gemini::ClientCertificate& cc,
                               bool temporary, const std::vector<Use>& uses) const;

    std::string dir_;
    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<const gemini::ClientCertificate>> temporary_;
    std::vector<Use> temporaryUses_;
    int nextTemporary_ = 1;
};

}  // namespace identity
