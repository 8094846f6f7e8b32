// The app's pages in a real WebKitGTK window under a private Xvfb, served with the configuration
// this program starts with: the content-security policy header arrives with the page, blocks
// what is not the app's own, lets the built interface run untouched, and the bridge applies the
// command-access table per window label.
#include <gtest/gtest.h>

#include <chrono>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "config/asset_pack.hpp"
#include "config/embedded_assets.hpp"
#include "config/owned_set.hpp"
#include "desktop/builder.hpp"
#include "desktop/gtk/gtk_app.hpp"
#include "fakes/fake_cloud.hpp"
#include "fakes/fake_stt.hpp"

namespace fenlo::config {
namespace {

using desktop::json;

constexpr auto kBound = std::chrono::seconds(60);

// Everything pages told the core, collected from the bridge's handler and the violation reports.
struct Observed {
  std::mutex mutex;
  std::map<std::string, json> reports;  // "<window>/<what>"
  std::vector<json> violations;
  std::vector<std::string> commands;  // "<window>:<command>" that reached the handler
};

// Runs `config` with one window per label until `done` holds; answers the loop's exit code.
// "report" is collected; other commands that pass the access table are answered "handled", or,
// with `on_command`, left to it.
int run_windows(desktop::AppConfig config, const std::vector<std::string>& labels, Observed& seen,
                std::function<bool(const Observed&)> done,
                std::function<bool(desktop::App&, desktop::InvokeRequest&)> on_command = nullptr) {
  desktop::AppPtr app;
  desktop::AppSpec decl;
  auto check_done = [&] {
    bool finished = false;
    {
      std::lock_guard lock(seen.mutex);
      finished = done(seen);
    }
    if (finished) app->exit(0);
  };
  decl.invoke_handler([&](desktop::InvokeRequest& request) {
    {
      std::lock_guard lock(seen.mutex);
      seen.commands.push_back(request.window_label + ":" + request.command);
      if (request.command == "report") {
        const json& args = std::get<json>(request.payload);
        seen.reports[request.window_label + "/" + args.at("what").get<std::string>()] = args.value("value", json());
      }
    }
    bool handled = true;
    if (request.command == "report") {
      request.reply.ok(nullptr);
    } else if (on_command) {
      handled = on_command(*app, request);
    } else {
      request.reply.ok("handled");
    }
    check_done();
    return handled;
  });
  decl.on_policy_violation = [&](desktop::Window& window, const json& violation) {
    {
      std::lock_guard lock(seen.mutex);
      json v = violation;
      v["window"] = window.label();
      seen.violations.push_back(std::move(v));
    }
    check_done();
  };
  config.windows.clear();
  for (const auto& label : labels) {
    desktop::WindowConfig w = main_window_config();
    w.label = label;
    w.url = "/index.html";
    w.width = 640;
    w.height = 480;
    config.windows.push_back(w);
  }
  auto runner = desktop::gtk::build(std::move(decl), std::move(config), {});
  if (!runner) {
    ADD_FAILURE() << runner.error();
    return -1;
  }
  app = (*runner)->handle();
  return (*runner)->run([&](desktop::App& a, const desktop::RunEvent& event) {
    if (event.kind == desktop::RunEventKind::Ready) a.run_on_main_after(kBound, [&a] { a.exit(1); });
  });
}

// A page whose own script is in the hash table, with an inline style block (admitted by its
// digest) and an inline script that is not.
const std::string kProbePage =
    "<!doctype html><html><head><meta charset=\"utf-8\">"
    "<style>body{background:#F1EEE6}</style>"
    "<script src=\"/assets/probe.js\"></script></head><body>"
    "<script>window.__FENLO__.invoke('report', {what: 'inline-ran', value: true});</script>"
    "</body></html>";

// Reports what the page saw once it loaded; the inline script above, had it run, would report
// before this.
const std::string kProbeScript = R"JS(
const f = window.__FENLO__;
const report = (what, value) => f.invoke('report', { what, value });
// What an injection would try: a script element added at run time and an event-handler attribute.
const injected = document.createElement('script');
injected.textContent = "window.__FENLO__.invoke('report', {what: 'injected-ran', value: true});";
document.head.appendChild(injected);
const img = document.createElement('img');
img.setAttribute('onerror', "window.__FENLO__.invoke('report', {what: 'handler-ran', value: true});");
img.src = 'app://localhost/no-such-image.png';
document.head.appendChild(img);
const outcome = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: String(e) }));
window.addEventListener('load', async () => {
  try {
    const response = await fetch(location.href);
    await report('policy', response.headers.get('content-security-policy'));
    await report('background', getComputedStyle(document.body).backgroundColor);
    let evaluated;
    try { evaluated = eval('1 + 1'); } catch (e) { evaluated = 'blocked'; }
    await report('eval', evaluated);
    await report('hide', await outcome(f.invoke('plugin:window|hide', {})));
    await report('set_theme', await outcome(f.invoke('plugin:window|set_theme', { value: 'dark' })));
    await report('process_exit', await outcome(f.invoke('plugin:process|exit', { code: 0 })));
    await report('fetch_service', await outcome(f.invoke('plugin:http|fetch',
        { clientConfig: { method: 'GET', url: 'https://api.fenlo.app/api/changelog?x=1' } })));
    await report('fetch_dev', await outcome(f.invoke('plugin:http|fetch',
        { clientConfig: { method: 'GET', url: 'http://localhost:5173/' } })));
    await report('fetch_other', await outcome(f.invoke('plugin:http|fetch',
        { clientConfig: { method: 'GET', url: 'http://api.fenlo.app/' } })));
    await report('fetch_no_url', await outcome(f.invoke('plugin:http|fetch', {})));
    await report('own', await outcome(f.invoke('get_settings', {})));
  } catch (e) {
    await report('error', String(e));
  }
  await report('done', true);
});
)JS";

