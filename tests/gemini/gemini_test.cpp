/*
 * Checks the Gemini client in layers, from parsing of raw response strings to whole visits over
 * TLS. Helpers at the top make keys and certificates in memory. The pin tests pass them as chains,
 * with a chosen clock, to TofuDigest, while the TLS tests write them to a temporary directory and
 * start a Python server that reads them. A server is configured through a JSON file, reports its
 * port through a second file and its connections through a log, so a test can compare what the
 * client returned with what it really sent. Error texts are compared in full, so a change of
 * wording in the client shows up here.
 */
#include "gemini/gemini.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "support/closed_port.h"
#include "util/net.h"
#include "util/process.h"

// Passed to posix_spawn below, so the Python server runs with the same environment as the test.
extern char** environ;

namespace gemini {
namespace {

// What a response shows: the body's document for status 2, else the meta.
std::string shown(const gemini::Capsule& c) { return c.Status == 2 ? c.Doc.text : c.Content; }

// Every link of a document, resolved as following it would.
std::vector<std::string> resolved(const doc::Document& d) {
    std::vector<std::string> out;
    // Links are numbered from 1, as in the rendered text, so the loop runs up to and including
    // linkCount(). A link that cannot be resolved becomes "-", which keeps the positions of the
    // others and lets the tables name the failure.
    for (std::size_t n = 1; n <= d.linkCount(); ++n) out.push_back(d.linkAddress(n).value_or("-"));
    return out;
}


namespace fs = std::filesystem;

// ---- Certificates made for the tests ----------------------------------------

struct PkeyFree {
    // A stateless deleter, so PkeyPtr is no larger than a raw pointer and the key is freed even
    // when a failed assertion leaves the test early.
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A fresh P-256 key for each call. Two certificates count as having different signers only if
// their keys come from separate calls.
PkeyPtr newKey() { return PkeyPtr(EVP_EC_gen("P-256")); }

// One day in seconds, 86400.
constexpr std::time_t kDay = 24 * 60 * 60;

struct CertSpec {
    std::string cn = "localhost";
    std::string sans = "DNS:localhost,IP:127.0.0.1";  // empty: no extension
    // Both dates are read from the clock when the object is built. A caller that also needs the
    // end date as text must take it from the same object, since a second CertSpec may be a second
    // later.
    std::time_t notBefore = std::time(nullptr) - kDay;
    std::time_t notAfter = std::time(nullptr) + 365 * kDay;
};

// Self-signed, or with `issuer` named as the issuer and signed by `signer`
// (the issuer's key, or another one for a forged signature).
X509Ptr makeCert(const CertSpec& spec, EVP_PKEY* key, X509* issuer = nullptr, EVP_PKEY* signer = nullptr) {
    // Counts up over the whole run, so two certificates made from the same spec and key still
    // differ in their encoding and therefore in their fingerprint.
    static long serial = 1;
    X509Ptr x(X509_new());
    // The field counts from zero: 2 means X.509 version 3, the version that may carry extensions
    // such as the alternative names below.
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial++);
    ASN1_TIME_set(X509_getm_notBefore(x.get()), spec.notBefore);
    ASN1_TIME_set(X509_getm_notAfter(x.get()), spec.notAfter);
    X509_set_pubkey(x.get(), key);
    // The pointer belongs to the certificate, so adding an entry through it edits the certificate
    // itself and nothing is to be freed.
    X509_NAME* name = X509_get_subject_name(x.get());
    if (!spec.cn.empty())
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(spec.cn.c_str()), -1, -1, 0);
    // The name is copied here, so the common name has to be in place first. Otherwise a
    // self-signed certificate would carry an empty issuer and not match its own subject.
    X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);
    if (!spec.sans.empty()) {
        X509V3_CTX ctx;
        // The extension is built from the text alone, with no configuration database behind it.
        // The context still needs its issuer and subject, which the next call fills in.
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, issuer ? issuer : x.get(), x.get(), nullptr, nullptr, 0);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, spec.sans.c_str());
        EXPECT_NE(ext, nullptr) << spec.sans;
        // Adds a copy at the end of the list, which is why the extension made here is freed right
        // after.
        X509_add_ext(x.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers all the fields set above; a later change
    // would invalidate it. X509_sign returns the signature's size, and 0 on failure. Passing a
    // `signer` that does not belong to `issuer` gives a certificate that names its issuer but does
    // not verify against it.
    EXPECT_GT(X509_sign(x.get(), signer ? signer : key, EVP_sha256()), 0);
    return x;
}

// The DER bytes are what hashCert takes a fingerprint of and what tests compare to see whether two
// certificates are the same. An empty string stands for a certificate that could not be wrapped.
std::string derOf(X509* x) {
    auto c = Certificate::FromShared(x);
    return c ? c->Der() : "";
}

// The date a pin keeps beside its fingerprint: notAfter in UTC.
std::string expiryText(std::time_t t) {
    // For example, 1700001000 gives "20231114223000Z". The 15 characters and their terminator fit
    // the buffer, and gmtime_r keeps the result independent of the machine's time zone.
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", &tm);
    return buf;
}

// `x` with one byte of its signature changed.
X509Ptr tampered(X509* x) {
    std::string der = derOf(x);
    // A DER certificate ends with its signature, so the last byte belongs to it. Flipping one bit
    // changes no length field: the certificate still parses and its signed part is untouched, but
    // the signature no longer verifies. `x` must have an encoding, as an empty string has no last
    // byte.
    der.back() = static_cast<char>(der.back() ^ 0x01);
    // d2i_X509 moves the pointer it is given past what it has read, so it gets a separate
    // variable. The result is null if the bytes do not parse, which the chain test asserts against
    // before using it.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Builds the state that a handshake would leave behind. The order is kept and matters: the first
// entry is the server's own certificate, and the ones after it are what the server sent along.
ConnectionState chainOf(const std::vector<X509*>& certs) {
    ConnectionState cs;
    for (X509* x : certs) {
        auto c = Certificate::FromShared(x);
        EXPECT_TRUE(c);
        cs.PeerCertificates.push_back(std::move(*c));
    }
    return cs;
}

// Writes the certificates as consecutive PEM blocks. The order carries meaning for both readers:
// the first is the holder's own, the rest are extra. ASSERT_NE needs a function returning void and
// leaves just this helper, not the calling test.
void writeCerts(const fs::path& path, std::initializer_list<X509*> certs) {
    BIO* bio = BIO_new_file(path.c_str(), "w");
    ASSERT_NE(bio, nullptr);
    for (X509* x : certs) PEM_write_bio_X509(bio, x);
    BIO_free(bio);
}

// Without a passphrase the key is written in the clear, as the servers and the normal client
// identity need it. With one it is encrypted, which makes a file that cannot be loaded without
// asking for the passphrase.
void writeKey(const fs::path& path, EVP_PKEY* key, const char* passphrase = nullptr) {
    BIO* bio = BIO_new_file(path.c_str(), "w");
    ASSERT_NE(bio, nullptr);
    if (passphrase != nullptr)
        PEM_write_bio_PrivateKey(bio, key, EVP_aes_128_cbc(),
                                 reinterpret_cast<const unsigned char*>(passphrase),
                                 static_cast<int>(std::strlen(passphrase)), nullptr, nullptr);
    else
        PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    BIO_free(bio);
}

// A directory that is deleted with its contents when the object goes. An empty path means that it
// could not be made.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "qm-gemini-XXXXXX").string();
        // mkdtemp replaces the six X in place, so it gets the string's own buffer and `tmpl` holds
        // the real name afterwards.
        if (mkdtemp(tmpl.data()) != nullptr) path = tmpl;
    }
    ~TempDir() {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor. The check for an empty path skips the removal when no directory was made.
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

// ---- Response header and status classes -------------------------------------

TEST(ParseHeader, SplitsStatusMetaAndBody) {
    // `status` is the first digit alone, and `meta` is what follows the one separator after the
    // status.
    struct Case {
        const char* name;
        std::string raw;
        int status;
        std::string meta;
        std::string body;
    };
    const Case cases[] = {
        {"blank", "20 text/gemini\r\nbody", 2, "text/gemini", "body"},
        {"tab", "20\ttext/gemini\r\nbody", 2, "text/gemini", "body"},
        {"tab, blank in meta", "20\ttext/gemini; charset=x\r\n", 2, "text/gemini; charset=x", ""},
        {"meta untrimmed", "31  gemini://h/x \r\n", 3, " gemini://h/x ", ""},
        {"second digit ignored", "2x text/plain\r\n", 2, "text/plain", ""},
        {"no meta", "10\r\n", 1, "", ""},
        {"first CR LF ends the header", "20 a/b\r\n\r\nx\r\n", 2, "a/b", "\r\nx\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parseHeader(c.raw);
        // Asserted, not merely expected, because the lines below reach into the result.
        ASSERT_TRUE(r) << r.errorText();
        EXPECT_EQ(r->Status, c.status);
        EXPECT_EQ(r->Meta, c.meta);
        EXPECT_EQ(r->Body, c.body);
    }
}

TEST(ParseHeader, RefusesMalformedHeaders) {
    // Two messages split the faults. The format message is for a header of the wrong shape: no CR
    // LF, or a status that is not exactly two characters. The status message is for two characters
    // of which the first is not a digit.
    const std::string format = "Invalid response format from server";
    const std::string status = "Invalid status response from server";
    struct Case {
        const char* name;
        std::string raw;
        std::string want;
    } const cases[] = {
        {"empty response", "", format},
        {"no CR LF", "20 text/gemini", format},
        {"LF only", "20 text/gemini\nbody", format},
        {"one-character status", "2 text/gemini\r\n", format},
        {"three-character status", "200 text/gemini\r\n", format},
        {"empty header line", "\r\nbody", format},
        {"two characters and nothing else", "2\r\n", format},
        {"non-digit status", "x0 text/gemini\r\n", status},
        {"non-digit after tab split", "ab\tmeta\r\n", status},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parseHeader(c.raw);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.errorText(), c.want);
    }
}

TEST(VisitResponse, StatusClassesAndMediaTypes) {
    // The members from `status` on have defaults, so a row that expects an error can stop after
    // `err`.
    struct Case {
        const char* name;
        std::string raw;
        std::string err;  // empty: success
        int status = 0;
        std::string maj{}, min{}, content{};
        std::vector<std::string> links{};
    };
    const std::string badStatus = "Invalid response status from server";
    const std::string badMime = "Improperly formatted mimetype received from server";
    // Bodies with a zero byte need an explicit length, or the literal would end there: 20 is 14
    // bytes of header, "20 image/png" and CR LF, plus 6 of body. Rows for text/gemini expect
    // rendered text and links, the other media types their bytes unchanged, CR LF and invalid
    // UTF-8 included. The media type is split at "/" and cut at ";", without trimming, hence the
    // minor type "gemini " with its blank.
    const Case cases[] = {
        {"gemini with charset", "20 text/gemini; charset=utf-8\r\n# T\n=> /a Alpha\n", "", 2, "text",
         "gemini", "# T\n[1]   Alpha\n", {"gemini://h:1965/a"}},
        {"plain text unchanged", "20 text/plain\r\n=> /a x\r\n", "", 2, "text", "plain", "=> /a x\r\n", {}},
        {"no parameters, third piece dropped", "20 text/x/y\r\nb", "", 2, "text", "x", "b", {}},
        {"minor type not trimmed", "20 text/gemini ;x\r\n=> /a", "", 2, "text", "gemini ", "=> /a", {}},
        {"image body unchanged", std::string("20 image/png\r\n\x89PNG\0\xff", 20), "", 2, "image", "png",
         std::string("\x89PNG\0\xff", 6), {}},
        {"invalid UTF-8 passes", "20 text/plain\r\n\xff\xfe\xc3", "", 2, "text", "plain", "\xff\xfe\xc3", {}},
        {"mime without slash", "20 gemini\r\n", badMime},
        {"class 2 without meta", "20\r\nbody", badMime},
        {"input", "10 Your name\r\n", "", 1, "", "", "Your name", {}},
        {"sensitive input", "11 Password\r\n", "", 1, "", "", "Password", {}},
        {"input without meta", "10\r\n", "", 1, "", "", "", {}},
        {"redirect", "31 gemini://h2/x\r\nignored", "", 3, "", "", "gemini://h2/x", {}},
        {"temporary", "44 Slow down\r\n", "[4] Temporary Failure. Slow down"},
        {"permanent", "51 Not found\r\n", "[5] Permanent Failure. Not found"},
        {"certificate", "60 Who are you\r\n", "[6] Client Certificate Required. Who are you"},
        {"certificate without meta", "61\r\n", "[6] Client Certificate Required"},
        {"class 0", "00 x\r\n", badStatus},
        {"class 7", "70 x\r\n", badStatus},
        {"class 9", "99 x\r\n", badStatus},
        {"no header end", "20 text/gemini", "Invalid response format from server"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = visitResponse(c.raw, "h", "1965", "dir/page");
        if (!c.err.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.errorText(), c.err);
            // A refused response has no capsule, so the comparisons below must not run for it.
            continue;
        }
        ASSERT_TRUE(r) << r.errorText();
        EXPECT_EQ(r->Status, c.status);
        EXPECT_EQ(r->MimeMaj, c.maj);
        EXPECT_EQ(r->MimeMin, c.min);
        EXPECT_EQ(shown(*r), c.content);
        EXPECT_EQ(resolved(r->Doc), c.links);
    }
}

// The certificate statuses are told apart by kind, whatever their text.
TEST(VisitResponse, CertificateStatusesCarryTheirKind) {
    using util::ErrorKind;
    // Codes 61 and 62 have kinds of their own. Another code of class 6, such as 69, falls back to
    // CertificateRequired, and a failure outside the class is Plain.
    struct Case {
        const char* raw;
        ErrorKind kind;
    } const cases[] = {
        {"60 Who are you\r\n", ErrorKind::CertificateRequired},
        {"61 Not you\r\n", ErrorKind::NotAuthorised},
        {"62\r\n", ErrorKind::CertificateNotValid},
        {"69 ?\r\n", ErrorKind::CertificateRequired},
        {"51 Not found\r\n", ErrorKind::Plain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.raw);
        // This variable hides the function shown() inside the loop. Both entry points get the same
        // bytes, because displaying and saving a page have to report the same kind even though
        // their texts differ.
        auto shown = visitResponse(c.raw, "h", "1965", "");
        ASSERT_FALSE(shown);
        EXPECT_EQ(shown.errorKind(), c.kind);
        auto saved = fetchResponse(c.raw);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.errorKind(), c.kind);
    }
}

