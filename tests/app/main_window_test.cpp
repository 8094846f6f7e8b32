// The `main` window's operations, their order and failures, the close and focus handling, the
// account-change owner, foreground activation and the overlays' deferred tasks, on the
// recording backend with a hand-moved clock.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "app/module.hpp"
#include "bridge/dispatcher.hpp"
#include "desktop/headless/headless.hpp"
#include "support/clocks.hpp"
#include "app/foreground.hpp"
#include "app/main_window.hpp"
#include "app/overlay_tasks.hpp"

namespace fenlo {
namespace {

using desktop::headless::HeadlessApp;
using desktop::json;
using std::chrono::milliseconds;

// Exercises the window code on a headless app and reads the outcome from the app's logs, the
// shared WindowState and this recorder of foreground requests. The fixture connects the window
// event and page load handlers to the code under test, so a simulated close, focus change or
// reload takes the same path as a direct call. Delayed work needs two steps in order: advance the
// clock, then call run_pending. Work sent from other threads also waits for run_pending, which the
// threaded tests use to show that nobody blocks on the main loop.
class RecordingForeground final : public app::ForegroundControl {
 public:
  std::optional<std::uint64_t> foreground_window() override {
    calls.push_back("get");
    return current;
  }
  // Logged before the answer is decided, so refused attempts are counted too. A refusal leaves
  // `current` as it was. Nothing here is locked, so a test reads these fields only once other
  // threads have been joined.
  bool set_foreground_window(std::uint64_t window) override {
    calls.push_back("set");
    if (!accept) return false;
    current = window;
    return true;
  }
  // The keys are copied because a span does not own them. They add up over calls, and clearing
  // `calls` does not clear them.
  void send_keys(std::span<const platform::KeyEvent> keys) override {
    calls.push_back("keys");
    sent.insert(sent.end(), keys.begin(), keys.end());
  }
  std::optional<std::uint64_t> current;
  bool accept = true;
  std::vector<std::string> calls;
  std::vector<platform::KeyEvent> sent;
};

desktop::WindowConfig window_config(std::string label) {
  desktop::WindowConfig c;
  c.label = std::move(label);
  c.url = "/";
  return c;
}

struct Fixture : ::testing::Test {
  test::StepClock clock;
  app::WindowState state;
  RecordingForeground foreground;
  std::shared_ptr<HeadlessApp> app = make_app();
  // Declared after `app` because it refers to it. The handlers built in make_app capture the
  // fixture and reach `ctx` only when an event arrives, by which time it exists.
  app::WindowContext ctx{*app, state, foreground};