TEST(PagePolicy, PolicyArrivesWithThePageAndAccessIsCheckedPerWindow) {
  OwnedSet owned(pack_files({{"/index.html", kProbePage}, {"/assets/probe.js", kProbeScript}}));
  auto context = build_app_context(owned.view());
  ASSERT_TRUE(context) << context.error();
  const std::string policy = context->app.page_headers.at(0).second;

  Observed seen;
  int code = run_windows(std::move(context->app), {"main", "elsewhere"}, seen, [](const Observed& s) {
    // Four blocked scripts in each window; their reports may trail the page's own.
    return s.reports.contains("main/done") && s.reports.contains("elsewhere/done") && s.violations.size() >= 8;
  });
  EXPECT_EQ(code, 0) << "timed out";

  std::lock_guard lock(seen.mutex);
  for (const std::string window : {"main", "elsewhere"}) {
    SCOPED_TRACE(window);
    auto r = [&](const std::string& what) { return seen.reports[window + "/" + what]; };
    EXPECT_EQ(r("error"), json());
    EXPECT_EQ(r("policy"), policy);
    EXPECT_EQ(r("inline-ran"), json());
    EXPECT_EQ(r("injected-ran"), json());
    EXPECT_EQ(r("handler-ran"), json());
    EXPECT_EQ(r("background"), "rgb(241, 238, 230)");
    EXPECT_EQ(r("eval"), "blocked");
    EXPECT_EQ(r("hide"), (json{{"err", "Command plugin:window|hide not allowed by ACL"}}));
    EXPECT_EQ(r("process_exit"), (json{{"err", "Command plugin:process|exit not allowed by ACL"}}));
    // The app's own commands reach the dispatcher from any window of the app's origin.
    EXPECT_EQ(r("own"), (json{{"ok", "handled"}}));
  }
  // Only the five windows of the grant get framework commands at all.
  auto main = [&](const std::string& what) { return seen.reports["main/" + what]; };
  EXPECT_EQ(main("set_theme"), (json{{"ok", "handled"}}));
  EXPECT_EQ(main("fetch_service"), (json{{"ok", "handled"}}));
  EXPECT_EQ(main("fetch_dev"), (json{{"ok", "handled"}}));
  EXPECT_EQ(main("fetch_other"), (json{{"err", "url not allowed on the configured scope: http://api.fenlo.app/"}}));
  EXPECT_EQ(main("fetch_no_url"), (json{{"err", "The fetch request has no URL"}}));
  EXPECT_EQ(seen.reports["elsewhere/set_theme"], (json{{"err", "Command plugin:window|set_theme not allowed by ACL"}}));
  EXPECT_EQ(seen.reports["elsewhere/fetch_service"],
            (json{{"err", "Command plugin:http|fetch not allowed by ACL"}}));
  for (const auto& command : seen.commands) {
    EXPECT_FALSE(command.starts_with("elsewhere:plugin:")) << command;
    EXPECT_NE(command, "main:plugin:window|hide");
  }

  // Each blocked script was reported as a violation of its window's page.
  std::map<std::string, std::multiset<std::string>> directives;
  for (const auto& v : seen.violations) directives[v.value("window", "")].insert(v.value("directive", ""));
  for (const std::string window : {"main", "elsewhere"}) {
    EXPECT_EQ(directives[window].count("script-src-elem"), 2u) << json(seen.violations).dump();
    EXPECT_EQ(directives[window].count("script-src-attr"), 1u) << json(seen.violations).dump();
    EXPECT_EQ(directives[window].count("script-src"), 1u) << json(seen.violations).dump();  // eval
  }
}

