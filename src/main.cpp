// Entry: options, the version line, terminal set-up, the client, the signal
// thread, the size poller, the first visit and the key loop.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "cui/cui.h"
#include "feeds/browse.h"
#include "keyfile.h"
#include "settings.h"
#include "util/text.h"

namespace {

constexpr int kFailureStatus = 1;
// The status for a configuration that cannot be written.
constexpr int kUnsavedStatus = 4;
// How long the way out tries the last save of the configuration.
constexpr auto kLastSavePatience = std::chrono::seconds(5);

struct Options {
    bool title = false;
    bool version = false;
    std::vector<std::string> rest;
};

// The help, all of it on standard output.
void printHelp() {
    std::printf(
        "Quillmarsh - a browser for Gopher, Gemini and the text-oriented internet\n\n"
        "Usage:    quillmarsh [options] [address]\n\n"
        "Examples: quillmarsh\n"
        "          quillmarsh gopher://gopher.floodgap.com/\n"
        "          quillmarsh about:help\n\n"
        "Options:\n"
        "  -t             set the window title to 'Quillmarsh' while it runs (not every\n"
        "                 terminal supports this)\n"
        "  -v, --version  print the version and exit\n"
        "  -h, --help     print this help\n\n"
        "Without an address the setting homeurl is visited (about:home at first).\n"
        "Inside, ? shows the guide and q quits; man quillmarsh has the rest.\n");
    std::fflush(stdout);
}

// Boolean flags with one or two hyphens; parsing stops at the first
// argument that is not a flag, or after "--".
Options parseArgs(int argc, char** argv) {
    Options o;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a.size() < 2 || a[0] != '-') break;
        std::string name = a.substr(a[1] == '-' ? 2 : 1);
        std::string value;
        bool hasValue = false;
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }
        bool on = true;
        if (hasValue) {
            if (value == "true" || value == "1" || value == "t" || value == "T" || value == "TRUE" ||
                value == "True") {
                on = true;
            } else if (value == "false" || value == "0" || value == "f" || value == "F" ||
                       value == "FALSE" || value == "False") {
                on = false;
            } else {
                std::fprintf(stderr, "invalid boolean value \"%s\" for -%s: parse error\n",
                             value.c_str(), name.c_str());
                printHelp();
                std::exit(2);
            }
        }
        if (name == "t") {
            o.title = on;
        } else if (name == "v" || name == "version") {
            o.version = on;
        } else if (name == "h" || name == "help") {
            printHelp();
            std::exit(2);
        } else {
            std::fprintf(stderr, "flag provided but not defined: -%s\n", name.c_str());
            printHelp();
            std::exit(2);
        }
    }
    for (; i < argc; ++i) o.rest.emplace_back(argv[i]);
    return o;
}

// The signals the signal thread takes. They are blocked in every thread
// (a thread started later inherits the mask); programs the browser runs
// start with an empty mask and default handling (util/process.cpp).
sigset_t handledSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGQUIT, SIGTSTP, SIGCONT, SIGTERM, SIGHUP, SIGWINCH})
        sigaddset(&set, sig);
    return set;
}

// The status of an end by a signal, as a shell reports one.
constexpr int signalStatus(int sig) { return 128 + sig; }

void handleSignals(sigset_t set) {
    while (true) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        switch (sig) {
            case SIGINT:
            case SIGQUIT:
            case SIGTSTP:
                // The terminal's keys for these reach its whole foreground
                // group. While another program has the terminal they are
                // that program's: the browser goes on waiting for it.
                if (quillmarsh->terminalLent) break;
                if (sig == SIGTSTP)
                    cui::Suspend();
                else
                    cui::Exit(signalStatus(sig), "");
                break;
            case SIGCONT: {
                // The program that has the terminal set it up for itself;
                // the browser takes it back once that program ends.
                if (quillmarsh->terminalLent) break;
                cui::Resume();
                std::scoped_lock lock(quillmarsh->mu);
                quillmarsh->ForgetFrame();  // the screen was switched away and back
                quillmarsh->Draw();
                break;
            }
            case SIGWINCH:
                cui::Resized();
                break;
            case SIGTERM:
            case SIGHUP:  // the terminal has gone: restoring it may fail, and never waits
                cui::Exit(signalStatus(sig), "");
            default:
                break;
        }
    }
}

int run(const Options& opts) {
    cui::InitTerm();
    if (opts.title) cui::Write("\033[22;0t\033]0;Quillmarsh\a");
    if (std::optional<LoadFailure> failure = initClient()) cui::Exit(failure->status, failure->message);
    // Every way out from here on (the quit key and command, the end of
    // input, a signal, a failure) tries one more save of the configuration.
    // What it cannot save is said on standard error, and a quit that would
    // have been a success says so in its status; a signal's status stays.
    cui::SetExitHooks({
        [] { quillmarsh->mu.ReleaseIfHeldHere(); },
        [](int& code, std::string& late) {
            std::optional<Unsaved> unsaved =
                quillmarsh->SaveBeforeExit(std::chrono::steady_clock::now() + kLastSavePatience);
            if (!unsaved) return;
            late = unsaved->Text();
            if (code == 0) code = kUnsavedStatus;
        },
    });

    std::thread(handleSignals, handledSignals()).detach();
    std::thread([] { quillmarsh->GetSize(); }).detach();
    // The subscribed feeds that are due are checked in the background.
    StartFeedChecks(*quillmarsh);

    // The poller's first measurement comes before the first page.
    for (int i = 0; i < 200 && quillmarsh->Width == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // The user's keys are in force from the first key on; what is wrong
    // with their file is said once the first page is shown.
    KeyMap keys = DefaultKeyMap();
    const std::optional<std::string> keysNote = LoadKeyFile(keys);
    {
        std::scoped_lock lock(quillmarsh->mu);
        quillmarsh->UseKeyMap(std::move(keys));
    }
    // The first visit belongs to the key loop: keys typed while it loads are
    // kept for afterwards.
    quillmarsh->BecomeKeyLoop();
    std::string sessionNote;
    Step first;
    {
        std::scoped_lock lock(quillmarsh->mu);
        first = quillmarsh->StartSession(
            opts.rest.empty() ? std::nullopt : std::optional<std::string>(opts.rest[0]), sessionNote);
    }
    quillmarsh->drive(std::move(first));
    if (!sessionNote.empty()) {
        std::scoped_lock lock(quillmarsh->mu);
        quillmarsh->report(sessionNote, false);
    }
    if (keysNote) {
        std::scoped_lock lock(quillmarsh->mu);
        quillmarsh->report(*keysNote, true);
    }
    if (!configLoadError().empty()) {
        std::scoped_lock lock(quillmarsh->mu);
        quillmarsh->SetMessage("The configuration file could not be read (" + configLoadError() +
                                   "); the defaults are in use",
                               true);
        quillmarsh->DrawMessage();
    }
    while (true) quillmarsh->TakeControlInput();
}

}  // namespace

int main(int argc, char** argv) {
    // The signal thread takes these. A broken connection is an error
    // value, not a kill.
    const sigset_t set = handledSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);

    defaultOptions();  // built before the command line is read
    Options opts = parseArgs(argc, argv);
    if (opts.version) {
        std::printf("Quillmarsh %s - build %s\n", version.c_str(), build.c_str());
        return 0;
    }
    try {
        run(opts);
    } catch (const std::exception& e) {
        cui::Exit(kFailureStatus, std::string("Fatal error: ") + e.what());
    } catch (...) {
        cui::Exit(kFailureStatus, "Fatal error: unexpected failure");
    }
    cui::Exit(kFailureStatus, "");
}
