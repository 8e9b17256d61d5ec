/*
 * Checks how a Gemini address is brought to one form, how the identity for a request is chosen
 * from recorded uses, and how identities are made, imported, listed and forgotten on disk. ScopeOf
 * comes first in that path: its result is what Choose matches against and what AddUse records as a
 * line of text. ForRequest then turns an address into a certificate, a name and perhaps a warning.
 * The store tests work on real files in a temporary directory of their own, so they also pin down
 * file modes and the format of the uses file.
 */
#include "identity/identity.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/env.h"

namespace {

using identity::Choose;
using identity::ScopeOf;
using identity::Use;

// Gives 0 when the path cannot be examined, so a missing file fails a comparison with 0600 or 0700
// instead of passing unnoticed.
mode_t modeOf(const std::string& path) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Two spellings of one address must give equal text. The default port is written out, "01965"
// loses its zero, and query and fragment go. "/a/./b/../c" resolves to "/a/c". "%7e" is decoded to
// "~", but "%2F" stays, since a decoded slash would split one segment in two.
TEST(Scope, AddressesAreComparedInOneForm) {
    struct Case {
        const char* in;
        const char* want;  // "" when it is no Gemini address
    } cases[] = {
        {"gemini://Example.ORG/a", "gemini://example.org:1965/a"},
        {"gemini://example.org:01965", "gemini://example.org:1965/"},
        {"gemini://example.org:1966/a/./b/../c?q=1#f", "gemini://example.org:1966/a/c"},
        {"gemini://example.org/%7euser/%2F%41", "gemini://example.org:1965/~user/%2FA"},
        {"gemini://bücher.example/x", "gemini://xn--bcher-kva.example:1965/x"},
        {"gemini://[::1]:2000/x", "gemini://[::1]:2000/x"},
        {"gopher://example.org/", ""},
        {"gemini:///x", ""},
        {"gemini://example.org:99999/", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        auto s = ScopeOf(c.in);
        if (*c.want == '\0') {
            EXPECT_FALSE(s.has_value());
        } else {
            // Ends the test here on an empty result, because the next line dereferences it.
            ASSERT_TRUE(s.has_value());
            EXPECT_EQ(s->text(), c.want);
        }
    }
    // Keeps the path up to its last slash: "/a/b" becomes "/a/".
    EXPECT_EQ(identity::DirectoryOf(*ScopeOf("gemini://h/a/b?x")).text(), "gemini://h:1965/a/");
    EXPECT_EQ(identity::RootOf(*ScopeOf("gemini://h/a/b")).text(), "gemini://h:1965/");
}

// A use ending in a slash covers what lies beneath it: "/foo/" takes "/foo/bar" but neither "/foo"
// nor "/foobar". A use without one covers that path alone, with any query, so "/page" takes
// "/page?x=1" but not "/page/". Dot segments are resolved before matching, which puts
// "/foo/../bar" outside "/foo/".
TEST(Choose, TheLongestUseThatCoversARequestAtASegmentBoundary) {
    const std::vector<Use> uses = {
        {"gemini://example.org:1965/foo/", "dir"},
        {"gemini://example.org:1965/foo/deep/", "deep"},
        {"gemini://example.org:1965/page", "page"},
        {"gemini://example.org:1966/", "otherport"},
        {"gemini://example.org:1965/same/", "file"},
        {"gemini://example.org:1965/same/", "temporary-1"},  // added later: wins
    };
    struct Case {
        const char* request;
        const char* want;  // "" for none
    } cases[] = {
        {"gemini://EXAMPLE.org/foo/", "dir"},
        {"gemini://example.org:1965/foo/bar", "dir"},
        {"gemini://example.org/foo/./bar", "dir"},
        {"gemini://example.org/foo/deep/x?q", "deep"},
        {"gemini://example.org/foo/deep", "dir"},
        {"gemini://example.org/foo", ""},
        {"gemini://example.org/foobar", ""},
        {"gemini://example.org/foo/../bar", ""},
        {"gemini://example.org/page", "page"},
        {"gemini://example.org/page?x=1", "page"},
        {"gemini://example.org/page/", ""},
        {"gemini://example.org/pages", ""},
        {"gemini://example.org:1966/anything", "otherport"},
        {"gemini://example.org:1967/foo/", ""},
        {"gemini://other.example/foo/", ""},
        {"gemini://example.org/same/x", "temporary-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // Dereferenced unchecked, so requests in the table must be valid Gemini addresses.
        auto chosen = Choose(uses, *ScopeOf(c.request));
        if (*c.want == '\0') {
            // The streamed name is evaluated only when the expectation fails, and then there is a
            // value to read.
            EXPECT_FALSE(chosen.has_value()) << chosen->name;
        } else {
            ASSERT_TRUE(chosen.has_value());
            EXPECT_EQ(chosen->name, c.want);
        }
    }
}

TEST(Names, AllowedNames) {
    // The last name has 64 characters, the longest length accepted here; the one of 65 below is
    // refused.
    for (const char* ok : {"a", "Alice_2.work-x", "0123456789012345678901234567890123456789012345678901234567890123"})
        EXPECT_TRUE(identity::ValidName(ok)) << ok;
    // Names become parts of file names and of lines in the uses file, where a slash or a space
    // would be misread. "temporary-1" is refused because MakeTemporary hands out names of that
    // form.
    for (const char* bad : {"", ".", "..", "a b", "a/b", "é", "temporary-1",
                            "01234567890123456789012345678901234567890123456789012345678901234"})
        EXPECT_FALSE(identity::ValidName(bad)) << bad;
}

// The members depend on their order: dir is built from tmp and store from dir. Destruction runs
// backwards, so the store is gone before its directory is removed.
class StoreTest : public ::testing::Test {
protected:
    testsupport::TempDir tmp{"qm-identity"};
    // Not created here: the store has to make it, which lets the first test check its mode.
    std::string dir = (tmp.path() / "identities").string();
    identity::Store store{dir};
};

TEST_F(StoreTest, MadeIdentitiesAreFilesOnlyTheirOwnerReads) {
    ASSERT_TRUE(store.Make("alice", 30));
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(modeOf(store.KeyPath("alice")), 0600u);
    // Reads the pair back from disk, so the checks below concern what was written and not an
    // object still in memory.
    auto cc = gemini::LoadClientCertificate(store.CertPath("alice"), store.KeyPath("alice"));
    ASSERT_NE(cc, nullptr);
    char cn[80] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cc->Cert.get()), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "alice");
    EXPECT_EQ(EVP_PKEY_get_id(cc->Key.get()), EVP_PKEY_EC);
    char group[32] = {};
    EVP_PKEY_get_group_name(cc->Key.get(), group, sizeof group, nullptr);
    EXPECT_STREQ(group, "prime256v1");

    EXPECT_EQ(store.Make("alice").errorText(), "An identity named \"alice\" exists");
    EXPECT_EQ(store.Make("temporary-3").errorText(), "Not a valid identity name: \"temporary-3\"");

    const auto page = *ScopeOf("gemini://h/a/b");
    ASSERT_TRUE(store.AddUse(identity::DirectoryOf(page), "alice"));
    ASSERT_TRUE(store.AddUse(page, "alice"));
    // One line per use, address then name, in the order added.
    EXPECT_EQ(testsupport::readFile(dir + "/uses"), "gemini://h:1965/a/ alice\ngemini://h:1965/a/b alice\n");
    EXPECT_EQ(modeOf(dir + "/uses"), 0600u);
    auto list = store.List();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].fingerprint.size(), 64u);
    EXPECT_EQ(list[0].fingerprint, identity::Fingerprint(cc->Cert.get()));
    EXPECT_EQ(list[0].uses.size(), 2u);

    // The result has two layers: the outer tells whether the call succeeded, the inner whether a
    // use was ended. Only the page's own use goes; the one for "/a/" remains for Forget to remove.
    auto stopped = store.StopUse(page);
    ASSERT_TRUE(stopped && *stopped);
    EXPECT_EQ((*stopped)->address, "gemini://h:1965/a/b");
    ASSERT_TRUE(store.Forget("alice"));
    EXPECT_EQ(testsupport::readFile(dir + "/uses"), "");
    EXPECT_FALSE(std::filesystem::exists(store.CertPath("alice")));
    EXPECT_FALSE(std::filesystem::exists(store.KeyPath("alice")));
    EXPECT_EQ(store.Forget("alice").errorText(), "No identity named \"alice\"");
}