TEST(VisitResponse, StatusElevenAsksForSensitiveInput) {
    auto plain = visitResponse("10 Your name\r\n", "h", "1965", "");
    auto secret = visitResponse("11 Password\r\n", "h", "1965", "");
    ASSERT_TRUE(plain.ok() && secret.ok());
    // Both codes are reduced to status 1, so this flag is what still tells a password prompt from
    // an ordinary question.
    EXPECT_FALSE(plain->Sensitive);
    EXPECT_TRUE(secret->Sensitive);
    EXPECT_EQ(secret->Status, 1);
    EXPECT_EQ(shown(*secret), "Password");
}

TEST(VisitResponse, LinksResolveAgainstTheResource) {
    // The last segment of the resource is replaced by the link: "dir/page" gives /dir/b. A leading
    // slash is not doubled, and a query is no part of the path, so "x?q=1" resolves like "x".
    struct Case {
        std::string resource;
        std::string want;
    } const cases[] = {
        {"", "gemini://h:70/b"},
        {"dir/page", "gemini://h:70/dir/b"},
        {"/dir/", "gemini://h:70/dir/b"},
        {"x?q=1", "gemini://h:70/b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resource);
        // "=> b" is four characters long, the shortest line that counts as a link.
        auto r = visitResponse("20 text/gemini\r\n=> b", "h", "70", c.resource);
        ASSERT_TRUE(r) << r.errorText();
        EXPECT_EQ(resolved(r->Doc), std::vector<std::string>{c.want});
    }
}

TEST(FetchResponse, StatusClasses) {
    // Saving returns the body and looks at nothing else. Its errors therefore leave out the
    // server's text: "51 Not found" gives "[5] Permanent Failure." here, while a visit adds "Not
    // found". For the same reason "20" without a media type is accepted here and refused by a
    // visit.
    struct Case {
        const char* name;
        std::string raw;
        std::string err;
        std::string body{};
    } const cases[] = {
        {"binary body", std::string("20 image/png\r\n\x89PNG\0\x01", 20), "", std::string("\x89PNG\0\x01", 6)},
        {"media type not examined", "20\r\nbody", "", "body"},
        {"input", "10 q\r\n", "[1] Queries cannot be saved."},
        {"redirect", "30 gemini://x\r\n", "[3] Redirects cannot be saved."},
        {"temporary", "40 busy\r\n", "[4] Temporary Failure."},
        {"permanent", "51 Not found\r\n", "[5] Permanent Failure."},
        {"certificate", "61 x\r\n", "[6] Client Certificate Required"},
        {"class 8", "80 x\r\n", "Invalid response status from server"},
        {"empty", "", "Invalid response format from server"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = fetchResponse(c.raw);
        if (!c.err.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.errorText(), c.err);
        } else {
            // Success is asserted first, since the next line reads the value.
            ASSERT_TRUE(r) << r.errorText();
            EXPECT_EQ(*r, c.body);
        }
    }
}

// ---- text/gemini ------------------------------------------------------------

TEST(ParseGemini, RendersLinesAndNumberedLinks) {
    const std::string current = "gemini://h:1965/dir/page";
    struct Case {
        const char* name;
        std::string body;
        std::string text;
        std::vector<std::string> links;  // resolved; "-" for one that cannot be
    };
    // A link line needs at least four characters, counted as code points and not bytes:
    // "=>\xc3\xa9" has four bytes but three characters and stays text, while one more letter makes
    // it a link. An invalid byte counts as one character. A line of exactly three backquotes
    // disappears, one with a language after them stays, and links between such lines are numbered
    // like the rest.
    const Case cases[] = {
        {"absolute path", "=> /a Alpha", "[1]   Alpha", {"gemini://h:1965/a"}},
        {"relative, label is the address", "=> b", "[1]   b", {"gemini://h:1965/dir/b"}},
        {"three characters stay text", "=>b", "=>b", {}},
        {"three characters counted as code points", "=>\xc3\xa9", "=>\xc3\xa9", {}},
        {"four code points make a link", "=>\xc3\xa9x", "[1]   \xc3\xa9x", {"gemini://h:1965/dir/\xc3\xa9x"}},
        {"other scheme kept", "=> gopher://g/1/ G", "[1]   G", {"gopher://g/1/"}},
        {"only blanks and tabs: the page itself", "=> \t \t", "[1]   ", {current}},
        {"tab separates, label trimmed", "=>\tx\t Label  here \a", "[1]   Label  here", {"gemini://h:1965/dir/x"}},
        {"toggle lines vanish, links inside count", "a\n```\n=> /in In\n```\nb", "a\n[1]   In\nb",
         {"gemini://h:1965/in"}},
        {"toggle with language stays", "```python\nx", "```python\nx", {}},
        {"markers kept", "# H\n* item\n> quote", "# H\n* item\n> quote", {}},
        {"CR LF line ends", "a\r\n=> /x X\r\nb\r\n", "a\n[1]   X\nb\n", {"gemini://h:1965/x"}},
        {"empty body", "", "", {}},
        {"invalid UTF-8 unchanged", "\xff\xfe\n=>\xff", "\xff\xfe\n=>\xff", {}},
        {"an invalid byte counts as a character", "=> \xff", "[1]   \xff", {"gemini://h:1965/dir/\xff"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Document d = parseGemini(c.body, current);
        EXPECT_EQ(d.text, c.text);
        EXPECT_EQ(resolved(d), c.links);
        EXPECT_TRUE(d.links.empty()) << "links are resolved when used, not kept";
    }
}

TEST(ParseGemini, NumberFieldWidths) {
    std::string body;
    // A thousand links reach the first number with four digits, where the padding runs out.
    for (int i = 1; i <= 1000; ++i) body += "=> /x L\n";
    Document d = parseGemini(body, "gemini://h:1965/");
    // Both sizes are asserted so that the fixed indexes below stay within the list.
    ASSERT_EQ(d.linkCount(), 1000u);
    std::vector<std::string> lines;
    std::istringstream in(d.text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 1000u);
    // The label starts in the seventh column for one, two and three digits: "[1]" takes three
    // blanks, "[10]" two and "[100]" one. "[1000]" fills those six columns by itself and keeps one
    // blank, so its label moves one column to the right.
    EXPECT_EQ(lines[0], "[1]   L");
    EXPECT_EQ(lines[9], "[10]  L");
    EXPECT_EQ(lines[99], "[100] L");
    EXPECT_EQ(lines[999], "[1000] L");
}

// Fed in two pieces split at every offset (and a byte at a time), the
// parser makes the document parseGemini makes of the whole: a line, a CRLF
// or a link split between pieces waits for its end.
TEST(GemtextParser, SplitAtEveryOffset) {
    // The text puts in one place what a split can damage: a CR LF, a tab inside a link line,
    // backquote lines, letters of several bytes, a line too short to be a link and an empty line
    // at the end.
    const std::string body =
        "# Title\r\n=> gemini://h/a A link\n=>  /b\t Tabbed\n* item\n> quote\n```alt\n"
        "=> not a link\n```\nna\u00efve \u65e5\u672c\n=>x\n\n";
    const std::string base = "gemini://h:1965/dir/page";
    const Document whole = parseGemini(body, base);
    // Compares the fields one by one, references and base as well as the text, so a wrong offset
    // or line kind is found even when the text looks right. The size is asserted before the loop;
    // a mismatch leaves the lambda, not the test.
    auto same = [&](const Document& d) {
        EXPECT_EQ(d.text, whole.text);
        EXPECT_EQ(d.references, whole.references);
        EXPECT_EQ(d.base, whole.base);
        ASSERT_EQ(d.lines.size(), whole.lines.size());
        for (std::size_t i = 0; i < d.lines.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(d.lines[i].start, whole.lines[i].start);
            EXPECT_EQ(d.lines[i].length, whole.lines[i].length);
            EXPECT_EQ(d.lines[i].kind, whole.lines[i].kind);
            EXPECT_EQ(d.lines[i].level, whole.lines[i].level);
            EXPECT_EQ(d.lines[i].link, whole.lines[i].link);
            EXPECT_EQ(d.lines[i].label, whole.lines[i].label);
        }
    };
    // The third link is "=> not a link": whatever its label says, a link line between backquotes
    // counts. "=>x" has three characters and does not.
    ASSERT_EQ(whole.linkCount(), 3u);
    // The bound is inclusive, so the first and the last round feed one empty piece, which must
    // change nothing.
    for (std::size_t at = 0; at <= body.size(); ++at) {
        SCOPED_TRACE(at);
        // The second argument is the body's size here and 0 in the run by single bytes below. Both
        // have to end in the same document.
        gemini::GemtextParser p(base, body.size());
        p.Feed(std::string_view(body).substr(0, at));
        p.Feed(std::string_view(body).substr(at));
        same(p.End());
    }
    gemini::GemtextParser bytewise(base, 0);
    // The view points at the loop variable, which changes with the next byte. The parser must have
    // taken what it needs by the time Feed returns.
    for (char c : body) bytewise.Feed(std::string_view(&c, 1));
    same(bytewise.End());
}

TEST(HandleRelativeUrl, Rules) {
    // RFC 3986 resolution against the page's address; the whole table of
    // the standard's examples is in tests/util/uri_test.cpp.
    struct Case {
        // `u` is the link and `current` the page. For "../x" on /a/b/c the directory is /a/b/, one
        // step up is /a/, and the result is /a/x. Steps above the root stop there, as "/../g"
        // shows. A slash inside a query does not count as part of the path, so "x" on /a?q=1/2
        // gives /x. Blanks and control characters make the text no address.
        std::string u, current, want;  // want "-": not an address
    } const cases[] = {
        {"", "gemini://h:1965/dir/page", "gemini://h:1965/dir/page"},
        {"/x", "gemini://h:1965/dir/page", "gemini://h:1965/x"},
        {"x", "gemini://h:1965/dir/page", "gemini://h:1965/dir/x"},
        {"x", "gemini://h:1965/", "gemini://h:1965/x"},
        {"x", "gemini://h", "gemini://h/x"},
        {"x", "gemini:/x", "gemini:/x"},
        {"x", "none", "-"},  // a base without a scheme resolves nothing
        {"../x", "gemini://h:1965/a/b/c", "gemini://h:1965/a/x"},
        {"./y", "gemini://h:1965/a/", "gemini://h:1965/a/y"},
        {"x", "gemini://h:1965/a?q=1/2", "gemini://h:1965/x"},
        {"../../../index.gmi", "gemini://h:1965/posts/2023/08/x.gmi", "gemini://h:1965/index.gmi"},
        {"/../g", "gemini://h:1965/a", "gemini://h:1965/g"},
        {"?y", "gemini://h:1965/d/p?q", "gemini://h:1965/d/p?y"},
        {"//other/path", "gemini://h:1965/d/p", "gemini://other/path"},
        {"#s", "gemini://h:1965/d/p", "gemini://h:1965/d/p#s"},
        {"mailto:x@y", "gemini://h:1965/d/p", "mailto:x@y"},
        {"gemini://h/a/../b", "gemini://h:1965/", "gemini://h/a/../b"},  // absolute: as written
        {"a b", "gemini://h:1965/", "-"},
        {"gemini://h/\x1b[2J", "gemini://h:1965/", "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.u + " in " + c.current);
        EXPECT_EQ(handleRelativeUrl(c.u, c.current).value_or("-"), c.want);
    }
}

// ---- Pins -------------------------------------------------------------------

TEST(HashCert, FingerprintForm) {
    // SHA-1 of "abc".
    EXPECT_EQ(hashCert("abc"), "A9:99:3E:36:47:06:81:6A:BA:3E:25:71:78:50:C2:6C:9C:D0:D8:9D");
    // The certificate adds a digest that differs from run to run, so the form is checked without
    // relying on one known value.
    PkeyPtr key = newKey();
    X509Ptr cert = makeCert({}, key.get());
    std::string fp = hashCert(derOf(cert.get()));
    // 20 bytes of digest make 40 hex digits, and the 19 colons between the pairs bring the text to
    // 59 characters.
    ASSERT_EQ(fp.size(), 59u);
    for (std::size_t i = 0; i < fp.size(); ++i) {
        SCOPED_TRACE(i);
        // Colons stand at 2, 5, 8 and so on up to 56. The last index, 58, leaves remainder 1 and
        // is a digit.
        if (i % 3 == 2)
            EXPECT_EQ(fp[i], ':');
        else
            EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(fp[i])) && !std::islower(fp[i]));
    }
}

TEST(TofuDigest, StoreOperations) {
    // An empty store dumps to an empty string, without the section heading, and it returns to that
    // state once the last pin is gone.
    TofuDigest td = MakeTofuDigest();
    EXPECT_EQ(td.IniDump(), "");
    EXPECT_TRUE(td.Purge("*"));  // empty store
    // The pin texts here are plain markers such as "AA": adding stores the text as given, which
    // keeps the expected dumps short.
    td.Add("Example.COM", "AA");
    EXPECT_TRUE(td.Exists("example.com"));
    EXPECT_TRUE(td.Exists("EXAMPLE.com"));
    td.Add("other.org", "BB");
    td.Add("OTHER.org", "CC");  // replaces
    EXPECT_EQ(td.IniDump().substr(0, 8), "[CERTS]\n");
    EXPECT_EQ(td.Pins(), (std::map<std::string, std::string>{{"example.com", "AA"}, {"other.org", "CC"}}));
    std::string dump = td.IniDump();
    // One line for the heading and one for each of the two pins, so a replaced pin that had been
    // left behind would be counted here.
    EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 3);
    // The search text begins with a line break, so the host has to start its line; a longer name
    // that ends in the same letters would not match.
    EXPECT_NE(dump.find("\nexample.com=AA\n"), std::string::npos);
    EXPECT_NE(dump.find("\nother.org=CC\n"), std::string::npos);

    // Naming a host without a pin is an error, unlike "*" on an empty store. The message shows the
    // host as it was looked up, in lower case.
    auto bad = td.Purge("Nowhere.Example");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.errorText(), "Invalid host \"nowhere.example\"");
    EXPECT_TRUE(td.Purge("EXAMPLE.COM"));
    EXPECT_FALSE(td.Exists("example.com"));
    EXPECT_TRUE(td.Purge("*"));
    EXPECT_EQ(td.IniDump(), "");
}