  std::shared_ptr<HeadlessApp> make_app() {
    desktop::AppSpec decl;
    decl.window_event_handler([this](desktop::Window& w, const desktop::WindowEvent& e) {
      app::handle_main_window_event(ctx, w, e);
    });
    decl.page_load_handler([this](desktop::Window& w, desktop::PageLoad kind, const std::string&) {
      app::clear_account_change_on_page_load(state, w, kind);
    });
    // The configuration is empty, so there are no windows until a test opens them. That is how the
    // tests for a missing main window get their start.
    return HeadlessApp::create(std::move(decl), {}, clock);
  }
  void open(std::string label) { ASSERT_TRUE(app->create_window(window_config(std::move(label)))); }
  // Leaves out entries starting with "deep" so that tests can compare the whole list of window
  // operations, order included.
  std::vector<std::string> window_calls() {
    std::vector<std::string> out;
    for (auto& c : app->calls()) {
      if (!c.starts_with("deep")) out.push_back(c);
    }
    return out;
  }
};

using MainWindow = Fixture;

TEST_F(MainWindow, ShowAtRouteAcceptsOnlyTheExactRoutes) {
  open("main");
  struct Case {
    std::string_view route;
    std::string_view hash;
  };
  // The match is exact: another case, a query, a leading space or a longer path falls back to "#/"
  // and still succeeds. The route ends up inside a quoted script string, where the last entry
  // would close the quote and run its own statement.
  constexpr Case kCases[] = {
      {"/", "#/"},
      {"/settings", "#/settings"},
      {"/dictaphone", "#/dictaphone"},
      {"/dictation-overlay", "#/dictation-overlay"},
      {"/Settings", "#/"},
      {"/settings?tab=1", "#/"},
      {" /settings", "#/"},
      {"/history/42", "#/"},
      {"'; alert(1); '", "#/"},
  };
  for (const auto& c : kCases) {
    ASSERT_TRUE(app::ensure_main_window_at_route(ctx, c.route)) << c.route;
    EXPECT_EQ(app->window("main")->scripts().back(), fmt::format("window.location.hash = '{}'", c.hash)) << c.route;
  }
}

TEST_F(MainWindow, ShowAtRouteHidesThePopupNeverUnminimizesAndClearsTheTrayFlag) {
  open("main");
  open("tray-popup");
  ASSERT_TRUE(app->window("main")->minimize());
  state.main_window_in_tray = true;
  // Cleared after the setup, so the log below holds only the command's own steps. The pop-up is
  // hidden before main is shown, and the route script comes last.
  app->clear_calls();
  ASSERT_TRUE(app::ensure_main_window_at_route(ctx, "/settings"));
  EXPECT_EQ(window_calls(), (std::vector<std::string>{"tray-popup.hide", "main.show", "main.set_focus", "main.eval"}));
  EXPECT_FALSE(state.main_window_in_tray);
  EXPECT_FALSE(app->window("tray-popup")->visible());
  // main was minimized above and stays so: this command has no unminimize step, unlike
  // focus_main_window_body.
  EXPECT_TRUE(app->window("main")->minimized());
}

TEST_F(MainWindow, ShowAtRouteRecreatesAMissingMain) {
  ASSERT_TRUE(app::ensure_main_window_at_route(ctx, "/dictaphone"));
  auto main = app->window("main");
  ASSERT_TRUE(main);
  // A new window carries the route in its start address, after the hash.
  EXPECT_EQ(main->config().url, "/#/dictaphone");
  EXPECT_EQ(main->config().title, "Fenlo");
  EXPECT_EQ(main->config().width, 1280);
  EXPECT_EQ(main->config().height, 800);
  EXPECT_EQ(main->config().min_width, 800);
  EXPECT_EQ(main->config().min_height, 600);

  // main has to be gone again, or the command would reuse it and never reach the failing create.
  // The creation error gets a prefix, while errors from the later steps are passed on as they are.
  ASSERT_TRUE(main->destroy());
  app->fail_op("main", "create", "no display");
  auto r = app::ensure_main_window_at_route(ctx, "/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to recreate main window: no display");
}

TEST_F(MainWindow, FirstFailingOperationIsAnsweredAndEndsTheCommand) {
  open("main");
  struct Case {
    std::string_view failing;
    std::vector<std::string> show_calls;   // ensure_main_window_at_route
    std::vector<std::string> focus_calls;  // focus_main_window_body
  };
  // Each list ends with the failing step, since an operation is logged even when it fails. Showing
  // has no unminimize and focusing has no eval, so in those rows that command succeeds and its
  // list is complete.
  const Case cases[] = {
      {"show", {"main.show"}, {"main.unminimize", "main.show"}},
      {"set_focus", {"main.show", "main.set_focus"}, {"main.unminimize", "main.show", "main.set_focus"}},
      {"eval", {"main.show", "main.set_focus", "main.eval"}, {"main.unminimize", "main.show", "main.set_focus"}},
      {"unminimize", {"main.show", "main.set_focus", "main.eval"}, {"main.unminimize"}},
  };
  for (const auto& c : cases) {
    app->clear_failures();
    app->fail_op("main", std::string(c.failing), "refused: " + std::string(c.failing));
    const bool show_fails = c.failing != "unminimize";
    const bool focus_fails = c.failing != "eval";

    // Set again before each command, because the one before has cleared it. Otherwise the check
    // that a failing command still clears it would prove nothing.
    state.main_window_in_tray = true;
    app->clear_calls();
    auto shown = app::ensure_main_window_at_route(ctx, "/");
    EXPECT_EQ(window_calls(), c.show_calls) << c.failing;
    EXPECT_EQ(!shown, show_fails) << c.failing;
    if (!shown) {
      EXPECT_EQ(shown.error(), "refused: " + std::string(c.failing));
    }
    EXPECT_FALSE(state.main_window_in_tray) << "cleared before the failing step";

    state.main_window_in_tray = true;
    app->clear_calls();
    auto focused = app::focus_main_window_body(ctx);
    EXPECT_EQ(window_calls(), c.focus_calls) << c.failing;
    EXPECT_EQ(!focused, focus_fails) << c.failing;
    EXPECT_FALSE(state.main_window_in_tray);
  }
}

TEST_F(MainWindow, FocusWithoutMainIsAnErrorAndDoesNotRecreate) {
  auto r = app::focus_main_window_body(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Main window not found");
  // ensure_main_window_at_route would have created the window here; focusing only reports that it
  // is missing.
  EXPECT_FALSE(app->window("main"));
}

TEST_F(MainWindow, ClosingMainHidesItAndOtherWindowsClose) {
  open("main");
  open("auth");
  // The close request passes through the fixture's window event handler, which keeps main alive
  // and hides it. This does not count as being in the tray, so the flag stays false. Other windows
  // get no such treatment and are gone afterwards.
  app->request_close("main");
  ASSERT_TRUE(app->window("main"));
  EXPECT_FALSE(app->window("main")->visible());
  EXPECT_FALSE(state.main_window_in_tray);
  app->request_close("auth");
  EXPECT_FALSE(app->window("auth"));
}

TEST_F(MainWindow, FocusChangesAreAnnouncedOnceTheySettle) {
  open("main");
  open("auth");
  // Each change of main restarts a 200 ms wait. The changes come at 0, 50 and 100 ms, so nothing
  // is sent at 299 and one event goes out at 300, carrying the last state, true. Counting from the
  // first change would have sent it at 200.
  app->focus_changed("main", true);
  clock.advance(milliseconds(50));
  app->focus_changed("main", false);
  clock.advance(milliseconds(50));
  app->focus_changed("auth", true);  // other windows do not count
  app->focus_changed("main", true);
  clock.advance(milliseconds(199));
  app->run_pending();
  EXPECT_TRUE(app->events().empty());
  clock.advance(milliseconds(1));
  app->run_pending();
  // Gives timers left over from the earlier changes time to fire; the count of one below shows
  // that none of them announces anything.
  clock.advance(milliseconds(500));
  app->run_pending();
  auto events = app->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "*");
  EXPECT_EQ(events[0].event, "fenlo://main-focus-changed");
  EXPECT_EQ(events[0].payload, json(true));

  // A later change starts a new wait, so settling once does not end the announcements.
  app->focus_changed("main", false);
  clock.advance(milliseconds(200));
  app->run_pending();
  ASSERT_EQ(app->events().size(), 2u);
  EXPECT_EQ(app->events()[1].payload, json(false));
}

TEST_F(MainWindow, PagesHearTheirOwnWindowsFocusAndBlur) {
  open("main");
  open("auth");
  app->focus_changed("main", true);
  app->focus_changed("main", false);
  app->focus_changed("auth", true);
  std::vector<std::string> heard;
  // These go to the one window concerned, at once and for each change, without the clock or the
  // loop moving. They are recorded apart from the delayed announcement, which is sent to every
  // window.
  for (const auto& e : app->window_events()) {
    EXPECT_TRUE(e.payload.is_null()) << e.event;
    heard.push_back(e.target + ":" + e.event);
  }
  EXPECT_EQ(heard, (std::vector<std::string>{"main:window://focus", "main:window://blur", "auth:window://focus"}));
}

TEST_F(MainWindow, AccountChangeEndsWhenItsWindowReloadsOrGoesAway) {
  open("main");
  open("meeting-overlay");
  state.account_change_owner.set("main");
  // Two near misses: the owner finishing a load and another window starting one. Only the owner
  // starting a load means its page is being replaced, and that is what clears the owner.
  app->page_load("main", desktop::PageLoad::Finished, "app://localhost/");
  app->page_load("meeting-overlay", desktop::PageLoad::Started, "app://localhost/");
  EXPECT_EQ(state.account_change_owner.get(), "main");
  app->page_load("main", desktop::PageLoad::Started, "app://localhost/");
  EXPECT_FALSE(state.account_change_owner.get());

  state.account_change_owner.set("meeting-overlay");
  // Destroying a window follows the same rule: the owner is forgotten when its own window goes,
  // not when another does.
  ASSERT_TRUE(app->window("main")->destroy());
  EXPECT_EQ(state.account_change_owner.get(), "meeting-overlay");
  ASSERT_TRUE(app->window("meeting-overlay")->destroy());
  EXPECT_FALSE(state.account_change_owner.get());
}

TEST_F(MainWindow, ForegroundActivationRetriesOnceAfterATaggedKeystroke) {
  open("main");
  auto main = app->window("main");
  const std::uint64_t id = *main->native_handle();

  // main is already in front, so asking is enough and no request to change is made.
  foreground.current = id;
  app::force_foreground_window(*main, foreground);
  EXPECT_EQ(foreground.calls, (std::vector<std::string>{"get"}));

  foreground.calls.clear();
  foreground.current = id + 100;
  app::force_foreground_window(*main, foreground);
  EXPECT_EQ(foreground.calls, (std::vector<std::string>{"get", "set"}));

  foreground.calls.clear();
  foreground.current = id + 100;
  // With every request refused, the second "set" fails as well. The log ends there, so there is
  // one retry and no loop.
  foreground.accept = false;
  app::force_foreground_window(*main, foreground);
  EXPECT_EQ(foreground.calls, (std::vector<std::string>{"get", "set", "keys", "set"}));
  // Both events name the same key and differ only in the flag. The earlier cases sent no keys, so
  // this is the complete list.
  EXPECT_EQ(foreground.sent, (std::vector<platform::KeyEvent>{{0xE8, false}, {0xE8, true}}));

  foreground.calls.clear();
  ASSERT_TRUE(main->destroy());
  // Without a handle the function returns before it even asks which window is in front.
  app::force_foreground_window(*main, foreground);  // no native handle any more
  EXPECT_TRUE(foreground.calls.empty());
}

// From a runtime thread the command's steps are queued to the main thread, never waited for, and
// the page still gets their outcome: the answer comes once the main thread ran them.
TEST_F(MainWindow, ShowMainWindowRunsItsStepsOnTheMainThreadAndAnswersTheirOutcome) {
  std::vector<std::thread> runtime;
  // Each task the dispatcher hands out gets a real thread, so the command runs off the main thread
  // as it would for a page.
  bridge::Dispatcher d(app, [&runtime](std::function<void()> task) { runtime.emplace_back(std::move(task)); });
  app::bind_window_commands(d, ctx);
  auto show = [&](std::optional<Result<json>>& answer) {
    desktop::InvokeRequest request{.command = "show_main_window", .payload = json{{"route", "/settings"}},
                                   .window_label = "tray-popup"};
    request.reply = desktop::Reply("show_main_window", [&answer](Result<json> r) { answer = std::move(r); });
    ASSERT_TRUE(d.dispatch_command(request));
    // After the join the command has queued its steps and no other thread is running, so checking
    // `answer` is not a race. The join would hang if the command waited for the main thread, which
    // is this one.
    for (auto& t : runtime) t.join();
    runtime.clear();
  };

  app->fail_op("main", "create", "no display");
  std::optional<Result<json>> refused;
  show(refused);
  EXPECT_FALSE(refused) << "answered before the main thread ran the steps";
  app->run_pending();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error(), "Failed to recreate main window: no display");

