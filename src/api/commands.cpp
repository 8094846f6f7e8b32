/*
 * Connects the API code to the desktop layer in three places: bridge commands, the sign-in scheme
 * handler and the deep-link subscription. Each command unpacks its arguments, calls the matching
 * function and turns the outcome into JSON or an error, with null standing for success without a
 * value. The window adapter looks a window up by label on every call, so it holds no window
 * between calls and notices one that has closed. Adapters are built per request from the running
 * application and the shared foreground control.
 */
#include "api/commands.hpp"

namespace fenlo::api {

using desktop::json;

// Turns the layer's null for an unknown label into an error naming the label, so the operations
// that return a Result can pass it straight on.
Result<desktop::WindowPtr> DesktopAuthWindowOps::window(std::string_view label) {
  if (auto w = app_->get_window(label)) return w;
  return fail(std::string("window not found: ") + std::string(label));
}

Result<void> DesktopAuthWindowOps::emit_to_all(std::string_view event, const nlohmann::json& payload) {
  return app_->emit(event, json(payload));
}

bool DesktopAuthWindowOps::has_window(std::string_view label) {
  return app_->get_window(label) != nullptr;
}

Result<void> DesktopAuthWindowOps::show(std::string_view label) {
  auto w = window(label);
  if (!w) return fail(w.error());
  return (*w)->show();
}

Result<void> DesktopAuthWindowOps::set_focus(std::string_view label) {
  auto w = window(label);
  if (!w) return fail(w.error());
  return (*w)->set_focus();
}

Result<void> DesktopAuthWindowOps::eval(std::string_view label, std::string_view script) {
  auto w = window(label);
  if (!w) return fail(w.error());
  return (*w)->eval(script);
}

Result<void> DesktopAuthWindowOps::close(std::string_view label) {
  auto w = window(label);
  if (!w) return fail(w.error());
  return (*w)->destroy();
}

// Has no result to report through, so a missing window is silently skipped here, unlike in the
// operations that go through window().
void DesktopAuthWindowOps::force_foreground(std::string_view label) {
  if (auto w = app_->get_window(label)) app::force_foreground_window(*w, foreground_);
}

Result<void> DesktopAuthWindowOps::open_in_browser(std::string_view url) {
  return app_->opener().open(url);
}

// Sign-in and the proxy wait on libcurl or the opener: they answer from the blocking pool.
void bind_api_commands(bridge::Dispatcher& d, ApiServices s) {
  // Each handler keeps its own copy of s, but that struct holds references, so copying it does not
  // extend the life of the services behind it. In the three setters an absent argument is passed
  // on as no value, which restores the default or, for the token, signs out.
  d.bind("set_fenlo_api_base", [s](const bridge::Call& call) -> Result<json> {
    set_fenlo_api_base(s.connection, call.optional_string("baseUrl"));
    return json(nullptr);
  });
  d.bind("set_fenlo_api_version", [s](const bridge::Call& call) -> Result<json> {
    set_fenlo_api_version(s.connection, call.optional_string("version"));
    return json(nullptr);
  });
  d.bind("set_fenlo_session_token", [s](const bridge::Call& call) -> Result<json> {
    set_fenlo_session_token(s.connection, s.history, call.optional_string("token"));
    return json(nullptr);
  });
  d.bind_blocking("exchange_auth_code", [s](const bridge::Call& call) -> Result<json> {
    auto base = call.optional_string("baseUrl");
    // The view points into base, so base has to stay a named local until the exchange returns;
    // viewing a temporary would leave it dangling.
    std::optional<std::string_view> base_view;
    if (base) base_view = *base;
    auto token = exchange_auth_code(s.proxy, call.string("code"), call.string("codeVerifier"), base_view);
    if (!token) return fail(token.error());
    return json(*token);
  });
  d.bind_blocking("open_auth_window", [s](const bridge::Call& call) -> Result<json> {
    DesktopAuthWindowOps ops(call.app_ptr(), s.foreground);
    auto opened = open_auth_window(s.connection, ops, call.string("url"));
    if (!opened) return fail(opened.error());
    return json(nullptr);
  });
  d.bind_blocking("proxy_api_request", [s](const bridge::Call& call) -> Result<json> {
    ProxyRequest request;
    request.method = call.string("method");
    request.path = call.string("path");
    // An explicit JSON null counts as no body, the same as leaving the key out.
    if (const json* body = call.get("body"); body && !body->is_null()) request.body = nlohmann::json(*body);
    if (const json* headers = call.get("headers")) {
      for (const auto& [name, value] : headers->items()) request.headers.emplace_back(name, value.get<std::string>());
    }
    request.base_url = call.optional_string("baseUrl");
    if (const json* fresh = call.get("freshConnection")) request.fresh_connection = fresh->get<bool>();
    auto response = s.proxy.proxy_api_request(request);
    if (!response) return fail(response.error());
    return json(to_json(*response));
  });
}

desktop::SchemeHandler sign_in_scheme_handler(std::function<desktop::AppPtr()> app,
                                              app::ForegroundControl& foreground,
                                              std::shared_ptr<Clock> clock) {
  // The application is asked for on each request, not once at set-up, because the handler can be
  // registered before the application runs. The foreground control is held by reference and must
  // outlive the handler.
  return [app = std::move(app), &foreground, clock](const desktop::SchemeRequest& request,
                                                    desktop::SchemeResponder responder) {
    // Takes the MIME type from the first header, so a landing page must list content-type first,
    // as auth_landing_page does. It refers to the local responder and is therefore valid only
    // during this call; handle_app_scheme_request respects that by answering before it returns and
    // keeping it from its thread.
    auto respond = [&responder](LandingPage page) {
      desktop::SchemeResponse response;
      response.status = page.status;
      // The layer writes the MIME type as the one content-type header.
      response.mime_type = page.headers.empty() ? "text/html" : page.headers.front().second;
      response.body = std::move(page.body);
      responder.respond(std::move(response));
    };
    desktop::AppPtr running = app();
    // With no application there is nothing to deliver the redirect to, so the request still gets
    // its page but the URL goes no further.
    if (!running) {
      respond(auth_landing_page());
      return;
    }
    handle_app_scheme_request(std::make_shared<DesktopAuthWindowOps>(running, foreground), clock,
                              request.uri, respond);
  };
}

// The callback is handed to the application itself, so a shared pointer captured in it could keep
// the application alive through its own subscription. The weak pointer avoids that, and links
// arriving after the application is gone are dropped.
void subscribe_auth_deep_links(const desktop::AppPtr& app, app::ForegroundControl& foreground) {
  std::weak_ptr<desktop::App> weak = app;
  app->on_deep_links([weak, &foreground](const std::vector<std::string>& urls) {
    auto running = weak.lock();
    if (!running) return;
    DesktopAuthWindowOps ops(running, foreground);
    handle_deep_links(ops, nlohmann::json(urls));
  });
}

}  // namespace fenlo::api