// One key per host however it is written: IPv6 addresses in full with "-"
// for ":", names in lower case and by their A-labels.
TEST(PinKey, OneKeyPerHost) {
    const std::pair<const char*, const char*> cases[] = {
        {"::1", "0-0-0-0-0-0-0-1"},
        {"[::1]", "0-0-0-0-0-0-0-1"},
        {"0:0:0:0:0:0:0:1", "0-0-0-0-0-0-0-1"},
        {"2001:DB8::A:1", "2001-db8-0-0-0-0-a-1"},
        {"::ffff:127.0.0.1", "0-0-0-0-0-ffff-7f00-1"},
        {"0-0-0-0-0-0-0-1", "0-0-0-0-0-0-0-1"},
        {"LocalHost", "localhost"},
        {"127.0.0.1", "127.0.0.1"},
        {"B\xc3\xbc" "cher.Example", "xn--bcher-kva.example"},
        {"XN--BCHER-KVA.example", "xn--bcher-kva.example"},
    };
    for (const auto& [host, key] : cases) {
        SCOPED_TRACE(host);
        EXPECT_EQ(PinKey(host), key);
        // A key maps to itself, so text taken from the store can be used as a host again and still
        // finds its pin.
        EXPECT_EQ(PinKey(PinKey(host)), key);
    }
    TofuDigest td;
    // Added, looked up and removed under three spellings of one address; the dump shows that they
    // share a single entry.
    td.Add("::1", "AA");
    EXPECT_TRUE(td.Exists("[0:0::1]"));
    EXPECT_EQ(td.IniDump(), "[CERTS]\n0-0-0-0-0-0-0-1=AA\n");
    EXPECT_TRUE(td.Purge("[::1]"));
    EXPECT_FALSE(td.Exists("::1"));
}