  app->clear_failures();
  app->clear_calls();
  std::optional<Result<json>> shown;
  show(shown);
  app->run_pending();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->value(), json(nullptr));
  // main did not exist, because the first attempt failed to create it, so this run creates it and
  // then goes through the usual steps.
  EXPECT_EQ(window_calls(), (std::vector<std::string>{"main.create", "main.show", "main.set_focus", "main.eval"}));
  // This log is not cleared between the two runs. One "get" and one "set" therefore also show that
  // the failed run never asked for the foreground.
  EXPECT_EQ(foreground.calls, (std::vector<std::string>{"get", "set"}));
}

// The foreground request reads the handle on the main thread, after the operations queued before it.
TEST_F(MainWindow, ForegroundActivationFromAnotherThreadWaitsItsTurnOnTheMainThread) {
  open("main");
  auto main = app->window("main");
  // The thread ends before the loop runs, so both calls have returned while their work is still
  // queued. `current` is empty at this point, which counts as another window being in front and
  // leads to the "set".
  std::thread([&] {
    (void)main->show();
    app::force_foreground_window(*main, foreground);
  }).join();
  EXPECT_TRUE(foreground.calls.empty());
  app->run_pending();
  EXPECT_EQ(foreground.calls, (std::vector<std::string>{"get", "set"}));
  EXPECT_EQ(foreground.current, main->id());
}

