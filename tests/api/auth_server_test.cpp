// Sign-in: the landing page, delivering a callback, deep links, opening the login page and the
// code exchange against the fake cloud.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "api/auth_server.hpp"
#include "base/log.hpp"
#include "fakes/fake_auth.hpp"
#include "fakes/fake_cloud.hpp"

namespace fenlo {
namespace {

using fakes::FakeCloud;
using fakes::Request;
using fakes::Response;
using nlohmann::json;
using namespace std::chrono_literals;

// Records every framework call and every sleep in one log, so order shows.
class RecordingOps final : public api::AuthWindowOps {
 public:
  // A test sets these before the call: the two window flags decide what `has_window` reports and
  // whether a call on that window succeeds.
  bool main_exists = true;
  bool auth_exists = true;
  bool emit_fails = false;
  std::string open_error;

  // Takes the lock because a delivery may write from its own thread while the test reads or waits.
  void note(std::string entry) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(entry));
    changed_.notify_all();
  }
  // Returns a copy, so the test can go through it while a delivery is still adding entries.
  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  // The condition is tested before the first wait, so an entry written earlier is found at once.
  // After 10 s without it the result is false.
  bool wait_for(std::string entry) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] {
      return std::find(log_.begin(), log_.end(), entry) != log_.end();
    });
  }
  // Written without the lock; the tests read it only after deliveries that ran on their own
  // thread.
  std::string last_script;

  Result<void> emit_to_all(std::string_view event, const json& payload) override {
    // Logged before the outcome is decided, so a failing emit is visible too. `dump` writes the
    // payload as JSON, hence the quotes around the URL in the expected entries.
    note(fmt::format("emit {} {}", event, payload.dump()));
    if (emit_fails) return fail("no listeners");
    return {};
  }
  bool has_window(std::string_view label) override {
    return label == "main" ? main_exists : label == "auth" ? auth_exists : false;
  }
  Result<void> show(std::string_view label) override { return op("show", label); }
  Result<void> set_focus(std::string_view label) override { return op("focus", label); }
  Result<void> eval(std::string_view label, std::string_view script) override {
    last_script = script;
    return op("eval", label);
  }
  Result<void> close(std::string_view label) override { return op("close", label); }
  // This call has no result to hand back, so a missing window shows only in the log.
  void force_foreground(std::string_view label) override { (void)op("foreground", label); }
  Result<void> open_in_browser(std::string_view url) override {
    note(fmt::format("open {}", url));
    if (!open_error.empty()) return fail(open_error);
    return {};
  }

 private:
  Result<void> op(std::string_view what, std::string_view label) {
    // The entry is written before the window is looked up, so a call on an absent window still
    // leaves a trace. An expected log without "eval main" therefore proves that the code did not
    // even try.
    note(fmt::format("{} {}", what, label));
    if (!has_window(label)) return fail("window not found");
    return {};
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> log_;
};

