// A Gemini server for tests of client certificates: it asks every client
// for a certificate without requiring one, accepts whatever certificate it
// is sent (the browser's are self-signed, which no verification accepts),
// and logs per request the path and the SHA-256 fingerprint of the
// certificate sent, or "-".
//
// Usage: identity_server CERT KEY PORTFILE LOG [RULE...]
//   RULE "60:/prefix" answers "60 Certificate wanted" to a request for a
//   path beginning with /prefix that came without a certificate; "61:/prefix"
//   answers "61 Not authorised" to one that came with one. The first rule
//   that applies answers; every other request gets a text/gemini page naming
//   its path and the fingerprint. Loopback only; it ends by itself after two
//   minutes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Rule {
    int status;
    std::string prefix;
};

std::string fingerprint(X509* cert) {
    if (cert == nullptr) return "-";
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    X509_digest(cert, EVP_sha256(), md, &len);
    std::string out;
    char buf[3];
    for (unsigned int i = 0; i < len; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", md[i]);
        out += buf;
    }
    return out;
}

// The path of "gemini://host:port/path?query\r\n", without the query.
std::string pathOf(const std::string& line) {
    std::string s = line.substr(0, line.find('\r'));
    const std::size_t scheme = s.find("://");
    if (scheme == std::string::npos) return "/";
    const std::size_t slash = s.find('/', scheme + 3);
    if (slash == std::string::npos) return "/";
    return s.substr(slash, s.find('?', slash) - slash);
}

void serve(SSL_CTX* ctx, int fd, const std::vector<Rule>& rules, const std::string& logPath) {
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        std::string line;
        char c;
        while (line.size() < 1100 && SSL_read(ssl, &c, 1) == 1) {
            line += c;
            if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) break;
        }
        X509* peer = SSL_get1_peer_certificate(ssl);
        const std::string fp = fingerprint(peer);
        X509_free(peer);
        const std::string path = pathOf(line);
        {
            std::ofstream log(logPath, std::ios::app);
            log << path << '\t' << fp << '\n';
        }
        std::string answer = "20 text/gemini\r\n# Page " + path + "\ncertificate " + fp + "\n";
        for (const Rule& r : rules) {
            if (path.compare(0, r.prefix.size(), r.prefix) != 0) continue;
            if (r.status == 60 && fp == "-") {
                answer = "60 Certificate wanted\r\n";
                break;
            }
            if (r.status == 61 && fp != "-") {
                answer = "61 Not authorised\r\n";
                break;
            }
        }
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ERR_clear_error();
    close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: identity_server CERT KEY PORTFILE LOG [RULE...]\n");
        return 2;
    }
    std::vector<Rule> rules;
    for (int i = 5; i < argc; ++i) {
        const std::string r = argv[i];
        const std::size_t colon = r.find(':');
        if (colon == std::string::npos) return 2;
        rules.push_back(Rule{std::stoi(r.substr(0, colon)), r.substr(colon + 1)});
    }
    alarm(120);  // never outlives a test run
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, argv[1]) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, argv[2], SSL_FILETYPE_PEM) != 1)
        return 1;
    // Asked for, never required, and any certificate will do.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    // Every connection shows its own certificate: nothing is resumed.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(ctx, 0);

    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 16) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 1;
    {
        const std::string portFile = argv[3];
        std::ofstream(portFile + ".tmp") << ntohs(addr.sin_port);
        std::rename((portFile + ".tmp").c_str(), portFile.c_str());
    }
    for (;;) {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd >= 0) serve(ctx, fd, rules, argv[4]);
    }
}
