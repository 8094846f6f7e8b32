// The page side of the command bridge and the checks every message passes before it reaches the
// invoke handler. Shared by the backends so the rules are the same everywhere.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/desktop.hpp"

namespace fenlo::desktop {

// A fresh random key per launch; only the app's own pages are given it.
std::string make_launch_key();

// The script injected at document start into the app's own pages: defines `window.__FENLO__`
// ({invoke, listen, windowLabel}) on top of the backend's message channel `post(text)`, which
// must return a promise of the reply text.
std::string bridge_bootstrap_script(std::string_view key, std::string_view window_label,
                                    std::string_view post_expression);

// The script that hands an event to the page's listeners.
std::string event_delivery_script(std::string_view event, const json& payload);

// Text form of a reply as the bootstrap script reads it.
std::string reply_text(const Result<json>& outcome);

// The largest message a page may send, checked before the text is parsed: messages are parsed on
// the main thread, so an unbounded one would hold every window. The largest legitimate argument
// is the JSON body of `proxy_api_request` when the interface sends a note with a whole meeting's
// transcript to the service (an 8-hour meeting is about 0.5 MB of text, a few times that once
// non-Latin text is escaped); the limit leaves ample room above it.
inline constexpr std::size_t kMaxPageMessageBytes = 8 * 1024 * 1024;
inline constexpr std::string_view kPageMessageTooLarge = "The command message is too large ({} bytes; at most {})";

// Checks one message from a page (its current URL and text) and turns it into a request. A page
// outside the app's origin or without the launch key gets an error and reaches no command; a
// message over kMaxPageMessageBytes is refused unparsed.
Result<InvokeRequest> admit_page_message(std::string_view page_url, std::string_view text,
                                         std::string_view launch_key, std::string_view window_label);

inline constexpr std::string_view kBridgeRefused = "The command bridge is not available to this page";

// A policy-violation report the bootstrap script sends from an app page with the launch key:
// the violation's fields, or nothing when `text` is no such report (or comes from elsewhere, or
// is over kMaxPageMessageBytes).
std::optional<json> admit_policy_report(std::string_view page_url, std::string_view text,
                                        std::string_view launch_key);

// Hands a request to the handler and answers "Command {} not found" when it declines. With
// `access`, a request it refuses is answered with its refusal and reaches no handler; the caller
// has already admitted the page, so it counts as local.
void deliver_invoke(const InvokeHandler& handler, InvokeRequest request);
void deliver_invoke(const InvokeHandler& handler, const CommandAccess* access, InvokeRequest request);

}  // namespace fenlo::desktop