TEST(HostnameError, NamesAndAddresses) {
    PkeyPtr key = newKey();
    struct Case {
        const char* name;
        std::string cn, sans, host, want;
    } const cases[] = {
        {"DNS name", "", "DNS:a.example,DNS:b.example", "b.example", ""},
        {"case-insensitive", "", "DNS:a.example", "A.Example", ""},
        {"DNS mismatch", "", "DNS:a.example,DNS:b.example", "other.example",
         "x509: certificate is valid for a.example, b.example, not other.example"},
        {"wildcard, one label", "", "DNS:*.example.org", "x.example.org", ""},
        {"wildcard, not the bare domain", "", "DNS:*.example.org", "example.org",
         "x509: certificate is valid for *.example.org, not example.org"},
        {"wildcard, not two labels", "", "DNS:*.example.org", "a.b.example.org",
         "x509: certificate is valid for *.example.org, not a.b.example.org"},
        {"no partial wildcard", "", "DNS:f*.example.org", "foo.example.org",
         "x509: certificate is valid for f*.example.org, not foo.example.org"},
        {"DNS SAN hides common name", "cn.example", "DNS:a.example", "cn.example",
         "x509: certificate is valid for a.example, not cn.example"},
        {"common name without DNS SAN", "cn.example", "", "cn.example", ""},
        {"common name mismatch", "cn.example", "", "x.example",
         "x509: certificate is valid for cn.example, not x.example"},
        {"IP address", "", "IP:127.0.0.1", "127.0.0.1", ""},
        {"IP mismatch", "", "IP:127.0.0.1,IP:10.0.0.1", "127.0.0.2",
         "x509: certificate is valid for 127.0.0.1, 10.0.0.1, not 127.0.0.2"},
        {"IP not tested against DNS names", "127.0.0.1", "DNS:127.0.0.1", "127.0.0.1",
         "x509: cannot validate certificate for 127.0.0.1 because it doesn't contain any IP SANs"},
        {"IPv6", "", "IP:::1", "::1", ""},
        {"IPv6 in brackets", "", "IP:::1", "[::1]", ""},
        {"no names", "", "", "h.example", "x509: certificate is not valid for any names, but wanted to match h.example"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both names are overwritten, since the defaults of CertSpec would match localhost. Empty
        // strings leave out the common name or the extension.
        CertSpec spec;
        spec.cn = c.cn;
        spec.sans = c.sans;
        X509Ptr cert = makeCert(spec, key.get());
        // An empty result means that the host matches.
        EXPECT_EQ(hostnameError(cert.get(), c.host), c.want);
    }
}

// Validity, fingerprints, issuers and host names decide together; fixed
// instants show where the bounds lie.
class PinCheck : public ::testing::Test {
protected:
    // This instant is 2023-11-14 22:13:20 UTC, and kEnd is 22:30:00 on the same day. The dates
    // written out in the renewal table below depend on it, so moving it means rewriting them.
    static constexpr std::time_t kStart = 1'700'000'000;
    static constexpr std::time_t kEnd = kStart + 1000;
    static constexpr std::time_t kLater = kStart + 5000;  // the issuers' end

    // `other` has a key of its own: a certificate that the same key signed
    // under the same name would count as issued by `good`, as rightly it is.
    PkeyPtr key = newKey(), otherKey = newKey();
    // Members are initialised in the order of their declaration, and makeSpec signs with `key`.
    // The keys therefore have to stay above the certificates that use them.
    X509Ptr good = makeSpec("DNS:localhost,IP:127.0.0.1");
    X509Ptr other = makeCert({"localhost", "DNS:localhost,IP:127.0.0.1", kStart, kEnd}, otherKey.get());
    X509Ptr elsewhere = makeSpec("DNS:a.example");
    X509Ptr early = makeSpec("IP:127.0.0.1", kEnd + 10, kEnd + 2000);
    X509Ptr late = makeSpec("IP:127.0.0.1", kStart - 2000, kStart - 10);

    // root issued inter, inter issued leaf; forged claims inter as its
    // issuer but was signed with another key.
    PkeyPtr rootKey = newKey(), interKey = newKey();
    // The issuers end at kLater and not at kEnd. A pin's date thus shows whether it was taken from
    // the issuer or from the certificate it issued.
    X509Ptr root = makeCert({"Root", "", kStart, kLater}, rootKey.get());
    X509Ptr inter = makeCert({"Inter", "", kStart, kLater}, interKey.get(), root.get(), rootKey.get());
    X509Ptr leaf = makeCert({"localhost", "DNS:localhost,IP:127.0.0.1", kStart, kEnd}, key.get(),
                            inter.get(), interKey.get());
    // This one and leafEarly are properly signed by inter. Their chain holds, so what makes Match
    // refuse them is the host name or the date of the server's own certificate.
    X509Ptr leafElsewhere = makeCert({"a.example", "DNS:a.example", kStart, kEnd}, key.get(),
                                     inter.get(), interKey.get());
    X509Ptr leafEarly = makeCert({"localhost", "IP:127.0.0.1", kEnd + 10, kEnd + 2000}, key.get(),
                                 inter.get(), interKey.get());
    X509Ptr forged = makeCert({"localhost", "DNS:localhost,IP:127.0.0.1", kStart, kEnd}, key.get(),
                              inter.get(), key.get());
    X509Ptr broken = tampered(leaf.get());

    // Signs with the fixture's shared key. The defaults cover kStart to kEnd, so a call gives
    // dates only when it wants an invalid certificate.
    X509Ptr makeSpec(std::string sans, std::time_t from = kStart, std::time_t to = kEnd) {
        CertSpec s;
        s.sans = std::move(sans);
        s.notBefore = from;
        s.notAfter = to;
        return makeCert(s, key.get());
    }
    std::string fp(X509* x) { return hashCert(derOf(x)); }
    // The pin as the store writes it, fingerprint and end date joined by ";". `end` is not read
    // from the certificate: for inter the caller must pass kLater to get its real date.
    std::string dated(X509* x, std::time_t end = kEnd) { return fp(x) + ";" + expiryText(end); }
    // A match's verdict as the tables write it: empty when it matched, the
    // error's text, or kExpired for a pin that may be replaced.
    static constexpr const char* kExpired = "(pin expired)";
    static std::string verdict(const util::Status& r) {
        if (r) return "";
        // An expired pin is recognised by its kind and not by its text, as this is the result
        // after which another certificate may take the pin's place.
        return r.errorKind() == util::ErrorKind::PinExpired ? kExpired : r.errorText();
    }
};

TEST_F(PinCheck, MatchValidityBounds) {
    ConnectionState cs = chainOf({good.get()});
    // Both ends belong to the valid period: kStart and kEnd are accepted, one second outside is
    // not. Too early is a plain refusal, while too late is reported as an expired pin, which
    // allows renewal.
    struct Case {
        std::time_t now;
        std::string want;
    } const cases[] = {
        {kStart - 1, "Certificate is not valid yet"},
        {kStart, ""},
        {kEnd, ""},
        {kEnd + 1, kExpired},
    };
    for (const std::string& pin : {fp(good.get()), dated(good.get())}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(pin + " at " + std::to_string(c.now - kStart));
            // A new store for each step, because a successful match adds the date to a pin without
            // one and would turn the first form into the second.
            TofuDigest td;
            td.Add("127.0.0.1", pin);
            EXPECT_EQ(verdict(td.Match("127.0.0.1", cs, c.now)), c.want);
        }
    }
}

// A pin stands for the server's own certificate or for one that issued it
// through the chain; a certificate that merely comes along proves nothing,
// as anyone can send it.
TEST_F(PinCheck, MatchOnlyTheOwnCertificateOrItsVerifiedIssuers) {
    const std::string noMatch = "No matching certificate was found for host \"localhost\"";
    // To match through an issuer, each certificate from the first up to the pinned one has to be
    // signed by the next in the list. So {leaf, inter, root} reaches a pinned root, while {leaf,
    // root} lacks a link and {leaf, root, inter} has them in the wrong order. Even then the first
    // certificate must itself be valid now and fit the host.
    struct Case {
        const char* name;
        X509* pinned;
        std::vector<X509*> chain;
        std::string want;
    } const cases[] = {
        {"own certificate", good.get(), {good.get()}, ""},
        {"own certificate, issuers after it", leaf.get(), {leaf.get(), inter.get(), root.get()}, ""},
        {"issuer", inter.get(), {leaf.get(), inter.get()}, ""},
        {"issuer's issuer", root.get(), {leaf.get(), inter.get(), root.get()}, ""},
        {"pinned certificate appended by another key", good.get(), {other.get(), good.get()}, noMatch},
        {"unrelated issuer appended", inter.get(), {good.get(), inter.get()}, noMatch},
        {"appended after an unrelated one", good.get(), {other.get(), late.get(), good.get()}, noMatch},
        {"issuer out of order", root.get(), {leaf.get(), root.get(), inter.get()}, noMatch},
        {"issuer named but signature forged", inter.get(), {forged.get(), inter.get()}, noMatch},
        {"signature changed", inter.get(), {broken.get(), inter.get()}, noMatch},
        {"issuer missing a link", root.get(), {leaf.get(), root.get()}, noMatch},
        {"issuer, own certificate for another host", inter.get(), {leafElsewhere.get(), inter.get()},
         "Certificate error: x509: certificate is valid for a.example, not localhost"},
        {"issuer, own certificate not valid yet", inter.get(), {leafEarly.get(), inter.get()},
         "Certificate is not valid yet"},
        {"own certificate, another host", elsewhere.get(), {elsewhere.get()},
         "Certificate error: x509: certificate is valid for a.example, not localhost"},
    };
    // A null here would mean that the altered bytes no longer parse, and the row for the changed
    // signature would not test a signature at all.
    ASSERT_TRUE(broken);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TofuDigest td;
        // Added, matched and read back in three different cases, so the table also shows that the
        // host's case does not matter. Pins of inter and root get kEnd here although they end at
        // kLater, and that date has to survive the match as it is.
        td.Add("LocalHost", dated(c.pinned));
        ConnectionState cs = chainOf(c.chain);
        auto r = td.Match("LOCALHOST", cs, kStart + 1);
        EXPECT_EQ(r ? "" : r.errorText(), c.want);
        EXPECT_EQ(td.Pins().at("localhost"), dated(c.pinned));  // a dated pin never changes here
    }
    // Without a pin Match refuses a perfectly valid certificate; accepting it on a first visit is
    // the work of newCert.
    TofuDigest td;
    auto none = td.Match("unpinned", chainOf({good.get()}), kStart + 1);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.errorText(), "No matching certificate was found for host \"unpinned\"");
}

