// Start-up on the recording backend: what gets registered and in which order, the configuration
// thread, the run events, and a later launch handing over to the running instance.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "base/crash_log.hpp"
#include "base/state_files.hpp"
#include "desktop/headless/headless.hpp"
#include "support/clocks.hpp"
#include "support/temp_dir.hpp"
#include "desktop/single_instance.hpp"
#include "app/startup.hpp"

namespace fenlo {
namespace {

using desktop::headless::HeadlessApp;

// The main window starts hidden, so a test that finds it visible knows that the start-up showed
// it. The scheme listed here is the one that the registrations and the callback request use.
desktop::AppConfig config_with_main() {
  desktop::AppConfig config;
  config.identifier = "fenlo-test";
  desktop::WindowConfig main;
  main.label = "main";
  main.url = "/";
  main.visible = false;
  config.windows.push_back(main);
  config.deep_link_schemes = {"zidodad-ozarozi"};
  return config;
}

// Each run(startup) calls the backend, which creates a new headless application and leaves it in
// `app` for the test to inspect. The window state is shared with the startup, so a test can change
// it between runs and read what a run left in it. It and the foreground are declared first because
// the startup is initialized from them.
struct StartupFixture : ::testing::Test {
  test::StepClock clock;
  app::WindowState state;
  app::NoForeground foreground;
  app::Startup startup{.state = state, .foreground = foreground};
  // Stays null until a backend call has succeeded, and is replaced by the next run.
  std::shared_ptr<HeadlessApp> app;
  desktop::AppSpec decl;

