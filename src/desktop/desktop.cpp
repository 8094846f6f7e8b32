/*
 * Holds the parts of the desktop layer that need no window system: URL checks, one-shot answers
 * and the deep-link queue. Reply and SchemeResponder work alike: copies share a slot whose atomic
 * flag lets one answer through, and the slot's destructor sends a fallback if none came.
 */
#include "desktop/desktop.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

namespace fenlo::desktop {

std::string app_url(std::string_view relative) {
  std::string url(kAppOrigin);
  if (relative.empty() || relative.front() != '/') url += '/';
  url += relative;
  return url;
}

bool is_app_origin(std::string_view url) {
  // The authority must end right after the host: "app://localhost.evil/" and
  // "app://localhost@evil/" are other origins.
  if (!url.starts_with(kAppOrigin)) return false;
  std::string_view rest = url.substr(kAppOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

void Dialogs::open_files(OpenFileRequest, std::function<void(Result<std::vector<std::string>>)> done) {
  if (done) done(fail("this system has no file dialog"));
}

struct Reply::Slot {
  std::string command;
  Sender sender;
  std::atomic<bool> used{false};
  ~Slot() {
    // Runs on whichever thread drops the last copy; an exception leaving the sender here would end
    // the program.
    if (!used.exchange(true) && sender) sender(fail(fmt::format("Command {} was dropped without a reply", command)));
  }
};

Reply::Reply(std::string command, Sender sender)
    : slot_(std::make_shared<Slot>()) {
  slot_->command = std::move(command);
  slot_->sender = std::move(sender);
}

bool Reply::send(Result<json> outcome) const {
  // exchange returns the old flag, so of two racing threads just one sees false. The flag is set
  // before the sender runs, so a nested send is refused as well.
  if (!slot_ || slot_->used.exchange(true)) return false;
  if (slot_->sender) slot_->sender(std::move(outcome));
  return true;
}

bool Reply::answered() const { return !slot_ || slot_->used.load(); }

struct SchemeResponder::Slot {
  Sender sender;
  std::atomic<bool> used{false};
  ~Slot() {
    if (!used.exchange(true) && sender) {
      sender(SchemeResponse{.status = 500, .mime_type = "text/plain", .body = "no response", .headers = {}});
    }
  }
};

SchemeResponder::SchemeResponder(Sender sender) : slot_(std::make_shared<Slot>()) {
  slot_->sender = std::move(sender);
}

bool SchemeResponder::respond(SchemeResponse response) const {
  if (!slot_ || slot_->used.exchange(true)) return false;
  if (slot_->sender) slot_->sender(std::move(response));
  return true;
}

Result<void> check_page_open_url(std::string_view url) {
  static constexpr std::string_view kAllowed[] = {"http", "https", "mailto", "irc", "ircs", "xmpp"};
  const auto refused = [&] {
    return fail(fmt::format("Opening this link is not allowed: only http, https, mailto, irc, ircs and "
                            "xmpp links can be opened from the app ({})",
                            url.substr(0, 200)));
  };
  if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f || c == ' '; })) {
    return refused();
  }
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return refused();
  std::string scheme(parsed->scheme());
  std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (std::ranges::find(kAllowed, scheme) == std::end(kAllowed)) return refused();
  if ((scheme == "http" || scheme == "https") && (!parsed->has_authority() || parsed->host().empty())) {
    return refused();
  }
  return {};
}

void DeepLinkInbox::deliver(std::vector<std::string> urls) {
  std::vector<Handler> handlers;
  {
    std::lock_guard lock(mutex_);
    if (handlers_.empty()) {
      pending_.insert(pending_.end(), urls.begin(), urls.end());
      return;
    }
    handlers = handlers_;
  }
  // Calling a copy outside the lock lets a handler subscribe or deliver again without deadlocking
  // on the mutex.
  for (auto& h : handlers) h(urls);
}

void DeepLinkInbox::subscribe(Handler handler) {
  std::vector<std::string> pending;
  {
    std::lock_guard lock(mutex_);
    handlers_.push_back(handler);
    // Adding the handler and taking the backlog under one lock means a URL either waits in the
    // backlog or goes to the handlers, with no gap between. Later subscribers find the backlog
    // empty.
    pending.swap(pending_);
  }
  if (!pending.empty()) handler(pending);
}

}  // namespace fenlo::desktop