// Each pin keeps its certificate's end date; only a date that has passed
// lets another certificate take over (Retrieve calls newCert on an expired
// pin).
TEST_F(PinCheck, PinDatesDecideRenewal) {
    const std::time_t now = kStart + 1;
    // At kStart + 1, which is 22:13:21, a pin dated 221320 has passed and one dated 221321 has
    // not, because the pin still holds during its last second. A pin without a date, or with one
    // that cannot be read such as month 13, is not treated as expired. It gets the date of the
    // certificate it matched, and a refusal leaves it alone.
    struct Case {
        const char* name;
        std::string pin;
        std::vector<X509*> chain;
        std::string want, pinAfter;
    } const cases[] = {
        {"date passed, another certificate", fp(other.get()) + ";20231114221320Z", {good.get()}, kExpired,
         fp(other.get()) + ";20231114221320Z"},
        {"date not passed, another certificate", fp(other.get()) + ";20231114221321Z", {good.get()},
         "No matching certificate was found for host \"localhost\"", fp(other.get()) + ";20231114221321Z"},
        {"old form, another certificate", fp(other.get()), {good.get()},
         "No matching certificate was found for host \"localhost\"", fp(other.get())},
        {"old form, matched, gets its date", fp(good.get()), {good.get()}, "", dated(good.get())},
        {"old form, issuer matched, gets the issuer's date", fp(inter.get()), {leaf.get(), inter.get()}, "",
         dated(inter.get(), kLater)},
        {"unreadable date, another certificate", fp(other.get()) + ";20231399000000Z", {good.get()},
         "No matching certificate was found for host \"localhost\"", fp(other.get()) + ";20231399000000Z"},
        {"unreadable date, matched, gets its date", fp(good.get()) + ";soon", {good.get()}, "",
         dated(good.get())},
        {"old form, refused, stays", fp(good.get()), {other.get(), good.get()},
         "No matching certificate was found for host \"localhost\"", fp(good.get())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TofuDigest td;
        td.Add("localhost", c.pin);
        ConnectionState cs = chainOf(c.chain);
        // Match reports the expired pin but leaves the store unchanged, so `pinAfter` equals the
        // old pin in that row.
        EXPECT_EQ(verdict(td.Match("localhost", cs, now)), c.want);
        EXPECT_EQ(td.Pins().at("localhost"), c.pinAfter);
        EXPECT_EQ(td.IniDump(), "[CERTS]\nlocalhost=" + c.pinAfter + "\n");
    }
}

TEST_F(PinCheck, NewCertPinsOnlyTheServersOwnCertificate) {
    const std::time_t now = kStart + 1;
    // The number in "Cert [1]" is the position in the chain, counted from one. Valid certificates
    // further back do not rescue the first one, and issuers sent along are not pinned.
    struct Case {
        const char* name;
        std::vector<X509*> chain;
        std::string want, pin;  // pin empty: none made
    } const cases[] = {
        {"valid", {good.get(), other.get()}, "", dated(good.get())},
        {"issued, issuers not pinned", {leaf.get(), inter.get(), root.get()}, "", dated(leaf.get())},
        {"expired, valid ones after it", {late.get(), good.get()}, "Cert [1] is expired", ""},
        {"not valid yet", {early.get(), good.get()}, "Cert [1] is not valid yet", ""},
        {"another host", {elsewhere.get(), good.get()}, "Cert [1] hostname does not match", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TofuDigest td;
        ConnectionState cs = chainOf(c.chain);
        auto r = td.newCert("127.0.0.1", cs, now);
        EXPECT_EQ(r ? "" : r.errorText(), c.want);
        // A refusal must leave the store empty and not merely without this host, so the whole map
        // is compared in both branches.
        if (c.pin.empty())
            EXPECT_TRUE(td.Pins().empty());
        else
            EXPECT_EQ(td.Pins(), (std::map<std::string, std::string>{{"127.0.0.1", c.pin}}));
    }
    // Every fault of the certificate is named; an earlier pin is replaced.
    X509Ptr lateElsewhere = makeSpec("DNS:a.example", kStart - 2000, kStart - 10);
    TofuDigest td;
    // The certificate ended ten seconds before kStart and names another host. The two reasons are
    // joined by "; ", the date before the host.
    auto r = td.newCert("localhost", chainOf({lateElsewhere.get()}), now);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.errorText(), "Cert [1] is expired; Cert [1] hostname does not match");
    td.Add("Localhost", "OLD");
    EXPECT_TRUE(td.newCert("LOCALHOST", chainOf({other.get()}), now));
    EXPECT_EQ(td.Pins(), (std::map<std::string, std::string>{{"localhost", dated(other.get())}}));
    // A state without certificates gives an error of its own, since there is no first certificate
    // to judge.
    auto empty = td.newCert("localhost", ConnectionState{}, now);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.errorText(), "Insecure, no certificates offered by server");
}

TEST(LoadClientCertificate, NoneWheneverItCannotBeUsed) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    PkeyPtr key = newKey();
    PkeyPtr otherKey = newKey();
    X509Ptr cert = makeCert({}, key.get());
    X509Ptr extra = makeCert({}, otherKey.get());
    // The file holds two certificates and the key fits the first. Loading takes the first as the
    // identity and the other as its chain, which the checks below rely on.
    writeCerts(dir.path / "cert.pem", {cert.get(), extra.get()});
    writeKey(dir.path / "key.pem", key.get());
    writeKey(dir.path / "other.pem", otherKey.get());
    // The right key in encrypted form, so that the encryption is the one thing that can stop it
    // from loading.
    writeKey(dir.path / "locked.pem", key.get(), "secret");
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before it is loaded.
    std::ofstream(dir.path / "junk.pem") << "not a certificate\n";

    const std::string certPath = dir.path / "cert.pem";
    auto cc = LoadClientCertificate(certPath, dir.path / "key.pem");
    ASSERT_NE(cc, nullptr);
    EXPECT_EQ(derOf(cc->Cert.get()), derOf(cert.get()));
    ASSERT_EQ(cc->Chain.size(), 1u);
    EXPECT_EQ(derOf(cc->Chain[0].get()), derOf(extra.get()));

    struct Case {
        // Each row spoils one half of the pair and keeps the other half usable, apart from the
        // last, where both paths are empty. The outcome is null and not an error text.
        const char* name;
        std::string cert, key;
    } const cases[] = {
        {"missing key file", certPath, dir.path / "absent.pem"},
        {"missing certificate file", dir.path / "absent.pem", dir.path / "key.pem"},
        {"key of another certificate", certPath, dir.path / "other.pem"},
        {"encrypted key, never prompted for", certPath, dir.path / "locked.pem"},
        {"no certificate in the file", dir.path / "junk.pem", dir.path / "key.pem"},
        {"no key in the file", certPath, dir.path / "junk.pem"},
        {"empty paths", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LoadClientCertificate(c.cert, c.key), nullptr);
    }
    // What was loaded stays intact whatever is loaded after it.
    EXPECT_EQ(derOf(cc->Cert.get()), derOf(cert.get()));
}

// ---- Against a real TLS server ------------------------------------------------

struct Route {
    // Written without a leading slash, as it is passed to Visit. The tests use "*" for requests
    // that have no route of their own: with "*" and "ask" present, asking for "ask" gets the
    // second one's answer.
    std::string resource;
    std::string response;
    bool closeNotify = true;
    // The answer for a client that shows no certificate. The key is left out of the JSON when this
    // is not set, so an empty answer and no special answer stay distinct.
    std::optional<std::string> noClientCert{};
    std::string pad{};
    bool endless = false;
};

// The settings for one server. GeminiTls::start overwrites `cert`, `key` and `routes`, so a test
// that goes through it sets the other fields. Empty strings and false flags are left out of the
// JSON.
struct ServerConfig {
    std::string host = "127.0.0.1";
    fs::path cert, key, clientCa;
    std::string maxTls;
    bool closeInHandshake = false;
    bool closeAfterHandshake = false;
    std::vector<Route> routes;
};

// JSON text whose code points are the bytes of `s`, as the server reads it.
std::string jsonBytes(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            // Six characters and the terminator, seven bytes in total, fit the buffer, since a
            // byte needs no more than two digits that are not zero.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        }
    }
    return out + "\"";
}

// What one connection left in the server's log. "-" marks something the client did not send, such
// as a server name or a certificate.
struct LogEntry {
    std::string sni, request, clientCert;
};