// Dictation into notes connects from the page itself: the speech stand-in is reachable while the
// test-only variable names it, and any other socket the page opens is refused by the policy.
TEST(PagePolicy, InNoteDictationReachesTheSpeechStandInAndNothingElse) {
  fakes::FakeCloud cloud;
  auto stt = fakes::FakeStt::install(cloud, "tok");
  ASSERT_TRUE(cloud.start());
  const std::string stand_in = fmt::format("127.0.0.1:{}", cloud.port());
  // 4,096 samples of silence as base64 PCM16: what one audio frame of the page carries.
  const std::string script = fmt::format(R"JS(
const f = window.__FENLO__;
const report = (what, value) => f.invoke('report', {{ what, value }});
const query = 'model_id=scribe_v2_realtime&token=tok&commit_strategy=vad&audio_format=pcm_16000'
    + '&vad_silence_threshold_secs=0.8&include_timestamps=false';
const ws = new WebSocket('ws://{0}/v1/speech-to-text/realtime?' + query);
ws.onmessage = (e) => {{
  const m = JSON.parse(e.data);
  if (m.message_type !== 'session_started') return;
  ws.send(JSON.stringify({{ message_type: 'input_audio_chunk', audio_base_64: btoa('\0'.repeat(8192)),
    commit: false, sample_rate: 16000 }}));
  report('session', m.message_type);
}};
ws.onerror = () => report('session', 'error');
try {{
  const other = new WebSocket('ws://127.0.0.1:{1}/elsewhere');
  other.onerror = () => report('other', 'error');
}} catch (e) {{
  report('other', 'refused');
}}
)JS",
                                         stand_in, cloud.port() == 65535 ? 1 : cloud.port() + 1);
  OwnedSet owned(pack_files({{"/index.html", "<!doctype html><script src=\"/assets/dictation.js\"></script>"},
                             {"/assets/dictation.js", script}}));
  auto context = build_app_context(owned.view(), stand_in);
  ASSERT_TRUE(context) << context.error();

  Observed seen;
  int code = run_windows(std::move(context->app), {"main"}, seen, [](const Observed& s) {
    return s.reports.contains("main/session") && s.reports.contains("main/other") && !s.violations.empty();
  });
  EXPECT_EQ(code, 0) << "timed out";
  ASSERT_TRUE(stt->wait_until([](const auto& c) { return !c.empty() && !c[0].audio.empty(); }));
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.reports["main/session"], "session_started");
  EXPECT_EQ(stt->connections()[0].audio[0].size(), 8192u);
  ASSERT_EQ(seen.violations.size(), 1u) << json(seen.violations).dump(2);
  EXPECT_EQ(seen.violations[0].value("directive", ""), "connect-src") << json(seen.violations).dump(2);
}

// Asks the page whether the interface has rendered into #root, polling for a bounded while.
constexpr std::string_view kRenderedProbe = R"JS((function poll(n) {
  const root = document.getElementById('root');
  const count = root ? root.childElementCount : 0;
  if (count > 0 || n >= 400) window.__FENLO__.invoke('report', { what: 'rendered', value: count });
  else setTimeout(() => poll(n + 1), 50);
})(0);)JS";

TEST(PagePolicy, BuiltInterfaceRunsWithoutAnyViolation) {
  if (embedded_asset_set().placeholder) GTEST_SKIP() << "ui/dist was not built into this program";
  auto context = build_app_context(embedded_asset_set());
  ASSERT_TRUE(context) << context.error();
  Observed seen;
  bool probing = false;
  int code = run_windows(
      std::move(context->app), {"main"}, seen, [](const Observed& s) { return s.reports.contains("main/rendered"); },
      [&probing](desktop::App& app, desktop::InvokeRequest&) {
        // The interface calls the core as soon as its script runs; from then on ask whether it
        // has rendered. Its commands are left unanswered by this core ("not found").
        if (!probing) {
          probing = true;
          if (auto main = app.get_window("main")) (void)main->eval(kRenderedProbe);
        }
        return false;
      });
  EXPECT_EQ(code, 0) << "timed out";
  std::lock_guard lock(seen.mutex);
  EXPECT_GT(seen.reports["main/rendered"], 0);
  EXPECT_TRUE(seen.violations.empty()) << json(seen.violations).dump(2);
}

}  // namespace
}  // namespace fenlo::config
