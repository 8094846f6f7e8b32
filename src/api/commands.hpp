// The service connection, sign-in and proxy commands on the command bridge, and the sign-in hooks
// (callback scheme, deep links) on the desktop layer.
#pragma once

#include <memory>

#include "api/proxy.hpp"
#include "api/auth_server.hpp"
#include "base/clock.hpp"
#include "bridge/dispatcher.hpp"
#include "desktop/desktop.hpp"
#include "api/connection.hpp"
#include "app/foreground.hpp"

namespace fenlo::api {

// Sign-in's window operations on a running application of the desktop layer.
class DesktopAuthWindowOps final : public AuthWindowOps {
 public:
  DesktopAuthWindowOps(desktop::AppPtr app, app::ForegroundControl& foreground)
      : app_(std::move(app)), foreground_(foreground) {}
  Result<void> emit_to_all(std::string_view event, const nlohmann::json& payload) override;
  bool has_window(std::string_view label) override;
  Result<void> show(std::string_view label) override;
  Result<void> set_focus(std::string_view label) override;
  Result<void> eval(std::string_view label, std::string_view script) override;
  // The layer has no close request; destroying is the nearest it offers for the login window.
  Result<void> close(std::string_view label) override;
  void force_foreground(std::string_view label) override;
  Result<void> open_in_browser(std::string_view url) override;

 private:
  Result<desktop::WindowPtr> window(std::string_view label);
  desktop::AppPtr app_;
  app::ForegroundControl& foreground_;
};

// The app context's pieces these commands use; all outlive the dispatcher.
struct ApiServices {
  ApiConnection& connection;
  ApiProxy& proxy;
  HistoryAccountSwitch& history;
  app::ForegroundControl& foreground;
};

// set_fenlo_api_base, set_fenlo_api_version, set_fenlo_session_token, exchange_auth_code,
// open_auth_window, proxy_api_request.
void bind_api_commands(bridge::Dispatcher& dispatcher, ApiServices services);

// The handler of the sign-in scheme; `app` answers the running application (null before it runs).
desktop::SchemeHandler sign_in_scheme_handler(std::function<desktop::AppPtr()> app,
                                              app::ForegroundControl& foreground,
                                              std::shared_ptr<Clock> clock);

// Subscribes sign-in to the deep links the application receives.
void subscribe_auth_deep_links(const desktop::AppPtr& app, app::ForegroundControl& foreground);

// Until the dictation history exists, signing in switches no history.
class NoHistoryAccount final : public HistoryAccountSwitch {
 public:
  void switch_history_account(const std::optional<std::string>&) override {}
};

}  // namespace fenlo::api