using OverlayTasks = Fixture;

TEST_F(OverlayTasks, MeetingOverlayShownAgainWithinTheDelayStaysVisible) {
  int hides = 0;
  auto hide_now = [&](desktop::App&) { ++hides; };
  // The current generation is handed over when the hide is scheduled and compared when it falls
  // due. At 30 ms the overlay is shown again and the number moves on, so at 60 ms the 50 ms delay
  // is over but the hide is dropped.
  app::hide_meeting_overlay_later(*app, state, state.meeting_overlay_generation.load(), hide_now);
  clock.advance(milliseconds(30));
  app->run_pending();
  state.meeting_overlay_generation++;  // shown again
  clock.advance(milliseconds(30));
  app->run_pending();
  EXPECT_EQ(hides, 0);

  // Scheduled with the new number, which nothing changes this time: still no hide at 49 ms, and
  // exactly one at 50.
  app::hide_meeting_overlay_later(*app, state, state.meeting_overlay_generation.load(), hide_now);
  clock.advance(milliseconds(49));
  app->run_pending();
  EXPECT_EQ(hides, 0);
  clock.advance(milliseconds(1));
  app->run_pending();
  EXPECT_EQ(hides, 1);
}

TEST_F(OverlayTasks, DictationOverlayIsKeptPlacedUntilItsGenerationMoves) {
  open("dictation-overlay");
  std::vector<std::pair<double, double>> placed;
  auto position = [&](desktop::Window&, double w, double h) { placed.emplace_back(w, h); };
  // Showing the overlay moves the number and keeps the new value, so the repeated placing knows
  // which showing it belongs to.
  std::uint64_t generation = ++state.dictation_overlay_generation;
  app::keep_dictation_overlay_placed(*app, state, app->get_window("dictation-overlay"), generation, 320, 60, position);
  app->run_pending();
  // The first placing happens without any time passing. Each further 100 ms adds one, which makes
  // four after three rounds.
  EXPECT_EQ(placed.size(), 1u);
  for (int i = 0; i < 3; ++i) {
    clock.advance(milliseconds(100));
    app->run_pending();
  }
  EXPECT_EQ(placed.size(), 4u);
  EXPECT_EQ(placed.back(), (std::pair<double, double>{320, 60}));

  // Any change of the number ends the repetition, so whoever hides the overlay has no timer to
  // cancel. Another 300 ms bring no fifth placing.
  state.dictation_overlay_generation++;  // hidden
  for (int i = 0; i < 3; ++i) {
    clock.advance(milliseconds(100));
    app->run_pending();
  }
  EXPECT_EQ(placed.size(), 4u);
  EXPECT_EQ(app->run_pending(), 0u) << "the run ended and left no timer behind";
}

