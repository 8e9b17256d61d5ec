// Gemini: rendering a large text/gemini document beside a memcpy of the same
// bytes, and whole visits (TCP connect, TLS handshake, pin check, request,
// response, rendering) of a 1 MB page served from loopback.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "client.h"
#include "gemini/gemini.h"
#include "handlers.h"
#include "page.h"
#include "peak.h"

namespace {

// About `size` bytes of text/gemini with `links` link lines spread evenly
// among paragraphs, headings and list items.
std::string makeDocument(std::size_t size, std::size_t links) {
    // The text depends only on the two arguments, so each run measures the same bytes. Both the
    // reserve and the loop allow for the last line passing `size`; no line comes near 256 bytes,
    // so the string does not reallocate.
    std::string doc;
    doc.reserve(size + 256);
    const std::string prose =
        "Plain prose of a capsule, long enough to be wrapped later on a terminal of eighty columns.";
    // The distance in bytes between link marks: 10,485,760 / 100,000 gives 104. The inner test
    // only keeps a count of zero from dividing by zero; no link is written then, as `n < links`
    // fails at once.
    std::size_t perLink = size / (links == 0 ? 1 : links);
    std::size_t n = 0;
    std::size_t nextLink = 0;
    while (doc.size() < size) {
        // The first marks are 0, 104 and 208. Link 1 takes 40 bytes, a 91-byte prose line brings
        // the text to 131, which is past 104, and link 2 follows. A mark moves by a fixed step and
        // not from where the link landed, so overshoot does not add up and the requested number
        // still fits.
        if (n < links && doc.size() >= nextLink) {
            ++n;
            switch (n % 3) {
                case 0: doc += "=> /docs/page-" + std::to_string(n) + ".gmi Page number " + std::to_string(n) + "\n"; break;
                case 1: doc += "=> gemini://other.example/x/" + std::to_string(n) + "\tElsewhere\n"; break;
                default: doc += "=> relative/" + std::to_string(n) + "\n"; break;
            }
            nextLink += perLink;
            continue;
        }
        // The length so far picks the kind of line. A prose line is 91 bytes, 13 times 7, and
        // leaves the remainder as it was, so prose follows prose until a link shifts it; the same
        // holds for the 14-byte list item.
        switch (doc.size() % 7) {
            case 0: doc += "## A heading\n"; break;
            case 1: doc += "* a list item\n"; break;
            case 2: doc += "```\n"; break;
            default: doc += prose + "\n"; break;
        }
    }
    return doc;
}

void BM_ParseGemini(benchmark::State& state) {
    // Static, because the library may call the function several times while it settles on an
    // iteration count, and the document should be built once.
    static const std::string doc = makeDocument(10 << 20, 100000);
    for (auto _ : state) {
        auto d = gemini::parseGemini(doc, "gemini://h.example:1965/dir/page.gmi");
        benchmark::DoNotOptimize(d.text.data());
        // The expected count is the one requested from makeDocument, so a parse that loses links
        // does not pass for a fast one.
        if (d.linkCount() != 100000) state.SkipWithError("wrong number of links");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_ParseGemini)->Unit(benchmark::kMillisecond);

void BM_GeminiMemcpy(benchmark::State& state) {
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    std::string from(size, 'x');
    // Filling the target here touches its pages before the timing starts, so the loop measures
    // copying and not first-touch page faults.
    std::string to(size, '\0');
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), size);
        benchmark::DoNotOptimize(to.data());
        // Makes the compiler treat the copied bytes as read; otherwise it could drop the memcpy.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
// The two sizes match the 10 MiB document of the parse case and the 1 MiB pages of the visit and
// layout cases.
BENCHMARK(BM_GeminiMemcpy)->Arg(10 << 20)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

// A TLS server on a loopback port, in this process, answering every request
// with one fixed response and closing properly.
class LoopbackServer {
public:
    explicit LoopbackServer(std::string response) : response_(std::move(response)) {
        key_ = EVP_EC_gen("P-256");
        cert_ = X509_new();
        // The version field counts from zero: 2 means X.509 v3, which the extension added below
        // requires.
        X509_set_version(cert_, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
        // Starts an hour back, so the certificate is already valid at the first handshake.
        X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert_), 3600L * 24 * 365);
        X509_set_pubkey(cert_, key_);
        X509_NAME* name = X509_get_subject_name(cert_);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        // Subject and issuer are the same name, and the key below signs its own certificate: it is
        // self-signed.
        X509_set_issuer_name(cert_, name);
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, cert_, cert_, nullptr, nullptr, 0);
        if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1")) {
            X509_add_ext(cert_, ext, -1);
            X509_EXTENSION_free(ext);
        }
        // The signature covers the names, dates, key and extension, so it has to come after all of
        // them are set.
        X509_sign(cert_, key_, EVP_sha256());
        ctx_ = SSL_CTX_new(TLS_server_method());
        // The context takes its own references to the certificate and key, which is why the
        // destructor still frees both.
        SSL_CTX_use_certificate(ctx_, cert_);
        SSL_CTX_use_PrivateKey(ctx_, key_);

        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays zero, so the kernel picks a free one; getsockname then reads it back for
        // port().
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listener_, 16) == 0 &&
            getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = std::to_string(ntohs(a.sin_port));
        // Started last, since serve() uses the context and the listener from its first connection
        // on.
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackServer() {
        // Set before the shutdown, so that the woken accept finds it true and serve() returns. The
        // join must precede the close and the frees, because the thread uses those objects until
        // it ends.
        stop_ = true;
        shutdown(listener_, SHUT_RDWR);  // wakes accept
        thread_.join();
        close(listener_);
        SSL_CTX_free(ctx_);
        X509_free(cert_);
        EVP_PKEY_free(key_);
    }
    const std::string& port() const { return port_; }

