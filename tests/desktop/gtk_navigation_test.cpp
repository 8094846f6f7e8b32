// A real window's navigation policy under a private Xvfb: the app's own pages are shown, a script
// that sends the main window to another origin is refused and the page stays where it was.
#include <gtest/gtest.h>

#include <spdlog/sinks/base_sink.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "desktop/gtk/gtk_app.hpp"
#include "support/map_assets.hpp"

namespace fenlo::desktop {
namespace {

using test::MapAssets;

// The page goes where the test answers (its own script navigates: no user gesture), and after a
// navigation to another origin asks where it is once the test has seen the refusal.
constexpr std::string_view kPage = R"HTML(<!doctype html><html><body><script>
(async () => {
  const f = window.__FENLO__;
  let next = await f.invoke('report', { what: 'loaded', value: location.href });
  if (next && next.startsWith('/')) { location.href = next; return; }
  while (next) {
    location.href = next;
    next = await f.invoke('report', { what: 'navigated', value: location.href });
  }
})();
</script></body></html>)HTML";

// Hands every record of one logger target to a callback.
class CallbackSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit CallbackSink(std::function<void(std::string)> on_line) : on_line_(std::move(on_line)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    on_line_(std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::function<void(std::string)> on_line_;
};

TEST(GtkNavigation, TheMainWindowShowsOnlyTheAppsPages) {
  auto assets = std::make_shared<MapAssets>();
  assets->files["/index.html"] = std::string(kPage);
  assets->files["/second.html"] = std::string(kPage);
  const std::vector<std::string> foreign = {"probe://site/page", "http://127.0.0.1:47001/elsewhere?token=secret-token"};
  AppPtr app;
  std::mutex mutex;
  std::vector<std::string> loaded, refusals, places;
  std::optional<Reply> waiting;  // the page's question after its last navigation
  int foreign_requests = 0;

  // Once both the refusal and the page's question are in: the next foreign target, or the end.
  auto advance = [&] {
    if (!waiting || refusals.size() < places.size()) return;
    const std::size_t step = places.size();
    auto reply = std::move(*waiting);
    waiting.reset();
    if (step < foreign.size()) {
      reply.ok(foreign[step]);
    } else {
      reply.ok(nullptr);
      app->exit(0);
    }
  };
  auto sink = std::make_shared<CallbackSink>([&](std::string line) {
    if (line.find("refused") == std::string::npos) return;
    std::lock_guard lock(mutex);
    refusals.push_back(line);
    advance();
  });
  auto log = logger("fenlo_lib::desktop");
  log->sinks().push_back(sink);

  AppSpec decl;
  decl.register_uri_scheme("probe", [&](const SchemeRequest&, SchemeResponder responder) {
    {
      std::lock_guard lock(mutex);
      ++foreign_requests;
    }
    responder.respond({.status = 200, .mime_type = "text/html", .body = std::string(kPage), .headers = {}});
  });
  decl.invoke_handler([&](InvokeRequest& request) {
    const json& args = std::get<json>(request.payload);
    const std::string what = args.at("what").get<std::string>();
    const std::string value = args.at("value").get<std::string>();
    std::lock_guard lock(mutex);
    if (what == "loaded") {
      loaded.push_back(value);
      // The app's own pages are shown; then the page tries other origins.
      request.reply.ok(loaded.size() == 1 ? json("/second.html") : json(foreign[0]));
    } else {
      places.push_back(value);
      waiting = request.reply;
      advance();
    }
    return true;
  });

  AppConfig config;
  WindowConfig main;
  main.label = "main";
  main.url = "/";
  config.windows.push_back(main);
  config.assets = assets;
  auto runner = gtk::build(std::move(decl), std::move(config), {});
  ASSERT_TRUE(runner) << runner.error();
  app = (*runner)->handle();
  int code = (*runner)->run([](App& a, const RunEvent& event) {
    if (event.kind == RunEventKind::Ready) a.run_on_main_after(std::chrono::seconds(60), [&a] { a.exit(1); });
  });
  std::erase(log->sinks(), sink);
  ASSERT_EQ(code, 0) << "timed out";

  EXPECT_EQ(loaded, (std::vector<std::string>{"app://localhost/", "app://localhost/second.html"}));
  EXPECT_EQ(foreign_requests, 0);
  EXPECT_EQ(places, (std::vector<std::string>(2, "app://localhost/second.html")));
  ASSERT_EQ(refusals.size(), 2u);
  EXPECT_EQ(refusals[0], "[navigation] navigation of main to probe://site refused");
  // The log names the origin only: a query may carry a token.
  EXPECT_EQ(refusals[1], "[navigation] navigation of main to http://127.0.0.1:47001 refused");
}

}  // namespace
}  // namespace fenlo::desktop