std::string unhex(std::string_view h) {
    std::string out;
    // Takes two digits at a time, so "0d0a" becomes CR LF. A single digit left at the end is
    // ignored.
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

// The Python server of tests/servers, run for one test and stopped with it.
class Server {
public:
    // Writes the configuration, starts Python and waits until the port is known. Assertions cannot
    // be used in a constructor, so a failure is an early return that leaves the pid or the port
    // unset, and ok() reports it.
    Server(const fs::path& dir, const ServerConfig& c, const std::string& name) : dir_(dir) {
        fs::path config = dir / (name + ".json");
        // The server chooses its port and writes it here, so the file also serves as the sign that
        // it is ready.
        portFile_ = dir / (name + ".port");
        log_ = dir / (name + ".log");
        std::ofstream out(config);
        out << "{\"host\": " << jsonBytes(c.host) << ", \"lifetime\": 120, \"port_file\": " << jsonBytes(portFile_.string())
            << ", \"log\": " << jsonBytes(log_.string()) << ", \"cert\": " << jsonBytes(c.cert.string())
            << ", \"key\": " << jsonBytes(c.key.string());
        if (!c.clientCa.empty()) out << ", \"client_ca\": " << jsonBytes(c.clientCa.string());
        if (!c.maxTls.empty()) out << ", \"max_tls\": " << jsonBytes(c.maxTls);
        if (c.closeInHandshake) out << ", \"close_in_handshake\": true";
        if (c.closeAfterHandshake) out << ", \"close_after_handshake\": true";
        out << ", \"routes\": {";
        for (std::size_t i = 0; i < c.routes.size(); ++i) {
            const Route& r = c.routes[i];
            out << (i ? ", " : "") << jsonBytes(r.resource) << ": {\"response\": " << jsonBytes(r.response)
                << ", \"close_notify\": " << (r.closeNotify ? "true" : "false");
            if (r.noClientCert) out << ", \"no_client_cert\": " << jsonBytes(*r.noClientCert);
            if (!r.pad.empty()) out << ", \"pad\": " << jsonBytes(r.pad);
            if (r.endless) out << ", \"endless\": true";
            out << "}";
        }
        out << "}}\n";
        // Closed explicitly because the child reads the file at once; text still in the buffer
        // would reach it too late.
        out.close();

        std::string python = util::LookPath("python3");
        if (python.empty()) return;
        std::string script = std::string(QM_SOURCE_DIR) + "/tests/servers/gemini_server.py";
        std::string configPath = config.string();
        // posix_spawn takes pointers to changeable characters and a null at the end, hence named
        // strings whose buffers live until the call has returned.
        char* argv[] = {python.data(), script.data(), configPath.data(), nullptr};
        if (posix_spawn(&pid_, python.c_str(), nullptr, nullptr, argv, environ) != 0) {
            // The pid is not defined after a failed start, so it is reset before the destructor
            // looks at it.
            pid_ = -1;
            return;
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            // Opened again in each round, as the file may not exist yet or may still be empty; in
            // both cases the read fails and the wait goes on.
            std::ifstream in(portFile_);
            if (in >> port_) return;
            int status;
            // WNOHANG makes this a question: the pid comes back if the child has already ended,
            // and 0 while it runs. Since the call also collects the child, the pid has to be
            // forgotten, or the destructor would signal a number that may belong to another
            // process by then.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~Server() {
        // The check matters beyond tidiness, because kill with -1 would signal every process the
        // user may reach. After the signal, waitpid blocks until the server is gone, so no zombie
        // is left and the directory can be removed afterwards.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would stop and wait for the same process a second time.
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    bool ok() const { return pid_ > 0 && port_ > 0; }
    std::string port() const { return std::to_string(port_); }

    // The connections logged so far, waiting a little for `atLeast`.
    std::vector<LogEntry> Log(std::size_t atLeast = 1) const {
        std::vector<LogEntry> entries;
        // The server writes its log on its own time, so an entry may appear after the client has
        // returned. When five seconds pass without enough entries, the shorter list is returned,
        // and callers therefore assert its size before indexing.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        do {
            // The file is read from the start in each round, so entries from the previous round
            // have to go.
            entries.clear();
            std::ifstream in(log_);
            for (std::string line; std::getline(in, line);) {
                LogEntry e;
                std::istringstream fields(line);
                for (std::string f; std::getline(fields, f, '\t');) {
                    auto eq = f.find('=');
                    std::string k = f.substr(0, eq), v = f.substr(eq + 1);
                    if (k == "sni") e.sni = v;
                    // The request is logged in hex, which keeps its CR LF from breaking the line
                    // format. An empty value gives an empty request: the client connected but sent
                    // nothing.
                    if (k == "request") e.request = v == "-" ? "-" : unhex(v);
                    if (k == "client_cert") e.clientCert = v;
                }
                entries.push_back(e);
            }
            if (entries.size() >= atLeast) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < deadline);
        return entries;
    }

private:
    fs::path dir_, portFile_, log_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// Certificates shared by the TLS tests: files in a directory that lives as
// long as the test suite.
class GeminiTls : public ::testing::Test {
protected:
    struct Files {
        // The authority's entry leaves both paths empty, as no server runs with that certificate
        // directly.
        fs::path cert, key;
        std::string fingerprint;
        std::string pin;  // as the store keeps it: fingerprint;notAfter
    };

    // Runs once for the whole suite, since the files are read and not changed by the tests. The
    // directory has to exist before the first makeFiles, and "good" has to be made before the
    // impostor's chain, which contains its certificate.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        const std::time_t now = std::time(nullptr);
        good_ = makeFiles("good", {});
        other_ = makeFiles("other", {});
        expired_ = makeFiles("expired", {"localhost", "DNS:localhost,IP:127.0.0.1", now - 730 * kDay, now - 365 * kDay});
        future_ = makeFiles("future", {"localhost", "DNS:localhost,IP:127.0.0.1", now + 365 * kDay, now + 730 * kDay});
        elsewhere_ = makeFiles("elsewhere", {"a.example", "DNS:a.example,DNS:b.example"});
        // An expired certificate first and a good one second.
        chain_ = makeFiles("chain", {"localhost", "DNS:localhost,IP:127.0.0.1", now - 730 * kDay, now - 365 * kDay},
                           &chainSecond_);
        client_ = makeFiles("client", {"me", ""});
        v6_ = makeFiles("v6", {"localhost", "DNS:localhost,IP:::1"});

        // A certificate authority, a server certificate it issued, and
        // servers that show the authority's certificate without having
        // been issued by it: with a key and certificate of their own (the
        // good server's certificate appended, or the authority's), or
        // naming the authority as issuer with a signature of their own.
        PkeyPtr caKey = newKey();
        // The authority ends after 900 days and the servers' certificates after 365, so a pin's
        // date tells which of the two it came from.
        const CertSpec caSpec{"Gemini CA", "", now - kDay, now + 900 * kDay};
        X509Ptr ca = makeCert(caSpec, caKey.get());
        ca_ = Files{{}, {}, hashCert(derOf(ca.get())), hashCert(derOf(ca.get())) + ";" + expiryText(caSpec.notAfter)};
        PkeyPtr key = newKey();
        // One object for the certificates below and for the dates in their pins. Building it again
        // could move the end date by a second and make the comparison fail.
        const CertSpec spec;
        X509Ptr byCa = makeCert(spec, key.get(), ca.get(), caKey.get());
        issued_ = writeFiles("issued", {byCa.get(), ca.get()}, key.get(), spec.notAfter);
        // Self-signed under the same names as the issued one. Its first certificate is valid and
        // fits the host, so a pin of the other certificate in the chain is what decides.
        X509Ptr own = makeCert(spec, key.get());
        impostor_ = writeFiles("impostor", {own.get(), goodCert_.get()}, key.get(), spec.notAfter);
        stray_ = writeFiles("stray", {own.get(), ca.get()}, key.get(), spec.notAfter);
        X509Ptr forged = makeCert(spec, key.get(), ca.get(), key.get());
        forged_ = writeFiles("forged", {forged.get(), ca.get()}, key.get(), spec.notAfter);
    }
    static void TearDownTestSuite() {
        // Released here with the directory, not when the program ends.
        goodCert_.reset();
        delete dir_;
        dir_ = nullptr;
    }

    static Files writeFiles(const std::string& name, std::initializer_list<X509*> chain, EVP_PKEY* key,
                            std::time_t notAfter) {
        // The fingerprint and the pin describe the first certificate, the one the server answers
        // for. `notAfter` must be the date that certificate was made with.
        std::string fp = hashCert(derOf(*chain.begin()));
        Files f{dir_->path / (name + ".pem"), dir_->path / (name + ".key"), fp, fp + ";" + expiryText(notAfter)};
        writeCerts(f.cert, chain);
        writeKey(f.key, key);
        return f;
    }

    // Writes a certificate for `spec` with a key of its own; with `second`,
    // the file also holds a good certificate after it, whose fingerprint
    // goes there.
    static Files makeFiles(const std::string& name, const CertSpec& spec, std::string* second = nullptr) {
        PkeyPtr key = newKey();
        X509Ptr cert = makeCert(spec, key.get());
        if (second == nullptr) {
            Files f = writeFiles(name, {cert.get()}, key.get(), spec.notAfter);
            // Moved after its files are written. The impostor needs the certificate itself, not
            // the path, to append it to another chain.
            if (name == "good") goodCert_ = std::move(cert);
            return f;
        }
        // The second certificate has its own key and the default names and dates, so it would be
        // acceptable if it came first.
        PkeyPtr key2 = newKey();
        X509Ptr cert2 = makeCert({}, key2.get());
        *second = hashCert(derOf(cert2.get()));
        return writeFiles(name, {cert.get(), cert2.get()}, key.get(), spec.notAfter);
    }

    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, so the tests need no check of their
        // own.
        if (util::LookPath("python3").empty()) GTEST_SKIP() << "python3 is not installed";
    }

    std::unique_ptr<Server> start(const Files& f, std::vector<Route> routes, ServerConfig c = {}) {
        c.cert = f.cert;
        c.key = f.key;
        c.routes = std::move(routes);
        // The counter gives each server its own file names in the shared directory. With a name
        // used twice, a new server's constructor could read the port left by the old one.
        auto s = std::make_unique<Server>(dir_->path, c, "server" + std::to_string(++servers_));
        // Recorded without leaving the helper, because it has to return the server; the tests
        // assert ok() themselves before they connect.
        EXPECT_TRUE(s->ok()) << "the test server did not start";
        return s;
    }

    static inline TempDir* dir_ = nullptr;
    static inline Files good_, other_, expired_, future_, elsewhere_, chain_, client_, v6_;
    static inline Files ca_, issued_, impostor_, stray_, forged_;
    static inline X509Ptr goodCert_;
    static inline std::string chainSecond_;
    static inline int servers_ = 0;
};

TEST_F(GeminiTls, FirstVisitPinsAndSendsTheRequestLine) {
    auto s = start(good_, {{"*", "20 text/gemini\r\n# Hi\n=> /a Alpha\n=> b\n"}});
    ASSERT_TRUE(s->ok());
    TofuDigest td;
    auto r = Visit("127.0.0.1", s->port(), "dir/x?q", td);
    ASSERT_TRUE(r) << r.errorText();
    EXPECT_EQ(r->Status, 2);
    EXPECT_EQ(shown(*r), "# Hi\n[1]   Alpha\n[2]   b\n");
    const std::string root = "gemini://127.0.0.1:" + s->port();
    // The page is /dir/x with a query, so "b" lands in /dir/ while "/a" starts at the root.
    EXPECT_EQ(resolved(r->Doc), (std::vector<std::string>{root + "/a", root + "/dir/b"}));
    // The store was empty before, so this entry was made by the visit, with the certificate's end
    // date already in it.
    EXPECT_EQ(td.Pins(), (std::map<std::string, std::string>{{"127.0.0.1", good_.pin}}));

    // Host as written, port always, no name indication for an address.
    auto again = Retrieve("127.0.0.1", s->port(), "", td);
    ASSERT_TRUE(again) << again.errorText();
    auto log = s->Log(2);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].request, root + "/dir/x?q\r\n");
    EXPECT_EQ(log[1].request, root + "/\r\n");
    EXPECT_EQ(log[0].sni, "-");
    EXPECT_EQ(log[0].clientCert, "-");
}

