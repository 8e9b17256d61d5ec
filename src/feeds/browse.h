// The subscriptions in the browser: the commands, the pages about:feeds and
// about:subscriptions, the checks in the background, and marking an entry
// read when it is shown. Built into the client; the readers and the store
// know nothing of it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "feeds/store.h"
#include "gemini/gemini.h"
#include "outcome.h"
#include "tab.h"
#include "url.h"

struct client;

inline constexpr std::string_view kFeedsAddress = "about:feeds";
inline constexpr std::string_view kAllFeedsAddress = "about:feeds/all";
inline constexpr std::string_view kSubscriptionsAddress = "about:subscriptions";

// The about: pages.
Outcome handleFeeds(const Url& u, const LoadContext& ctx);
Outcome handleAllFeeds(const Url& u, const LoadContext& ctx);
Outcome handleSubscriptions(const Url& u, const LoadContext& ctx);

// The commands, under the client lock. `subscribe` without an address
// takes the page on screen; `read`/`unread` with a number take link N of
// the feeds page on screen; `unsubscribe` takes link N of the
// subscriptions page on screen or an address.
Step SubscribeCommand(client& c, std::optional<std::string> address);
Step FeedsCommand(client& c, std::string_view argument);
Step NextCommand(client& c);
Step ReadAllCommand(client& c, std::string_view argument);
Step MarkCommand(client& c, int n, bool read);
Step SubscriptionsCommand(client& c);
Step UnsubscribeCommand(client& c, std::optional<int> n, const std::string& address);

// The client certificate a Gemini request for an address goes with, or null.
using IdentityFor = std::function<std::shared_ptr<const gemini::ClientCertificate>(const Url&)>;
// One check of the feed at `address`, with the pins in `certs` and the
// identities `identityFor` chooses: fetched (Gemini redirects followed, up
// to 4 MiB, under the silence rule) and read.
feeds::CheckResult CheckFeed(const std::string& address, gemini::TofuDigest& certs,
                             const IdentityFor& identityFor = nullptr);
// The gemtext of about:feeds (`all`: with the read entries of the last 30
// days) for the state `s` on the day `today`.
std::string FeedsPageText(const feeds::State& s, bool all, int today);

// A page was shown at `address`: an entry there is read now.
void FeedEntryShown(const std::string& address);
// Starts the checks in the background (once), and wakes them when the
// setting feedinterval changed.
void StartFeedChecks(client& c);
void FeedIntervalChanged();