// Sleeps return at once; each one is written into the ops' log.
class LoggingClock final : public Clock {
 public:
  explicit LoggingClock(RecordingOps& ops) : ops_(ops) {}
  // Time stands still on this clock; pauses can be seen only as the entries that `sleep_for`
  // writes.
  WallTime wall_now() override { return {}; }
  Instant now() override { return {}; }
  void sleep_for(Duration d) override {
    ops_.note(fmt::format("sleep {}ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
  }

 private:
  RecordingOps& ops_;
};

// The `detail` a page would receive: the literal of the script, read back as JSON.
std::string detail_of(const std::string& script) {
  const std::string head = "window.dispatchEvent(new CustomEvent('fenlo-auth-callback', { detail: ";
  const std::string tail = " }));";
  EXPECT_TRUE(script.starts_with(head) && script.ends_with(tail)) << script;
  // Cuts off the fixed head and tail. What remains must be a JSON string, which parses back to the
  // exact text the page would get.
  return json::parse(script.substr(head.size(), script.size() - head.size() - tail.size()))
      .get<std::string>();
}

TEST(SignIn, LandingPageIsExact) {
  api::LandingPage page = api::auth_landing_page();
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers, (std::vector<std::pair<std::string, std::string>>{
                              {"content-type", "text/html; charset=utf-8"}}));
  // The exact length together with the fixed beginning and end catches edits in the middle as
  // well, unless they keep the length.
  EXPECT_EQ(page.body.size(), 202u);
  EXPECT_TRUE(page.body.starts_with("<html><body style=\"font-family:Geist,"));
  EXPECT_TRUE(page.body.ends_with("<p>Loggar in&hellip;</p></body></html>"));
}

TEST(SignIn, CallbackScriptCarriesTheUrlUnchanged) {
  // The URL becomes part of script source, so characters that could end the literal must survive:
  // both quotes, a backslash, a line feed, a closing script tag and U+2028, which older JavaScript
  // engines treat as a line end.
  for (std::string url : {"zidodad-ozarozi://start?code=a&state=b",
                          "zidodad-ozarozi://start?x=it's\\' \"q\"",
                          "zidodad-ozarozi://start?x=\n'});alert(1);//</script>\u2028"}) {
    EXPECT_EQ(detail_of(api::auth_callback_script(url)), url);
  }
}

TEST(SignIn, DeliversInOrderWithTheDelays) {
  struct Case {
    bool main_exists;
    bool auth_exists;
    bool emit_fails;
    std::vector<std::string> expected;
  };
  const std::string url = "zidodad-ozarozi://start?code=1";
  const std::string emit = "emit auth-callback-url \"" + url + "\"";
  // Each row changes what the delivery meets. Without main the script step is skipped but both
  // pauses stay; a failed emit does not stop the script from being run; without the auth window
  // there is nothing to close.
  const Case cases[] = {
      {true, true, false, {"sleep 50ms", emit, "eval main", "sleep 300ms", "close auth"}},
      {false, true, false, {"sleep 50ms", emit, "sleep 300ms", "close auth"}},
      {true, false, true, {"sleep 50ms", emit, "eval main", "sleep 300ms"}},
  };
  for (const auto& c : cases) {
    // A new log for each row, so that entries of one case do not run into the next.
    RecordingOps ops;
    ops.main_exists = c.main_exists;
    ops.auth_exists = c.auth_exists;
    ops.emit_fails = c.emit_fails;
    LoggingClock clock(ops);
    api::deliver_auth_callback(ops, clock, url, *logger("fenlo_lib"));
    EXPECT_EQ(ops.log(), c.expected);
    // Without main no script was run and there is nothing to read back.
    if (c.main_exists) EXPECT_EQ(detail_of(ops.last_script), url);
  }
}

TEST(SignIn, SchemeRequestAnswersAtOnceAndDeliversOnItsOwnThread) {
  // Held by shared pointers because the delivery goes on in another thread after the call has
  // returned.
  auto ops = std::make_shared<RecordingOps>();
  auto clock = std::make_shared<LoggingClock>(*ops);
  std::optional<api::LandingPage> answer;
  int answers = 0;
  api::handle_app_scheme_request(ops, clock, "zidodad-ozarozi://start", [&](api::LandingPage page) {
    answer = std::move(page);
    ++answers;
  });
  // Checked without waiting: the page must have been answered, exactly once, before the call
  // returned.
  EXPECT_EQ(answers, 1);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, api::auth_landing_page().body);
  // Closing the auth window is the last step, so once it is logged the entries before it are
  // complete.
  ASSERT_TRUE(ops->wait_for("close auth"));
  // Entry 0 is the first pause, so the emit is entry 1.
  EXPECT_EQ(ops->log().at(1), "emit auth-callback-url \"zidodad-ozarozi://start\"");
}