// An IPv6 address is bracketed in the request and in the page's links,
// sent as no server name, and pinned under its full form.
TEST_F(GeminiTls, Ipv6Addresses) {
    {
        // Tries to bind ::1 with port 0, which lets the system choose one. The inner block closes
        // the probe before the server starts.
        util::Fd probe(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        if (!probe || bind(probe.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            GTEST_SKIP() << "::1 cannot be bound here";
    }
    ServerConfig c;
    c.host = "::1";
    auto s = start(v6_, {{"*", "20 text/gemini\r\n=> /a Alpha\n"}}, c);
    ASSERT_TRUE(s->ok());
    TofuDigest td;
    auto r = Visit("::1", s->port(), "dir/x", td);
    ASSERT_TRUE(r) << r.errorText();
    const std::string root = "gemini://[::1]:" + s->port();
    EXPECT_EQ(resolved(r->Doc), (std::vector<std::string>{root + "/a"}));
    EXPECT_EQ(td.Pins(), (std::map<std::string, std::string>{{"0-0-0-0-0-0-0-1", v6_.pin}}));
    // Another spelling of the address. The pin is kept under the full form, while the request
    // below repeats the host as it was written, with brackets added.
    ASSERT_TRUE(Retrieve("0:0::1", s->port(), "", td));  // the same pin
    auto log = s->Log(2);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].request, root + "/dir/x\r\n");
    EXPECT_EQ(log[0].sni, "-");
    EXPECT_EQ(log[1].request, "gemini://[0:0::1]:" + s->port() + "/\r\n");
}

TEST_F(GeminiTls, HostNameIsSentAndPinnedInLowerCase) {
    auto s = start(good_, {{"*", "20 text/plain\r\nok"}});
    ASSERT_TRUE(s->ok());
    TofuDigest td;
    // Fetch returns the body alone, so the result is "ok" without a header. The server name and
    // the request keep the capitals; the pin does not.
    auto r = Fetch("LocalHost", s->port(), "f", td);
    ASSERT_TRUE(r) << r.errorText();
    EXPECT_EQ(*r, "ok");
    EXPECT_TRUE(td.Exists("localhost"));
    EXPECT_EQ(td.Pins().at("localhost"), good_.pin);
    auto log = s->Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].sni, "LocalHost");
    EXPECT_EQ(log[0].request, "gemini://LocalHost:" + s->port() + "/f\r\n");
}

TEST_F(GeminiTls, ChangedCertificateRefusedUntilPurged) {
    // Both certificates are valid and name the same hosts. They differ in their keys, so the pin
    // is the one reason for refusing the second server.
    auto first = start(good_, {{"*", "20 text/plain\r\none"}});
    auto changed = start(other_, {{"*", "20 text/plain\r\ntwo"}});
    ASSERT_TRUE(first->ok() && changed->ok());
    TofuDigest td;
    ASSERT_TRUE(Visit("127.0.0.1", first->port(), "", td));
    // Pins belong to the host, whatever the port.
    auto refused = Visit("127.0.0.1", changed->port(), "", td);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.errorText(), "No matching certificate was found for host \"127.0.0.1\"");
    EXPECT_EQ(td.Pins().at("127.0.0.1"), good_.pin);
    // The refused connection is in the log, since the handshake has to finish before the
    // certificate can be judged. Its request is empty, which shows that the check comes before
    // anything is sent.
    auto log = changed->Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].request, "") << "a request went to a refused server";

    ASSERT_TRUE(td.Purge("127.0.0.1"));
    // With the pin gone, this counts as a first visit again and pins the new certificate.
    auto accepted = Visit("127.0.0.1", changed->port(), "", td);
    ASSERT_TRUE(accepted) << accepted.errorText();
    EXPECT_EQ(shown(*accepted), "two");
    EXPECT_EQ(td.Pins().at("127.0.0.1"), other_.pin);
}

// A server is accepted by its own certificate, or by a pinned one that
// really issued it; showing the pinned certificate is not enough, and a
// refused server never receives the request.
TEST_F(GeminiTls, PinsHoldAgainstServersShowingAnotherCertificate) {
    const std::string noMatch = "No matching certificate was found for host \"127.0.0.1\"";
    // A pin date long past and one far ahead, appended to bare fingerprints. They differ from the
    // certificates' own dates, which shows that the date in the pin decides about renewal.
    const std::string passed = ";20000101000000Z", later = ";20900101000000Z";
    struct Case {
        const char* name;
        // Points at the fixture's own entry, so that the loop can recognise the expired chain by
        // its address.
        const Files* server;
        std::string pin, want, pinAfter;
    } const cases[] = {
        {"own key, the pinned certificate appended", &impostor_, good_.pin, noMatch, good_.pin},
        {"own key, the pinned authority appended", &stray_, ca_.pin, noMatch, ca_.pin},
        {"authority named, signature forged", &forged_, ca_.pin, noMatch, ca_.pin},
        {"issued by the pinned authority", &issued_, ca_.pin, "", ca_.pin},
        {"issued by the pinned authority, old form gets its date", &issued_, ca_.fingerprint, "", ca_.pin},
        {"old form, own certificate, gets its date", &good_, good_.fingerprint, "", good_.pin},
        {"valid certificate second in the chain", &chain_, chainSecond_, noMatch, chainSecond_},
        {"pin's date passed, renewed", &good_, other_.fingerprint + passed, "", good_.pin},
        {"pin's date passed, impostor renewed by its own certificate", &impostor_, good_.fingerprint + passed, "",
         impostor_.pin},
        {"pin's date passed, own certificate expired", &chain_, chainSecond_ + passed, "Cert [1] is expired",
         chainSecond_ + passed},
        {"pin's date to come", &good_, other_.fingerprint + later, noMatch, other_.fingerprint + later},
        {"old form, another certificate", &good_, other_.fingerprint, noMatch, other_.fingerprint},
    };
    // A new server for each row, so its log holds exactly the connection under test when it is
    // read.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = start(*c.server, {{"*", "20 text/plain\r\nok"}});
        ASSERT_TRUE(s->ok());
        TofuDigest td;
        td.Add("127.0.0.1", c.pin);
        auto r = Visit("127.0.0.1", s->port(), "x", td);
        // A passed date lets the server's first certificate take over the pin, but that
        // certificate must still be acceptable. With the expired chain it is not, so the error
        // comes from the renewal and the old pin stays.
        EXPECT_EQ(r ? "" : r.errorText(), c.want);
        EXPECT_EQ(td.Pins().at("127.0.0.1"), c.pinAfter);
        auto log = s->Log();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].request, c.want.empty() ? "gemini://127.0.0.1:" + s->port() + "/x\r\n" : "");
        if (c.want != noMatch) continue;
        // Until the pin is purged; then the server's own certificate is pinned.
        ASSERT_TRUE(td.Purge("127.0.0.1"));
        auto after = Visit("127.0.0.1", s->port(), "", td);
        // The first certificate of this chain has expired, so even a first visit fails and leaves
        // no pin. The valid one behind it does not count.
        if (c.server == &chain_) {
            ASSERT_FALSE(after);
            EXPECT_EQ(after.errorText(), "Cert [1] is expired");
            EXPECT_FALSE(td.Exists("127.0.0.1"));
        } else {
            ASSERT_TRUE(after) << after.errorText();
            EXPECT_EQ(td.Pins().at("127.0.0.1"), c.server->pin);
        }
    }
}

