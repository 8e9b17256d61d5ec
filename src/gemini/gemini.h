// Gemini: TLS transport, response header, text/gemini rendering, and the
// trust-on-first-use store of server certificate pins.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace gemini {

// Pins per lower-cased host plus the client certificate offered to servers.
// The store guards itself, so a visit thread may check and add pins while
// the browser saves its configuration.
class TofuDigest {
public:
    TofuDigest() = default;
    TofuDigest(const TofuDigest&) = delete;
    TofuDigest& operator=(const TofuDigest&) = delete;

    void Add(std::string_view host, std::string_view hash);
    bool Exists(std::string_view host) const;
    util::Status Purge(std::string_view host);
    void LoadCertificate(const std::string& cert, const std::string& key);
    std::string IniDump() const;

    // A copy of the pins, for tests and for saving.
    std::map<std::string, std::string> Pins() const;
    bool HasClientCert() const;

private:
    mutable std::mutex mu_;
    std::map<std::string, std::string> certs_;
    bool hasClientCert_ = false;
};

struct Capsule {
    std::string MimeMaj;
    std::string MimeMin;
    int Status = 0;
    std::string Content;
    std::vector<std::string> Links;
};

Capsule MakeCapsule();

util::Result<std::string> Retrieve(std::string_view host, std::string_view port,
                                   std::string_view resource, TofuDigest& td);
util::Result<Capsule> Visit(std::string_view host, std::string_view port,
                            std::string_view resource, TofuDigest& td);
util::Result<std::string> Fetch(std::string_view host, std::string_view port,
                                std::string_view resource, TofuDigest& td);

}  // namespace gemini