TEST(SignIn, DeepLinkFilter) {
  struct Case {
    json payload;
    std::optional<std::size_t> total;  // none: not a URL array
    std::vector<std::string> delivered;
  };
  // `total` counts the whole array, while only links with the exact scheme followed by "//" are
  // delivered, in lower-case form. One element that is no string or no URL voids the entire array.
  // That differs from an empty array, which is a valid batch of 0.
  const Case cases[] = {
      {json::array({"zidodad-ozarozi://start?code=1", "https://fenlo.app/x"}), 2,
       {"zidodad-ozarozi://start?code=1"}},
      {json::array({"zidodad-ozarozi:start?code=1"}), 1, {}},
      {json::array({"ZIDODAD-OZAROZI://start"}), 1, {"zidodad-ozarozi://start"}},
      {json::array({"zidodad-ozarozi-x://start"}), 1, {}},
      {json::array(), 0, {}},
      {json::array({"zidodad-ozarozi://a", 3}), std::nullopt, {}},
      {json::array({"no scheme"}), std::nullopt, {}},
      {json("zidodad-ozarozi://start"), std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto batch = api::auth_deep_links(c.payload);
    ASSERT_EQ(batch.has_value(), c.total.has_value()) << c.payload;
    // Both sides agree that there is no batch, so there is nothing further to compare.
    if (!batch) continue;
    EXPECT_EQ(batch->total, *c.total) << c.payload;
    EXPECT_EQ(batch->callbacks, c.delivered) << c.payload;
  }
}

TEST(SignIn, DeepLinkRaisesMainWithoutPause) {
  RecordingOps ops;
  api::handle_deep_links(ops, json::array({"https://x.test/", "zidodad-ozarozi://start?code=1"}));
  // Only the second link counts. The window is shown, raised and focused before the script runs,
  // and no pause appears, since this path is not given a clock.
  EXPECT_EQ(ops.log(), (std::vector<std::string>{
                           "emit auth-callback-url \"zidodad-ozarozi://start?code=1\"", "show main",
                           "foreground main", "focus main", "eval main"}));
  RecordingOps headless;
  headless.main_exists = false;
  api::handle_deep_links(headless, json::array({"zidodad-ozarozi://start"}));
  // Only the emit remains: with no main window, none of the window calls may even be tried.
  EXPECT_EQ(headless.log().size(), 1u);
}

TEST(SignIn, OpensOnlyAllowedLoginPages) {
  struct Case {
    const char* base;
    const char* url;
    const char* outcome;  // the opened URL or the error
  };
  // What is opened is the parsed URL with scheme and host in lower case. Plain http is refused in
  // the second row and allowed in the third, where the configured base has the same origin. Text
  // without a scheme is reported as invalid, not as forbidden.
  const Case cases[] = {
      {"", "HTTPS://Login.FENLO.app/authorize?x=1", "open https://login.fenlo.app/authorize?x=1"},
      {"", "http://login.fenlo.app/authorize", "Login URL is not allowed"},
      {"http://login.fenlo.app/", "http://login.fenlo.app/authorize", "open http://login.fenlo.app/authorize"},
      {"", "https://fenlo.app.evil.test/", "Login URL is not allowed"},
      {"", "login", "invalid login URL: relative URL without a base"},
  };
  for (const auto& c : cases) {
    api::ApiConnection connection;
    connection.set_api_base_url(c.base);
    RecordingOps ops;
    auto result = api::open_auth_window(connection, ops, c.url);
    // A logged opening begins with "open ", which keeps it apart from an error text in the shared
    // column.
    EXPECT_EQ(result ? ops.log().at(0) : result.error(), c.outcome) << c.url;
  }
  api::ApiConnection connection;
  RecordingOps failing;
  // The URL itself is allowed here, so the error can come only from the browser and must be passed
  // on behind the fixed prefix.
  failing.open_error = "no browser";
  EXPECT_EQ(api::open_auth_window(connection, failing, "https://fenlo.app/").error(),
            "Failed to open browser: no browser");
}

class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cloud.start());
    fakes::install_auth(cloud);
    // The exchange names the cloud as its base, so that origin has to be configured for the host
    // rule to let it through.
    connection.set_api_base_url(cloud.https_url());
    proxy.emplace(connection, api::HttpTrust{cloud.ca_file()});
  }
  Result<json> exchange() {
    // The code holds a slash, a space and a plus sign, which form encoding has to change, and the
    // base ends in a slash that must not be doubled.
    return api::exchange_auth_code(*proxy, "c/1 +", "verifier", cloud.https_url() + "/");
  }
  FakeCloud cloud;
  api::ApiConnection connection;
  std::optional<api::ApiProxy> proxy;
};