TEST_F(GeminiTls, RefusalsListTheirReasons) {
    auto expired = start(expired_, {{"*", "20 text/plain\r\nok"}});
    auto future = start(future_, {{"*", "20 text/plain\r\nok"}});
    auto elsewhere = start(elsewhere_, {{"*", "20 text/plain\r\nok"}});
    ASSERT_TRUE(expired->ok() && future->ok() && elsewhere->ok());
    // The wording shows which check refused. "Cert [1]" comes from making a new pin, the other
    // texts from comparing with an existing one. An expired certificate under its own pin passes
    // through both: the pin is reported as expired, and the attempt to renew it then fails.
    struct Case {
        const char* name;
        const Server* server;
        std::string host;
        std::string pin;  // empty: none
        std::string want;
    } const cases[] = {
        {"expired, first visit", expired.get(), "127.0.0.1", "", "Cert [1] is expired"},
        {"expired pin, nothing fresh", expired.get(), "127.0.0.1", expired_.fingerprint, "Cert [1] is expired"},
        {"not yet valid, first visit", future.get(), "127.0.0.1", "", "Cert [1] is not valid yet"},
        {"not yet valid, pinned", future.get(), "127.0.0.1", future_.fingerprint, "Certificate is not valid yet"},
        {"other host, first visit", elsewhere.get(), "127.0.0.1", "", "Cert [1] hostname does not match"},
        {"other host, pinned, address", elsewhere.get(), "127.0.0.1", elsewhere_.fingerprint,
         "Certificate error: x509: cannot validate certificate for 127.0.0.1 because it doesn't contain any IP SANs"},
        {"other host, pinned, name", elsewhere.get(), "localhost", elsewhere_.fingerprint,
         "Certificate error: x509: certificate is valid for a.example, b.example, not localhost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TofuDigest td;
        if (!c.pin.empty()) td.Add(c.host, c.pin);
        // Compared after the visit: a refusal adds no pin, removes none and does not write a date
        // into one that had none.
        auto before = td.Pins();
        auto r = Visit(c.host, c.server->port(), "", td);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.errorText(), c.want);
        EXPECT_EQ(td.Pins(), before);
    }
}

TEST_F(GeminiTls, ClientCertificateOfferedOnlyWhenLoaded) {
    // The empty string leaves the version to the server's default, and "1.2" sets max_tls. The
    // outcome has to be the same for both.
    for (const char* tls : {"", "1.2"}) {
        SCOPED_TRACE(*tls ? tls : "default TLS version");
        ServerConfig c;
        // The client certificate is self-signed, so it serves as its own authority on the server's
        // side.
        c.clientCa = client_.cert;
        c.maxTls = tls;
        auto s = start(good_, {{"*", "20 text/plain\r\nhello", true, "60 Certificate wanted\r\n"}}, c);
        ASSERT_TRUE(s->ok());
        TofuDigest td;
        auto without = Visit("127.0.0.1", s->port(), "", td);
        ASSERT_FALSE(without);
        EXPECT_EQ(without.errorText(), "[6] Client Certificate Required. Certificate wanted");

        auto identity = LoadClientCertificate(client_.cert, client_.key);
        ASSERT_NE(identity, nullptr);
        // `identity` keeps ownership and lives past the call; Visit gets the plain pointer. The
        // visit before passed none, and the log shows "-" for it.
        auto with = Visit("127.0.0.1", s->port(), "", td, identity.get());
        ASSERT_TRUE(with) << with.errorText();
        EXPECT_EQ(shown(*with), "hello");

        auto log = s->Log(2);
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0].clientCert, "-");
        EXPECT_EQ(log[1].clientCert, client_.fingerprint);
    }
}

TEST_F(GeminiTls, HostileResponsesAreMessages) {
    // The last two routes switch off close_notify. An end without it still delivers what has
    // arrived, so "abrupt" shows its link, while "abrupt-empty" fails in the same way as an empty
    // answer.
    std::vector<Route> routes = {
        {"empty", ""},
        {"nocrlf", "20 text/gemini"},
        {"short", "2 text/gemini\r\n"},
        {"nodigit", "x0 text/gemini\r\n"},
        {"nometa", "20\r\n"},
        {"utf8", "20 text/plain\r\n\xff\xfe\xc3(\x80"},
        {"abrupt", "20 text/gemini\r\n=> /x X", false},
        {"abrupt-empty", "", false},
    };
    auto s = start(good_, routes);
    ASSERT_TRUE(s->ok());
    struct Case {
        std::string resource, err, content;
    } const cases[] = {
        {"empty", "Invalid response format from server", ""},
        {"nocrlf", "Invalid response format from server", ""},
        {"short", "Invalid response format from server", ""},
        {"nodigit", "Invalid status response from server", ""},
        {"nometa", "Improperly formatted mimetype received from server", ""},
        {"utf8", "", "\xff\xfe\xc3(\x80"},
        {"abrupt", "", "[1]   X"},
        {"abrupt-empty", "Invalid response format from server", ""},
    };
    // One store for all rows: the first visit makes the pin and the later ones match it, so the
    // errors come from the responses and not from the certificate.
    TofuDigest td;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resource);
        auto r = Visit("127.0.0.1", s->port(), c.resource, td);
        if (!c.err.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.errorText(), c.err);
        } else {
            ASSERT_TRUE(r) << r.errorText();
            EXPECT_EQ(shown(*r), c.content);
        }
    }
}

TEST_F(GeminiTls, ServerGoingAwayIsAMessage) {
    {
        ServerConfig c;
        c.closeAfterHandshake = true;
        auto s = start(good_, {}, c);
        ASSERT_TRUE(s->ok());
        TofuDigest td;
        // Repeated because the client may notice the close while it sends the request or while it
        // waits for the answer. Either way it has to end as an empty response, and with the same
        // message.
        for (int i = 0; i < 5; ++i) {
            auto r = Visit("127.0.0.1", s->port(), "", td);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.errorText(), "Invalid response format from server");
        }
    }
    {
        ServerConfig c;
        c.closeInHandshake = true;
        auto s = start(good_, {}, c);
        ASSERT_TRUE(s->ok());
        TofuDigest td;
        // The connection ends before a certificate can be judged, so the failure counts as one of
        // dialling and no pin is made.
        auto r = Retrieve("127.0.0.1", s->port(), "", td);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.errorText(), "TLS Dial Error: connection closed by server");
        EXPECT_TRUE(td.Pins().empty());
    }
}

TEST(SocketBio, WritingToAClosedPeerFailsWithoutSignal) {
    // With the default disposition a SIGPIPE would end the test process.
    struct sigaction dfl {};
    struct sigaction old {};
    dfl.sa_handler = SIG_DFL;
    // The previous handling is saved here and put back at the end, because it applies to the whole
    // process and the tests after this one share it.
    ASSERT_EQ(sigaction(SIGPIPE, &dfl, &old), 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    util::Fd mine(sv[0]);
    // Closing the other end makes the next write fail with EPIPE at once, without any timing
    // involved.
    close(sv[1]);
    BIO* bio = newSocketBio(mine.get());
    ASSERT_NE(bio, nullptr);
    // Repeated to show that the first failure does not change how later writes behave. errno is
    // cleared in each round so that an old EPIPE cannot pass for a new one.
    for (int i = 0; i < 3; ++i) {
        errno = 0;
        EXPECT_EQ(BIO_write(bio, "x", 1), -1);
        EXPECT_EQ(errno, EPIPE);
    }
    char c;
    // Reading from the closed peer is an ordinary end, 0 with the eof flag set, and not the -1
    // that a failed write gives.
    EXPECT_EQ(BIO_read(bio, &c, 1), 0);
    EXPECT_EQ(BIO_eof(bio), 1);
    BIO_free(bio);
    sigaction(SIGPIPE, &old, nullptr);
}

TEST_F(GeminiTls, EndlessResponseStopsAtTheBound) {
    Route endless{"*", "20 text/plain\r\n"};
    endless.pad = std::string(4096, 'x');
    endless.endless = true;
    auto s = start(good_, {endless});
    ASSERT_TRUE(s->ok());
    TofuDigest td;
    // The limit is 1048576 bytes, which 256 pads of 4096 bytes would fill. The null stands for no
    // client certificate.
    auto r = retrieve("127.0.0.1", s->port(), "", td, nullptr, 1 << 20);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.errorText(), util::TooLargeMessage());
}

TEST_F(GeminiTls, TheHeaderIsToldBeforeTheBodyHasArrived) {
    // A body without end: the header is told while it still comes.
    Route endless{"*", "20 application/pdf; x=y\r\n"};
    endless.pad = std::string(4096, 'x');
    endless.endless = true;
    auto s = start(good_, {endless, {"ask", "10 Name?\r\n"}});
    ASSERT_TRUE(s->ok());
    TofuDigest td;
    std::vector<std::string> told;
    // The meta is copied into a string of its own, so the list holds text that does not depend on
    // the response after the callback has returned.
    auto tell = [&](const Response& r) { told.push_back(std::to_string(r.Status) + " " + std::string(r.Meta)); };
    // The same limit as in the test above ends the transfer, so the call fails although the header
    // was fine.
    auto r = retrieve("127.0.0.1", s->port(), "doc.pdf", td, nullptr, 1 << 20, util::kIdleLimit, tell);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.errorText(), util::TooLargeMessage());
    // Told exactly once, and told although the call itself ended in an error.
    EXPECT_EQ(told, std::vector<std::string>{"2 application/pdf; x=y"});
    told.clear();
    auto asked = Visit("127.0.0.1", s->port(), "ask", td, nullptr, tell);
    ASSERT_TRUE(asked) << asked.errorText();
    EXPECT_EQ(told, std::vector<std::string>{"1 Name?"});
    EXPECT_EQ(majorType("image/png; x=y/z"), "image");
    // A type without a slash has no major part, which is reported as no value and not as the whole
    // text.
    EXPECT_EQ(majorType("text"), std::nullopt);
}

TEST(Retrieve, DialFailures) {
    TofuDigest td;
    // A missing host or port is refused with its own message, without the "TLS Dial Error" that a
    // failed connection gets.
    for (auto [host, port] : {std::pair{"", "1965"}, std::pair{"h.example", ""}}) {
        auto r = Retrieve(host, port, "", td);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.errorText(), "Incomplete request url");
    }
    const testsupport::ClosedPort closed;
    auto r = Retrieve("127.0.0.1", closed.port(), "", td);
    ASSERT_FALSE(r);
    // The message names the numeric address and the port that was tried, so the port is taken from
    // `closed` and not written into the expected text.
    EXPECT_EQ(r.errorText(), "TLS Dial Error: dial tcp 127.0.0.1:" + closed.port() + ": connect: connection refused");
}

}  // namespace
}  // namespace gemini
