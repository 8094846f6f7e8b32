// The sign-in and proxy commands as the web interface reaches them: through the dispatcher, on
// the headless desktop backend, against the fake cloud.
#include <gtest/gtest.h>

#include <thread>

#include "api/commands.hpp"
#include "desktop/headless/headless.hpp"
#include "fakes/fake_auth.hpp"
#include "fakes/fake_cloud.hpp"

namespace fenlo {
namespace {

using desktop::json;
using namespace std::chrono_literals;

// Sends commands through the dispatcher to a headless app with a single window, "main". Nothing
// but the cloud, the clock and the desktop is a substitute, so a reply has passed through the same
// command code as one for the web interface.
class ApiCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cloud has to run before `ca_file()` is read, which is why the proxy is an optional
    // filled in here and not a plain member.
    ASSERT_TRUE(cloud.start());
    fakes::install_auth(cloud);
    proxy.emplace(connection, api::HttpTrust{cloud.ca_file()});
    desktop::AppConfig config;
    desktop::WindowConfig main;
    main.label = "main";
    config.windows.push_back(main);
    app = desktop::headless::HeadlessApp::create({}, config, clock);
    app->run([](desktop::App&, const desktop::RunEvent&) {});
    api::bind_api_commands(dispatcher, api::ApiServices{connection, *proxy, history, foreground});
  }

  // Sends one command as the main window and hands back its reply. The reply lands in a local
  // variable, so this helper suits only commands that answer before `dispatch_command` returns.
  Result<json> call(std::string name, json payload) {
    std::optional<Result<json>> reply;
    desktop::InvokeRequest request{.command = name, .payload = std::move(payload), .window_label = "main",
                                   .reply = desktop::Reply(name, [&](Result<json> r) { reply = r; })};
    EXPECT_TRUE(dispatcher.dispatch_command(request));
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(fail("no reply"));
  }

  FakeClock clock;
  fakes::FakeCloud cloud;
  api::ApiConnection connection;
  std::optional<api::ApiProxy> proxy;
  api::NoHistoryAccount history;
  app::NoForeground foreground;
  std::shared_ptr<desktop::headless::HeadlessApp> app;
  bridge::Dispatcher dispatcher{nullptr, nullptr};
};

TEST_F(ApiCommandsTest, SignsInAndProxiesThroughTheBridge) {
  // The dispatcher member exists before SetUp creates the app, so the app is handed over here,
  // ahead of the first command.
  dispatcher.set_app(app);
  // Makes the fake cloud's origin an allowed one. Without it the exchange and the proxied request,
  // which both name that origin as their base, would be refused.
  ASSERT_TRUE(call("set_fenlo_api_base", {{"baseUrl", cloud.https_url() + "/"}}));
  auto token = call("exchange_auth_code", {{"code", "c"}, {"codeVerifier", "v"}, {"baseUrl", cloud.https_url()}});
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(*token, (json{{"token", fakes::make_account_token({})}}));

  // Echoes the Authorization header in the body, so the test can see what arrived; a lost header
  // would show as an empty string.
  cloud.route("GET", "/api/me", [](const fakes::Request& r) {
    return fakes::Response::json({{"auth", r.header("Authorization").value_or("")}});
  });
  auto reply = call("proxy_api_request", {{"method", "get"},
                                          {"path", "/me"},
                                          {"headers", {{"Authorization", "Bearer x"}}},
                                          {"baseUrl", cloud.https_url()},
                                          {"freshConnection", true}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->at("status"), 200);
  EXPECT_EQ(json::parse(reply->at("body").get<std::string>()), (json{{"auth", "Bearer x"}}));
  // An object sorted by key would begin with "body", so this holds only if the reply keeps its own
  // field order.
  EXPECT_EQ(reply->begin().key(), "status");

  ASSERT_TRUE(call("open_auth_window", {{"url", "HTTPS://FENLO.APP/login"}}));
  // What is opened is the parsed URL, with scheme and host in lower case, not the text that was
  // passed in.
  EXPECT_EQ(app->opened(), (std::vector<std::string>{"https://fenlo.app/login"}));
}

TEST_F(ApiCommandsTest, DeepLinksAndTheSchemeReachMain) {
  // The subscription has to be in place before the links are delivered.
  api::subscribe_auth_deep_links(app, foreground);
  app->deliver_deep_links({"zidodad-ozarozi://start?code=1", "https://fenlo.app/"});
  app->run_pending();
  auto events = app->events();
  // Two links went in, but the web address is no sign-in callback and adds no event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "auth-callback-url");
  EXPECT_EQ(events[0].payload, "zidodad-ozarozi://start?code=1");
  // The callback reaches main by two routes: the event checked above and one script run in the
  // window.
  EXPECT_EQ(app->window("main")->scripts().size(), 1u);

  // Uses the system clock and not the fixture's fake one, so the pauses within the delivery really
  // pass.
  auto handler = api::sign_in_scheme_handler([this] { return desktop::AppPtr(app); }, foreground,
                                        std::make_shared<SystemClock>());
  std::optional<desktop::SchemeResponse> answer;
  handler({.uri = "zidodad-ozarozi://start?code=2", .method = "GET", .path = "", .window_label = "auth"},
          desktop::SchemeResponder([&](desktop::SchemeResponse r) { answer = std::move(r); }));
  // Nothing is waited for in between: the page must be answered before the handler returns, while
  // the delivery is still to come.
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->mime_type, "text/html; charset=utf-8");
  EXPECT_EQ(answer->body.size(), 202u);
  // The delivery runs on its own thread for about 350 ms.
  for (int i = 0; i < 200 && app->events().size() < 2; ++i) {
    std::this_thread::sleep_for(20ms);
    app->run_pending();
  }
  ASSERT_EQ(app->events().size(), 2u);
  EXPECT_EQ(app->events()[1].payload, "zidodad-ozarozi://start?code=2");
}

}  // namespace
}  // namespace fenlo