private:
    // Handles one connection at a time, from handshake to close, before accepting the next.
    void serve() {
        while (!stop_) {
            int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0) {
                if (stop_) return;
                continue;
            }
            SSL* ssl = SSL_new(ctx_);
            BIO* bio = gemini::newSocketBio(fd);  // no SIGPIPE when a client goes
            // With one BIO for both directions, SSL_set_bio takes over a single reference, and
            // SSL_free releases it.
            SSL_set_bio(ssl, bio, bio);
            if (SSL_accept(ssl) == 1) {
                std::string request;
                char buf[1100];
                // Searches everything received so far, so a line end split between two reads is
                // still found.
                while (request.find("\r\n") == std::string::npos && request.size() < 1100) {
                    int n = SSL_read(ssl, buf, sizeof buf);
                    if (n <= 0) break;
                    request.append(buf, static_cast<std::size_t>(n));
                }
                std::size_t written = 0;
                SSL_write_ex(ssl, response_.data(), response_.size(), &written);
                if (SSL_shutdown(ssl) == 0) SSL_shutdown(ssl);  // wait for the client's close_notify
            }
            SSL_free(ssl);
            close(fd);
            // OpenSSL keeps its error queue per thread; an entry left by a failed connection could
            // distort how the next one's results are read.
            ERR_clear_error();
        }
    }

    std::string response_;
    EVP_PKEY* key_ = nullptr;
    X509* cert_ = nullptr;
    SSL_CTX* ctx_ = nullptr;
    int listener_ = -1;
    std::string port_;
    // Atomic because the destructor writes it while the server thread reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_GeminiVisitLoopback(benchmark::State& state) {
    static const std::string page = makeDocument(1 << 20, 10000);
    LoopbackServer server("20 text/gemini\r\n" + page);
    // Made afresh with the server, whose key is also new on each call, and then passed to every
    // visit of the loop.
    gemini::TofuDigest td;
    for (auto _ : state) {
        auto r = gemini::Visit("127.0.0.1", server.port(), "page.gmi", td);
        if (!r) {
            state.SkipWithError(r.errorText().c_str());
            break;
        }
        benchmark::DoNotOptimize(r->Content.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(page.size()));
}
// Wall-clock time, because the server works in another thread and the client spends part of a
// visit waiting on the socket; the CPU time of the calling thread would miss both.
BENCHMARK(BM_GeminiVisitLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peak memory of a 1 MB text/gemini page (10,000 links) from the
// request to the first frame, as the browser takes it: fetched over TLS
// from a loopback server, made a page, laid out for a 120-column terminal,
// added to the history and drawn. `peak_x` is the peak's rise over the
// page's bytes (budget 2.5).
void BM_GeminiPagePeak(benchmark::State& state) {
    const std::string page = makeDocument(1 << 20, 10000);
    // The server runs in this process, the measured visit in a child.
    LoopbackServer server("20 text/gemini\r\n" + page);
    double peak = -1;
    for (auto _ : state) {
        peak = bench::highWaterMiB([&](const std::function<void()>& begin) {
            gemini::TofuDigest td;
            auto c = MakeClient("  ((( Quillmarsh )))  ");
            quillmarsh = c.get();
            c->Height = 40;
            c->Width = 120;
            // The first visit sets TLS up for the run; the second is measured.
            if (!gemini::Visit("127.0.0.1", server.port(), "page.gmi", td)) _exit(1);
            begin();  // the client and TLS are not the page's
            auto cap = gemini::Visit("127.0.0.1", server.port(), "page.gmi", td);
            if (!cap) _exit(1);
            Url u = *MakeUrl("gemini://127.0.0.1:" + server.port() + "/page.gmi");
            Outcome o = geminiOutcome(u, std::move(*cap), LoadContext{});
            auto& shown = std::get<outcome::Show>(o.what);
            Page p = MakePage(std::move(shown.location), std::move(shown.document), shown.kind);
            p.WrapContent(c->layoutWidth(), false);
            c->history().Add(std::move(p));
            c->SetPercentRead();
            std::string screen = c->Compose();
            benchmark::DoNotOptimize(screen.data());
        });
    }
    state.counters["peak_MiB"] = peak;
    state.counters["peak_x"] = peak * static_cast<double>(1 << 20) / static_cast<double>(page.size());
}
BENCHMARK(BM_GeminiPagePeak)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// A text/gemini response of `links` relative links (and prose up to about
// `bytes`) for a page under a path of `pathLength` characters: once, every
// link was a copy of that path.
struct LinkHeavyPage {
    std::string resource;
    std::string response;
};

LinkHeavyPage linkHeavyPage(std::size_t pathLength, std::size_t links, std::size_t bytes) {
    LinkHeavyPage p;
    p.resource = std::string(pathLength, 'p') + "/index.gmi";
    p.response = "20 text/gemini\r\n";
    p.response.reserve(bytes + 64);
    // Links are written in full whatever `bytes` says, and prose only fills what is left. 3,000
    // links take 31,890 bytes, so with `bytes` at 15,360 no prose follows.
    for (std::size_t i = 0; i < links; ++i) p.response += "=> n" + std::to_string(i) + " L\n";
    while (p.response.size() < bytes) p.response += "Some prose between the links.\n";
    return p;
}

void linkHeavyCase(benchmark::State& state, const LinkHeavyPage& p) {
    // The whole way from response to wrapped page, with everything local, so freeing it is timed
    // as well. The same lambda serves the timed loop and the memory measurement.
    auto makePage = [&] {
        auto cap = gemini::visitResponse(p.response, "h.example", "1965", p.resource);
        Url u = *MakeUrl("gemini://h.example/" + p.resource);
        Outcome o = geminiOutcome(u, std::move(*cap), LoadContext{});
        auto& shown = std::get<outcome::Show>(o.what);
        Page page = MakePage(std::move(shown.location), std::move(shown.document), shown.kind);
        page.WrapContent(99, false);
        benchmark::DoNotOptimize(page.LinkAddress(page.LinkCount()));
    };
    for (auto _ : state) makePage();
    // Runs once more in a forked child after the loop, so it adds nothing to the timings.
    state.counters["peak_MiB"] = bench::peakMiB(makePage);
    state.counters["page_MiB"] = static_cast<double>(p.response.size()) / (1 << 20);
}

// A 15 KB page with 3,000 links under a 100,000-character path.
void BM_GeminiLinks_LongPath(benchmark::State& state) {
    // Copied into each link, the path alone would take 3,000 x 100,000 bytes, or 300 MB, which
    // would stand out in peak_MiB.
    static const LinkHeavyPage p = linkHeavyPage(100000, 3000, 15 << 10);
    linkHeavyCase(state, p);
}
BENCHMARK(BM_GeminiLinks_LongPath)->Unit(benchmark::kMillisecond);

// A 1 MB page with 200,000 links under a 4,000-character path.
void BM_GeminiLinks_ManyLinks(benchmark::State& state) {
    // Here the copies would come to 200,000 x 4,000 bytes, or 800 MB.
    static const LinkHeavyPage p = linkHeavyPage(4000, 200000, 1 << 20);
    linkHeavyCase(state, p);
}
BENCHMARK(BM_GeminiLinks_ManyLinks)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// Laying a 1 MB text/gemini page out for an 80-column terminal, in the
// plain layout and in the styled one (display text and rows, then the rows
// alone as for a new width).
Page layoutPage(bool styled) {
    static const std::string doc = makeDocument(1 << 20, 10000);
    Page page = MakePage(*MakeUrl("gemini://h.example/dir/page.gmi"),
                         gemini::parseGemini(doc, "gemini://h.example:1965/dir/page.gmi"));
    page.Styled = styled;
    return page;
}

void layoutCase(benchmark::State& state, bool styled) {
    // Built outside the loop, so parsing is not timed; each iteration wraps the same page again.
    Page page = layoutPage(styled);
    for (auto _ : state) {
        page.WrapContent(79, false);
        benchmark::DoNotOptimize(page.rowCount());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(page.RawContent.size()));
}

void reflowCase(benchmark::State& state, bool styled) {
    Page page = layoutPage(styled);
    // The first full layout is done untimed, leaving only the change of width to the loop.
    page.WrapContent(79, false);
    int width = 79;
    for (auto _ : state) {
        // Alternates 78, 79, 78, so no call gets the width the page already has.
        width = width == 79 ? 78 : 79;
        page.Reflow(width);
        benchmark::DoNotOptimize(page.rowCount());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(page.RawContent.size()));
}

void BM_GeminiLayout_Plain(benchmark::State& state) { layoutCase(state, false); }
void BM_GeminiLayout_Styled(benchmark::State& state) { layoutCase(state, true); }
void BM_GeminiReflow_Plain(benchmark::State& state) { reflowCase(state, false); }
void BM_GeminiReflow_Styled(benchmark::State& state) { reflowCase(state, true); }
BENCHMARK(BM_GeminiLayout_Plain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GeminiLayout_Styled)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GeminiReflow_Plain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GeminiReflow_Styled)->Unit(benchmark::kMicrosecond);

}  // namespace