// The pop-up's own hide goes through the core: only the pop-up's page may ask, and only the
// pop-up is hidden, whatever the payload names.
TEST(TrayPopupHide, HidesThePopupForItsOwnPageOnly) {
  test::StepClock clock;
  app::WindowState state;
  RecordingForeground foreground;
  // The app's handler needs the dispatcher and the dispatcher needs the app, so it starts without
  // one and set_app completes the pair before any command is bound. The shared fixture has no
  // invoke handler, so this test builds its own app.
  bridge::Dispatcher dispatcher(nullptr, nullptr);
  desktop::AppSpec decl;
  decl.invoke_handler([&dispatcher](desktop::InvokeRequest& r) { return dispatcher.dispatch_command(r); });
  auto app = HeadlessApp::create(std::move(decl), {}, clock);
  dispatcher.set_app(app);
  app::WindowContext ctx{*app, state, foreground};
  app::bind_window_commands(dispatcher, ctx);
  ASSERT_TRUE(app->create_window(window_config("main")));
  ASSERT_TRUE(app->create_window(window_config("tray-popup")));

  auto hide_from = [&](std::string label, json payload = json::object()) {
    std::optional<Result<json>> reply;
    app->invoke(label, "hide_tray_popup", std::move(payload), [&](Result<json> r) { reply = std::move(r); });
    app->run_pending();
    EXPECT_TRUE(reply.has_value()) << label;
    return reply.value_or(fail(std::string("no reply")));
  };

  // The label must match exactly: the empty one and the one with a trailing space are refused too.
  // Most of these windows do not exist, yet the answer is the same refusal, since the caller is
  // checked before any window is looked up.
  for (std::string other : {"main", "dictation-overlay", "meeting-overlay", "auth", "", "tray-popup "}) {
    auto r = hide_from(other);
    ASSERT_FALSE(r) << other;
    EXPECT_EQ(r.error(), app::kTrayPopupOnly);
  }
  EXPECT_TRUE(app->window("tray-popup")->visible());

  // A label in the payload is not read: the caller's own window is what gets hidden.
  auto hidden = hide_from("tray-popup", {{"label", "main"}});
  ASSERT_TRUE(hidden) << hidden.error();
  EXPECT_EQ(*hidden, json(nullptr));
  EXPECT_FALSE(app->window("tray-popup")->visible());
  EXPECT_TRUE(app->window("main")->visible());
  ASSERT_TRUE(hide_from("tray-popup")) << "hiding a hidden pop-up is fine";

  // The caller's label is still the permitted one, so the check passes and the lookup fails, with
  // an error of its own.
  ASSERT_TRUE(app->window("tray-popup")->destroy());
  auto gone = hide_from("tray-popup");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), app::kTrayPopupNotFound);
}

}  // namespace
}  // namespace fenlo