TEST_F(ExchangeTest, PostsTheExactFormAndReturnsOnlyTheToken) {
  auto result = exchange();
  ASSERT_TRUE(result) << result.error();
  // One key only: nothing else from the cloud's answer may be passed on.
  EXPECT_EQ(result->size(), 1u);
  EXPECT_EQ(result->at("token"), fakes::make_account_token({}));
  auto seen = cloud.requests_to("/api/auth/oauth2/token");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_TRUE(seen[0].tls);
  // In a form a space becomes "+", so a real plus must become %2B and the slash %2F: "c/1 +" turns
  // into "c%2F1+%2B".
  EXPECT_EQ(seen[0].body,
            "grant_type=authorization_code&code=c%2F1+%2B&code_verifier=verifier"
            "&client_id=fenlo-desktop&redirect_uri=zidodad-ozarozi%3A%2F%2Fstart");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/x-www-form-urlencoded");
  for (const char* absent : {"Authorization", "Version", "X-Client-Type"}) {
    EXPECT_FALSE(seen[0].header(absent)) << absent;
  }
}

// The token answer pretty-printed, with line feeds or with Windows line ends, and a header
// line that carries a trailing space: each reads as the compact answer does.
TEST_F(ExchangeTest, LineEndsOfTheAnswerDoNotMatter) {
  const auto token = fakes::make_account_token({});
  for (std::string_view end : {"\n", "\r\n"}) {
    // Doubled braces are literal ones and {0} is the line end, so the body is an opening brace, an
    // indented id_token line and a closing brace, each followed by the line end under test.
    const std::string body = fmt::format("{{{0}  \"id_token\": \"{1}\"{0}}}{0}", end, token);
    // The handler refers to `body`, which lives for this round only, so the exchange has to take
    // place within the same round.
    cloud.route("POST", "/api/auth/oauth2/token", [&](const Request&) {
      return Response::text(body, 200, "application/json; charset=utf-8 ");
    });
    auto result = exchange();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (json{{"token", token}})) << (end.size() == 2 ? "CRLF" : "LF");
  }
}

TEST_F(ExchangeTest, ErrorTexts) {
  struct Case {
    Response response;
    std::string error;
  };
  // An error status is reported with its reason and the body as received, even if empty. With a
  // success status there are two failures: a body that is not JSON, and JSON without a string
  // under id_token. The latter covers null, a number and an array that merely contains the word.
  const Case cases[] = {
      {Response::json({{"error", "invalid_grant"}}, 400),
       R"(Exchange failed (400 Bad Request): {"error":"invalid_grant"})"},
      {Response::text("", 503), "Exchange failed (503 Service Unavailable): "},
      {Response::json({{"id_token", nullptr}}), "Token response has no id_token"},
      {Response::json({{"id_token", 5}}), "Token response has no id_token"},
      {Response::json(json::array({"id_token"})), "Token response has no id_token"},
      {Response::text("<html>"), "Failed to parse response: error decoding response body as JSON"},
  };
  for (const auto& c : cases) {
    cloud.route("POST", "/api/auth/oauth2/token", [&](const Request&) { return c.response; });
    auto result = exchange();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
  cloud.inject("POST", "/api/auth/oauth2/token", fakes::Fault::drop());
  // Unlike the proxy command's error, this text carries no URL. The exchange after "<<" runs only
  // if the expectation fails.
  EXPECT_TRUE(exchange().error().starts_with("HTTP request failed: ")) << exchange().error();
  EXPECT_EQ(api::exchange_auth_code(*proxy, "c", "v", "https://example.test").error(),
            "API host is not allowed");
}

TEST(SignIn, BlankExchangeBaseUsesTheDefaultOrigin) {
  api::ApiConnection connection;
  // White space alone and slashes alone both trim down to nothing, which counts as no base given.
  for (std::string_view blank : {" \t ", "///"}) {
    EXPECT_EQ(api::resolve_api_url(connection, blank, "/auth/oauth2/token")->buffer(),
              "https://api.fenlo.app/api/auth/oauth2/token");
  }
}

}  // namespace
}  // namespace fenlo
