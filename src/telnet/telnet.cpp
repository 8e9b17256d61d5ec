#include "telnet/telnet.h"

#include <exception>

#include "util/process.h"
#include "util/text.h"

namespace telnet {

namespace {

constexpr std::string_view kErrorPrefix = "Telnet error response: ";

util::Error sessionError(std::string_view text) {
    return util::Err(std::string(kErrorPrefix) + std::string(text));
}

}  // namespace

util::Result<std::vector<std::string>> SessionArgv(std::string_view program,
                                                   std::string_view host,
                                                   std::string_view port) {
    // A telnet address can come from any page, so its host is outside text.
    // The program reads arguments that begin with "-" as its own options
    // (telnet -l user, for one); such a host is refused rather than passed.
    // The port is checked the same way although addresses only give digits.
    if (host.empty()) return sessionError("the address names no host");
    if (host.front() == '-')
        return sessionError("refusing host " + util::Quote(host) + " that looks like an option");
    if (port.empty()) port = "23";
    if (port.front() == '-')
        return sessionError("refusing port " + util::Quote(port) + " that looks like an option");

    // The setting is one program name or path, never split into words: no
    // value of it can become more than the program to run.
    std::string_view name = util::TrimSpace(program);
    if (name.empty()) name = "telnet";
    return std::vector<std::string>{std::string(name), std::string(host), std::string(port)};
}

util::Result<std::string> StartSession(std::string_view program, std::string_view host,
                                       std::string_view port) {
    try {
        util::Result<std::vector<std::string>> argv = SessionArgv(program, host, port);
        if (!argv) return argv.error();

        util::Result<util::ExitInfo> exit = util::RunInherit(*argv);
        if (!exit) return sessionError(exit.errorText());
        if (!exit->success()) return sessionError(exit->describe());
        return std::string("Telnet session terminated");
    } catch (const std::exception& e) {
        return sessionError(e.what());
    }
}

}  // namespace telnet