TEST_F(StoreTest, TemporaryIdentitiesNeverReachTheDisk) {
    auto name = store.MakeTemporary();
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, "temporary-1");
    ASSERT_TRUE(store.AddUse(*ScopeOf("gemini://h/t/"), *name));
    EXPECT_FALSE(std::filesystem::exists(dir + "/uses"));
    EXPECT_FALSE(std::filesystem::exists(store.CertPath(*name)));
    // The use was never written out, so the choice has to come from what this store object holds
    // in memory.
    identity::Choice c = store.ForRequest("gemini://h/t/x", nullptr);
    EXPECT_EQ(c.name, "temporary-1");
    EXPECT_NE(c.cert, nullptr);
    EXPECT_EQ(*store.MakeTemporary(), "temporary-2");
}

// Writes NAME.crt and NAME.key of a certificate that expired yesterday.
void writeExpired(const identity::Store& store, const std::string& name) {
    auto made = identity::MakeCertificate(name, 30);
    ASSERT_TRUE(made);
    // Works on a copy that this function owns and frees; the key stays with the made pair.
    X509* x = X509_dup((*made)->Cert.get());
    X509_gmtime_adj(X509_getm_notBefore(x), -3 * 86400);
    X509_gmtime_adj(X509_getm_notAfter(x), -86400);
    // The signature covers the dates, so it must be made anew after they change.
    X509_sign(x, (*made)->Key.get(), EVP_sha256());
    FILE* c = std::fopen(store.CertPath(name).c_str(), "w");
    PEM_write_X509(c, x);
    std::fclose(c);
    FILE* k = std::fopen(store.KeyPath(name).c_str(), "w");
    PEM_write_PrivateKey(k, (*made)->Key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(k);
    // fopen leaves the mode to the umask. A key others can read is refused for that reason, and
    // this identity is meant to be refused for its date.
    chmod(store.KeyPath(name).c_str(), 0600);
    X509_free(x);
}

// Covers the outcomes of ForRequest: the identity in use, a refused one, and the configured
// certificate as fallback. A refused identity is not replaced by the fallback: "open" and "old"
// yield no certificate although one is offered.
TEST_F(StoreTest, WhatARequestSends) {
    auto configured = identity::MakeCertificate("configured", 30);
    ASSERT_TRUE(configured);
    ASSERT_TRUE(store.Make("good"));
    ASSERT_TRUE(store.Make("open"));
    ASSERT_TRUE(store.AddUse(*ScopeOf("gemini://h/good/"), "good"));
    ASSERT_TRUE(store.AddUse(*ScopeOf("gemini://h/open/"), "open"));
    // Must follow a Make, which creates the directory these files are opened in.
    writeExpired(store, "old");
    ASSERT_TRUE(store.AddUse(*ScopeOf("gemini://h/old/"), "old"));
    // Loosened only after the use is recorded, so it is the request that meets the open key.
    chmod(store.KeyPath("open").c_str(), 0644);

    struct Case {
        const char* request;
        const char* name;
        const char* warning;
    } cases[] = {
        {"gemini://h/good/x", "good", ""},
        {"gemini://h/open/x", "", "The key of identity open can be read by others: chmod 600 "},
        {"gemini://h/old/x", "", "Identity old expired on "},
        {"gemini://h/elsewhere", "tlscertificate", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        identity::Choice got = store.ForRequest(c.request, *configured);
        EXPECT_EQ(got.name, c.name);
        EXPECT_EQ(got.cert == nullptr, *c.name == '\0');
        // Compares just the beginning, since the rest of a warning, such as the expiry date,
        // changes from run to run.
        EXPECT_EQ(got.warning.substr(0, std::string(c.warning).size()), c.warning);
    }
    EXPECT_EQ(store.ForRequest("gemini://h/elsewhere", nullptr).cert, nullptr);
    // Never to another scheme.
    EXPECT_EQ(store.ForRequest("https://h/good/x", *configured).cert, nullptr);
    // "old" was the last of three uses added on this host. The port counts as part of the host, so
    // 1966 has none.
    EXPECT_EQ(store.LastOnHost(*ScopeOf("gemini://h/")), "old");
    EXPECT_EQ(store.LastOnHost(*ScopeOf("gemini://h:1966/")), std::nullopt);
}

TEST_F(StoreTest, ImportChecksTheKeyBelongsToTheCertificate) {
    testsupport::TempDir src{"qm-import"};
    // Opens a file in the source directory, lets the writer fill it and returns its path. Closing
    // it here flushes the PEM text before Import reads it.
    auto write = [&](const std::string& file, auto&& writer) {
        FILE* f = std::fopen((src.path() / file).c_str(), "w");
        writer(f);
        std::fclose(f);
        return (src.path() / file).string();
    };
    auto a = identity::MakeCertificate("a", 30);
    auto b = identity::MakeCertificate("b", 30);
    ASSERT_TRUE(a && b);
    const std::string cert = write("a.crt", [&](FILE* f) { PEM_write_X509(f, (*a)->Cert.get()); });
    const std::string key = write("a.key", [&](FILE* f) {
        PEM_write_PrivateKey(f, (*a)->Key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    const std::string other = write("b.key", [&](FILE* f) {
        PEM_write_PrivateKey(f, (*b)->Key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    // With no key string and no callback, OpenSSL takes the last argument as a null-terminated
    // passphrase.
    const std::string locked = write("enc.key", [&](FILE* f) {
        PEM_write_PrivateKey(f, (*a)->Key.get(), EVP_aes_256_cbc(), nullptr, 0, nullptr,
                             const_cast<char*>("secret"));
    });
    EXPECT_EQ(store.Import("x", cert, other).errorText(), "The key does not belong to the certificate");
    EXPECT_EQ(store.Import("x", cert, locked).errorText(), "The key must not be encrypted");
    // A refused import must leave nothing behind, so the name is still free for the good pair.
    EXPECT_FALSE(store.Exists("x"));
    ASSERT_TRUE(store.Import("x", cert, key));
    EXPECT_EQ(modeOf(store.KeyPath("x")), 0600u);
    EXPECT_EQ(store.List().at(0).fingerprint, identity::Fingerprint((*a)->Cert.get()));
}

// Both children add 40 addresses of their own, from "/0/0/" to "/1/39/". If one rewrote the uses
// file from a stale reading, lines of the other would vanish and the count would fall below 80.
TEST_F(StoreTest, TwoProcessesAddingUsesAtOnceLoseNone) {
    ASSERT_TRUE(store.Make("p"));
    constexpr int kEach = 40;
    std::vector<pid_t> children;
    for (int child = 0; child < 2; ++child) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A store of its own, as a separate program would have, not the copy inherited through
            // fork.
            identity::Store own(dir);
            int failures = 0;
            for (int i = 0; i < kEach; ++i) {
                auto at = ScopeOf("gemini://h/" + std::to_string(child) + "/" + std::to_string(i) + "/");
                if (!own.AddUse(*at, "p")) ++failures;
            }
            // Leaves without running destructors, which would delete the temporary directory under
            // the other processes. The exit status carries the outcome, since a failed expectation
            // in a child would not reach the parent's results.
            _exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Counted only after both children have ended. This store added no use itself, so the number
    // has to come from the shared file.
    EXPECT_EQ(store.UseCount("p"), 2u * kEach);
}

}  // namespace
