// A page in a real webview calls a synchronous and an asynchronous command through the dispatcher.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "app/module.hpp"
#include "bridge/dispatcher.hpp"
#include "desktop/gtk/gtk_app.hpp"

namespace fenlo::bridge {
namespace {

// Serves one page, under "/" and "/index.html", whose script awaits three commands in turn and
// then hands the collected results to `log_frontend`; other paths yield nullopt.
class PageAssets final : public desktop::AssetSource {
 public:
  std::optional<desktop::Asset> get(std::string_view path) const override {
    if (path != "/" && path != "/index.html") return std::nullopt;
    // The last call leaves out `route` on purpose, and its rejection is stored as it comes,
    // without the 'error: ' prefix, so the test can compare the exact text. Were that call to
    // succeed, `bad` would be missing from the report.
    return desktop::Asset{"text/html", R"HTML(<!doctype html><html><body><script>
(async () => {
  const f = window.__FENLO__;
  const results = {};
  try { results.focus = await f.invoke('focus_main_window', {}); } catch (e) { results.focus = 'error: ' + e; }
  try { results.show = await f.invoke('show_main_window', { route: '/settings', app: 'ignored' }); }
  catch (e) { results.show = 'error: ' + e; }
  try { await f.invoke('show_main_window', {}); } catch (e) { results.bad = e; }
  f.invoke('log_frontend', { level: 'info', message: JSON.stringify(results) });
})();
</script></body></html>)HTML"};
  }
};

TEST(GtkBridge, PageCallsSyncAndAsyncCommands) {
  std::mutex mutex;
  std::vector<std::thread> tasks;
  desktop::AppPtr app;
  // Each task the dispatcher hands over gets a thread of its own, kept in `tasks` so that it can
  // be joined after the run.
  Dispatcher dispatcher(nullptr, [&](std::function<void()> task) {
    std::lock_guard lock(mutex);
    tasks.emplace_back(std::move(task));
  });
  app::WindowState state;
  app::NoForeground foreground;
  std::unique_ptr<app::WindowContext> windows;
  std::string reported;
  bool focus_ran_on_main = false;

  desktop::AppSpec decl;
  decl.invoke_handler([&](desktop::InvokeRequest& r) { return dispatcher.dispatch_command(r); });
  desktop::AppConfig config;
  config.windows.push_back({.label = "main", .url = "/"});
  config.assets = std::make_shared<PageAssets>();
  auto runner = desktop::gtk::build(std::move(decl), std::move(config), {});
  ASSERT_TRUE(runner) << runner.error();
  app = (*runner)->handle();
  windows = std::make_unique<app::WindowContext>(app::WindowContext{*app, state, foreground});
  // The app handle exists only once the runner is built, so the dispatcher starts with a null app
  // and gets the real one here, before `run` loads the page.
  dispatcher.set_app(app);
  app::bind_window_commands(dispatcher, *windows);
  dispatcher.bind("focus_main_window", [&](const Call&) -> Result<json> {
    focus_ran_on_main = app->on_main_thread();
    if (auto r = app::focus_main_window_body(*windows); !r) return fail(r.error());
    return nullptr;
  });
  // Ends the test's event loop: the page calls this last, and exit code 0 tells a finished run
  // from the timeout's 1.
  dispatcher.bind("log_frontend", [&](const Call& call) -> Result<json> {
    reported = call.string("message");
    app->exit(0);
    return nullptr;
  });

  int code = (*runner)->run([&](desktop::App& a, const desktop::RunEvent& event) {
    // Without this limit a page that never reports would keep `run` from returning.
    if (event.kind == desktop::RunEventKind::Ready) a.run_on_main_after(std::chrono::seconds(60), [&a] { a.exit(1); });
  });
  // Joining comes before the ASSERT below, which may return early: destroying a joinable
  // std::thread terminates the process.
  for (auto& t : tasks) t.join();
  ASSERT_EQ(code, 0) << "timed out";
  EXPECT_TRUE(focus_ran_on_main);
  // A null for `show` also proves that the undeclared `app` key in its payload causes no error.
  EXPECT_EQ(json::parse(reported), (json{{"focus", nullptr},
                                         {"show", nullptr},
                                         {"bad", "command show_main_window missing required key route"}}));
}

}  // namespace
}  // namespace fenlo::bridge
