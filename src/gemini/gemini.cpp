#include "gemini/gemini.h"

#include "util/text.h"

namespace gemini {

void TofuDigest::Add(std::string_view host, std::string_view hash) {
    std::scoped_lock lock(mu_);
    certs_[util::ToLower(host)] = std::string(hash);
}

bool TofuDigest::Exists(std::string_view host) const {
    std::scoped_lock lock(mu_);
    return certs_.count(util::ToLower(host)) > 0;
}

util::Status TofuDigest::Purge(std::string_view host) {
    std::scoped_lock lock(mu_);
    std::string h = util::ToLower(host);
    if (h == "*") {
        certs_.clear();
        return {};
    }
    if (certs_.erase(h) == 0) return util::Err("Invalid host " + util::Quote(h));
    return {};
}

void TofuDigest::LoadCertificate(const std::string&, const std::string&) {
    std::scoped_lock lock(mu_);
    hasClientCert_ = false;
}

std::string TofuDigest::IniDump() const {
    std::scoped_lock lock(mu_);
    if (certs_.empty()) return "";
    std::string out = "[CERTS]\n";
    for (const auto& [host, hash] : certs_) out += host + "=" + hash + "\n";
    return out;
}

std::map<std::string, std::string> TofuDigest::Pins() const {
    std::scoped_lock lock(mu_);
    return certs_;
}

bool TofuDigest::HasClientCert() const {
    std::scoped_lock lock(mu_);
    return hasClientCert_;
}

Capsule MakeCapsule() { return Capsule{}; }

util::Result<std::string> Retrieve(std::string_view, std::string_view, std::string_view,
                                   TofuDigest&) {
    return util::Err("Gemini is not available in this build yet");
}

util::Result<Capsule> Visit(std::string_view host, std::string_view port,
                            std::string_view resource, TofuDigest& td) {
    auto r = Retrieve(host, port, resource, td);
    if (!r) return r.error();
    return Capsule{};
}

util::Result<std::string> Fetch(std::string_view host, std::string_view port,
                                std::string_view resource, TofuDigest& td) {
    return Retrieve(host, port, resource, td);
}

}  // namespace gemini