  void SetUp() override {
    startup.build_app_context = config_with_main;
    startup.backend = [this](desktop::AppSpec s, desktop::AppConfig c) -> Result<std::unique_ptr<desktop::Runner>> {
      // Copied before the spec is moved into the application, so that tests can call the
      // registered handlers directly.
      decl = s;
      app = HeadlessApp::create(std::move(s), std::move(c), clock);
      // The runner is owned by the caller of the backend and may be gone after the run. It shares
      // the application with the fixture, which keeps that alive for the checks.
      struct Holder final : desktop::Runner {
        std::shared_ptr<HeadlessApp> app;
        desktop::AppPtr handle() override { return app; }
        int run(desktop::RunEventHandler h) override { return app->run(std::move(h)); }
        bool restart_requested() const override { return app->restart_requested(); }
      };
      auto holder = std::make_unique<Holder>();
      holder->app = app;
      return std::unique_ptr<desktop::Runner>(std::move(holder));
    };
  }
};

using Startup_ = StartupFixture;

TEST_F(Startup_, RegistersHandlersInOrderAndEachReachesTheCore) {
  std::vector<std::string> reached;
  // Returning true marks the command as handled, and the invoke handler has to pass that result
  // on.
  startup.dispatch = [&](desktop::InvokeRequest& request) {
    reached.push_back("invoke " + request.command);
    return true;
  };
  startup.on_shortcut = [&](const std::string& accelerator, desktop::ShortcutState) {
    reached.push_back("shortcut " + accelerator);
  };
  ASSERT_EQ(run(startup), 0);
  EXPECT_EQ(decl.registrations,
            (std::vector<std::string>{"scheme:zidodad-ozarozi", "setup", "page-load", "window-event", "invoke"}));

  desktop::InvokeRequest request{.command = "get_settings", .payload = desktop::json::object(), .window_label = "main"};
  ASSERT_TRUE(decl.on_invoke);
  EXPECT_TRUE(decl.on_invoke(request));
  ASSERT_TRUE(decl.on_shortcut);
  decl.on_shortcut("CommandOrControl+Shift+Space", desktop::ShortcutState::Pressed);
  EXPECT_EQ(reached, (std::vector<std::string>{"invoke get_settings", "shortcut CommandOrControl+Shift+Space"}));

  // Without a sign-in handler the callback scheme answers, and answers nothing found.
  ASSERT_EQ(decl.schemes.size(), 1u);
  // Stays empty if the responder is never called, so the check tells an answer of 404 from no
  // answer at all.
  std::optional<int> status;
  decl.schemes[0].second({.uri = "zidodad-ozarozi://callback", .method = "GET", .path = "/", .window_label = "main"},
                         desktop::SchemeResponder([&](desktop::SchemeResponse r) { status = r.status; }));
  EXPECT_EQ(status, 404);
}

TEST_F(Startup_, ReadyShowsAndFocusesMainUnlessTheStartIsQuiet) {
  std::vector<std::string> order;
  startup.setup = [&](desktop::App&) -> Result<void> {
    order.push_back("setup");
    return {};
  };
  startup.start_session_watcher = [&](desktop::App&) { order.push_back("session-watcher"); };
  ASSERT_EQ(run(startup), 0);
  EXPECT_EQ(order, (std::vector<std::string>{"setup", "session-watcher"}));
  EXPECT_TRUE(app->window("main")->visible());
  // The whole list of calls is compared, so showing the window twice or focusing it before it is
  // shown would fail.
  EXPECT_EQ(app->calls(), (std::vector<std::string>{"main.create", "main.unminimize", "main.show", "main.set_focus"}));

  // The second run gets a new application whose window starts hidden again. If it is still hidden
  // afterwards, the quiet start did not show it; the window from the first run plays no part.
  state.relaunched_quietly = true;
  ASSERT_EQ(run(startup), 0);
  EXPECT_FALSE(app->window("main")->visible());
}

TEST_F(Startup_, AnExitWithoutCodeGoesToTheTrayAndAProgrammaticExitEnds) {
  ASSERT_EQ(run(startup), 0);
  // Without a code the request counts as closing the window: main is hidden, the tray flag is set
  // and no exit code is recorded. The exit with 3 below carries a code and goes through, even with
  // the window in the tray.
  app->request_exit(std::nullopt);
  EXPECT_FALSE(app->exit_code());
  EXPECT_FALSE(app->window("main")->visible());
  EXPECT_TRUE(state.main_window_in_tray);

  app->exit(3);
  EXPECT_EQ(app->exit_code(), 3);
}

TEST_F(Startup_, LaterLaunchHandsItsDeepLinkOverBeforeMainIsFocused) {
  // The process id keeps test processes that run at the same time from sharing a socket.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("fenlo-startup-{}", ::getpid());
  std::filesystem::create_directories(dir);
  startup.instance_socket = dir / "instance.sock";
  std::vector<std::string> links;
  startup.setup = [&](desktop::App& a) -> Result<void> {
    a.on_deep_links([&](const std::vector<std::string>& urls) {
      links.insert(links.end(), urls.begin(), urls.end());
      // Written into the application's own list of calls, so that the arrival of the links and the
      // window calls can be compared in one order.
      app->record("deep-links-received");
    });
    return {};
  };
  ASSERT_EQ(run(startup), 0);  // the headless runner returns once ready; the listener stays up
  // Puts main where a user would have left it in the tray. The calls are cleared after this, so
  // the list holds only what the hand-over causes.
  ASSERT_TRUE(app->window("main")->hide());
  state.main_window_in_tray = true;
  app->clear_calls();

  // A second process does exactly this, then exits.
  auto second = desktop::SingleInstance::acquire(startup.instance_socket,
                                                 {"--flag", "zidodad-ozarozi://callback?code=abc"}, "/tmp");
  ASSERT_TRUE(second);
  // The socket is already held by the running instance, so this launch hands over its arguments
  // and does not become the primary one.
  EXPECT_FALSE(second->primary);
  // The hand-over arrives from the listener, while its work runs here, on the test's thread. The
  // loop ends with the first round that ran something, or after 500 rounds of 10 ms, about 5 s.
  for (int i = 0; i < 500 && app->run_pending() == 0; ++i) usleep(10'000);

  // Of the two arguments only the link is delivered; "--flag" is left out.
  EXPECT_EQ(links, (std::vector<std::string>{"zidodad-ozarozi://callback?code=abc"}));
  EXPECT_EQ(app->calls(), (std::vector<std::string>{"deep-links", "deep-links-received", "main.show",
                                                    "main.unminimize", "main.set_focus"}));
  EXPECT_TRUE(app->window("main")->visible());
  EXPECT_TRUE(state.main_window_in_tray) << "a hand-over does not clear the tray flag";
  std::filesystem::remove_all(dir);
}

TEST(ConfigThread, RunsOnAnEightMebibyteStackAndReportsAPanic) {
  std::size_t stack = 0;
  // The function runs on the new thread, so pthread_self() names that thread and the size read is
  // its own, not that of the test's thread.
  auto built = app::build_config_on_thread([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    desktop::AppConfig c;
    c.identifier = "x";
    return c;
  });
  ASSERT_TRUE(built);
  EXPECT_EQ(built->identifier, "x");
  // At least 8 MiB, which is 8,388,608 bytes; the system may give more than was asked for.
  EXPECT_GE(stack, 8u * 1024 * 1024);

  // An exception that leaves a thread's function would end the process, so it has to be caught
  // there and returned as an error with its text.
  auto panicked = app::build_config_on_thread([]() -> desktop::AppConfig { throw std::runtime_error("bad table"); });
  ASSERT_FALSE(panicked);
  EXPECT_NE(panicked.error().find("bad table"), std::string::npos);
}

TEST_F(Startup_, AConfigurationPanicEndsWithCode101) {
  startup.build_app_context = []() -> desktop::AppConfig { throw std::runtime_error("broken"); };
  EXPECT_EQ(run(startup), 101);
  // The configuration is built before the backend is called, so no application exists after this
  // failure.
  EXPECT_FALSE(app);
}

TEST_F(Startup_, AFailedBuildOrSetupIsReportedAsAPanic) {
  test::TempDir data;
  DiagnosticLog diagnostic(data.path(), clock);
  startup.report_panic = [&diagnostic](const PanicInfo& info) { diagnostic.report_panic(info); };
  // Reads the file afresh each time. A file that does not exist gives an empty text, so a missing
  // report fails the check instead of the read.
  const auto crash_log = [&] { return persist::read_file(data.path() / "crash.log").value_or(""); };

  // Kept so that the second half can put the working backend back and reach the setup step.
  auto built = startup.backend;
  startup.backend = [](desktop::AppSpec, desktop::AppConfig) -> Result<std::unique_ptr<desktop::Runner>> {
    return fail("Could not open the display");
  };
  EXPECT_EQ(run(startup), 101);
  EXPECT_NE(crash_log().find("PANIC: panicked at "), std::string::npos);
  EXPECT_NE(crash_log().find("error while building the application: Could not open the display"), std::string::npos);
  // Taking the reports also removes them, which is why the count after the second failure is again
  // 1 and not 2.
  auto reports = diagnostic.take_crash_reports();
  ASSERT_EQ(reports.size(), 1u);
  // The report names the source file in which the failure was raised, not only its message.
  EXPECT_NE(reports[0].find("startup.cpp"), std::string::npos) << reports[0];

  startup.backend = built;
  startup.setup = [](desktop::App&) -> Result<void> { return fail("Failed opening file fenlo.log for writing"); };
  // Here the backend works and the setup fails. Only a code other than 0 is required, while the
  // failed build above has to give exactly 101.
  EXPECT_NE(run(startup), 0);
  EXPECT_NE(crash_log().find("Failed to setup app: Failed opening file fenlo.log for writing"), std::string::npos);
  EXPECT_EQ(diagnostic.take_crash_reports().size(), 1u);
}

}  // namespace
}  // namespace fenlo
