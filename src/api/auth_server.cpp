/*
 * Carries sign-in through its stages: the login URL is checked and opened in the system browser,
 * the redirect comes back through the custom scheme or as a deep link, and the code is then traded
 * for an id token. Both return paths hand the URL to the web interface twice, as an emitted event
 * and as a script run in the main window. The scheme path answers with a landing page at once and
 * delivers from a detached thread, while the deep-link path delivers on the caller's thread. No
 * sign-in state is kept here between the stages.
 */
#include "api/auth_server.hpp"

#include "base/runtime.hpp"

#include <thread>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "net/http_client.hpp"
#include "base/log.hpp"
#include "net/web_url.hpp"

namespace fenlo::api {
namespace {

constexpr std::string_view kLandingBody =
    "<html><body style=\"font-family:Geist,-apple-system,sans-serif;display:flex;align-items:center;"
    "justify-content:center;height:100vh;background:#F1EEE6;color:#000052\"><p>Loggar in&hellip;"
    "</p></body></html>";

std::shared_ptr<spdlog::logger> auth_log() { return logger("fenlo_lib::auth_server"); }
std::shared_ptr<spdlog::logger> app_log() { return logger("fenlo_lib"); }

}  // namespace

LandingPage auth_landing_page() {
  return LandingPage{200, {{"content-type", "text/html; charset=utf-8"}}, std::string(kLandingBody)};
}

// The dump is compact and keeps non-ASCII text as it is; the replace handler turns invalid UTF-8
// into U+FFFD where the default handler would throw. The literal brings its own quotes, so the
// format string adds none, and its doubled braces come out as single ones.
std::string auth_callback_script(std::string_view url) {
  // A JSON string literal is a valid script literal for any text, so the page's `detail` is
  // always exactly the URL, whatever quotes, backslashes or line breaks it holds.
  std::string literal =
      nlohmann::json(std::string(url)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return fmt::format(
      "window.dispatchEvent(new CustomEvent('fenlo-auth-callback', {{ detail: {} }}));", literal);
}

// One entry that is not a string or does not parse rejects the whole payload, so a caller never
// sees half a batch. The prefix is tested on the parsed URL's own text, which is also what gets
// delivered. For one https URL and one sign-in redirect, total is 2 and callbacks holds 1.
std::optional<DeepLinkBatch> auth_deep_links(const nlohmann::json& payload) {
  if (!payload.is_array()) return std::nullopt;
  std::vector<std::string> serialized;
  for (const auto& item : payload) {
    if (!item.is_string()) return std::nullopt;
    auto url = net::parse_web_url(item.get_ref<const std::string&>());
    if (!url) return std::nullopt;
    serialized.emplace_back(url->buffer());
  }
  DeepLinkBatch batch;
  batch.total = serialized.size();
  for (auto& text : serialized) {
    if (text.starts_with(kAuthSchemePrefix)) batch.callbacks.push_back(std::move(text));
  }
  return batch;
}

// The URL is parsed once, and that same parsed value is both checked against the connection and
// handed to the browser, so the two steps cannot read the text differently. The refusal is logged
// without the URL.
Result<void> open_auth_window(const ApiConnection& connection, AuthWindowOps& ops,
                              std::string_view url) {
  auto parsed = net::parse_web_url(url);
  if (!parsed) return fail("invalid login URL: " + parsed.error());
  if (!is_allowed_api_url(connection, *parsed)) {
    auth_log()->warn("Refused to open a login URL outside Fenlo");
    return fail("Login URL is not allowed");
  }
  auth_log()->info("Opening auth URL in system browser");
  if (auto opened = ops.open_in_browser(parsed->buffer()); !opened) {
    return fail("Failed to open browser: " + opened.error());
  }
  return {};
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& fields) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Works byte by byte, so a multi-byte UTF-8 character becomes several escapes: "a b/å" is
  // written as "a+b%2F%C3%A5". The unsigned char matters, because a negative value would be
  // invalid for isalnum and would index kHex wrongly.
  auto encode = [](std::string& out, std::string_view text) {
    for (unsigned char c : text) {
      if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out.push_back('&');
    encode(out, name);
    out.push_back('=');
    encode(out, value);
  }
  return out;
}

// Failures fall into three groups: no response head arrived, the head carries a status outside 200
// to 299, or the body could not be read or lacks a string id_token. The order of the checks keeps
// an HTTP error from being reported as a parse error.
Result<nlohmann::json> exchange_auth_code(ApiProxy& proxy, std::string_view code,
                                          std::string_view code_verifier,
                                          std::optional<std::string_view> base_url) {
  auth_log()->info("[auth] exchanging the sign-in code from the core, outside the webview's CORS rules");
  auto url = resolve_api_url(proxy.connection(), base_url, "/auth/oauth2/token");
  if (!url) return fail(url.error());

  net::Request request;
  request.method = "POST";
  request.url = std::string(url->buffer());
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.body = form_urlencode({{"grant_type", "authorization_code"},
                                 {"code", std::string(code)},
                                 {"code_verifier", std::string(code_verifier)},
                                 {"client_id", std::string(kAuthClientId)},
                                 {"redirect_uri", std::string(kAuthRedirectUri)}});
  auto sent = proxy.pooled_client().send(request);
  if (!sent && sent.error().stage == net::SendError::Stage::request) {
    return fail("HTTP request failed: " + sent.error().message);
  }
  // When only the body failed, the status of the head still decides which error it is.
  unsigned status = sent ? sent->status : sent.error().status;
  if (status < 200 || status > 299) {
    std::string body;
    // The body text is added to the message only when it arrived whole; with a 500 whose body
    // broke off, the message ends after the status.
    if (sent) body = net::decode_text(sent->body, sent->header("Content-Type").value_or(""));
    std::string message = fmt::format("Exchange failed ({}): {}", net::status_line(status), body);
    auth_log()->error("{}", message);
    return fail(message);
  }
  if (!sent) return fail("Failed to parse response: " + sent.error().message);
  // With exceptions switched off, malformed JSON yields a discarded value, which has to be tested
  // before any other use of the document.
  auto document = nlohmann::json::parse(sent->body, nullptr, false);
  if (document.is_discarded()) {
    return fail("Failed to parse response: error decoding response body as JSON");
  }
  if (!document.is_object() || !document.contains("id_token") || !document["id_token"].is_string()) {
    return fail("Token response has no id_token");
  }
  auth_log()->info("Auth code exchange successful");
  return nlohmann::json{{"token", document["id_token"]}};
}

void handle_app_scheme_request(std::shared_ptr<AuthWindowOps> ops, std::shared_ptr<Clock> clock,
                               std::string_view uri,
                               const std::function<void(LandingPage)>& respond) {
  // The delivery thread outlives this call, so it needs an owned copy; the view may point at text
  // that is gone by then.
  std::string url(uri);
  // Only the path and whether a query exists are logged, since the query of a redirect carries the
  // sign-in code. A URL that does not parse still gets its query flag, from a plain search for
  // '?'.
  if (app_log()->should_log(spdlog::level::info)) {
    std::string path = "/";
    bool has_query = false;
    if (auto parsed = boost::urls::parse_uri_reference(url)) {
      if (!parsed->encoded_path().empty()) path = std::string(parsed->encoded_path());
      has_query = parsed->has_query();
    } else {
      has_query = url.find('?') != std::string::npos;
    }
    app_log()->info("zidodad-ozarozi:// protocol handler received (path={}, has_query={})", path,
                    has_query);
  }
  // The page answers at once; the delivery waits a little first, on a thread that owns what it
  // uses, so quitting meanwhile frees nothing it still touches.
  try {
    NamedThread("auth-callback", nullptr,
                [ops = std::move(ops), clock = std::move(clock), log = app_log(), url](std::stop_token) {
                  deliver_auth_callback(*ops, *clock, url, *log);
                }).detach();
  } catch (const std::system_error& e) {
    app_log()->error("[auth] could not start the auth callback delivery: {}", e.what());
  }
  // Reached even when the thread could not be started, so the browser side gets its page in either
  // case. The call is made on this thread before returning, which lets callers pass a callback
  // that refers to their own locals.
  respond(auth_landing_page());
}

// Blocks for about 350 ms in total, so it belongs on a thread of its own. The event and the script
// are tried independently: a failed emit is logged and the script still runs. The auth window is
// closed last, after the main window has had 300 ms to act on the URL.
void deliver_auth_callback(AuthWindowOps& ops, Clock& clock, const std::string& url, spdlog::logger& log) {
  clock.sleep_for(std::chrono::milliseconds(50));
  if (auto emitted = ops.emit_to_all(kAuthCallbackEvent, url); emitted) {
    log.info("Emitted auth-callback-url event");
  } else {
    log.error("Failed to emit auth-callback-url: {}", emitted.error());
  }
  if (!ops.has_window(kMainWindow)) {
    log.error("Main window not found for auth callback");
  } else if (auto ran = ops.eval(kMainWindow, auth_callback_script(url)); ran) {
    log.info("Eval'd auth callback JS in main window");
  } else {
    log.error("Failed to eval auth JS: {}", ran.error());
  }
  clock.sleep_for(std::chrono::milliseconds(300));
  if (ops.has_window(kAuthWindow)) (void)ops.close(kAuthWindow);
}

void handle_deep_links(AuthWindowOps& ops, const nlohmann::json& payload) {
  auto batch = auth_deep_links(payload);
  if (!batch) return;
  app_log()->info("Deep link received ({} url(s))", batch->total);
  for (const auto& url : batch->callbacks) {
    if (auto emitted = ops.emit_to_all(kAuthCallbackEvent, url); emitted) {
      app_log()->info("Emitted auth-callback-url from deep link");
    } else {
      app_log()->error("Failed to emit auth-callback-url: {}", emitted.error());
    }
    // Without a main window the event alone has to do, and the loop goes on so that later URLs are
    // still emitted.
    if (!ops.has_window(kMainWindow)) continue;
    (void)ops.show(kMainWindow);
    // Show, foreground and focus come before the script, and their failures are ignored so that a
    // window which cannot be raised still receives the callback.
    ops.force_foreground(kMainWindow);
    (void)ops.set_focus(kMainWindow);
    (void)ops.eval(kMainWindow, auth_callback_script(url));
  }
}

}  // namespace fenlo::api
