// Real windows under a private Xvfb: pages from the app's scheme, commands and events through the
// real bridge, a foreign page kept away from it, and a second launch of the real binary.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "desktop/builder.hpp"
#include "desktop/gtk/gtk_app.hpp"
#include "support/map_assets.hpp"
#include "app/framework_commands.hpp"
#include "app/startup.hpp"

namespace fenlo::desktop {
namespace {

using test::MapAssets;

// The steps run one after another, each awaited, so a failed one ends the chain with an 'error'
// report. The two inner try blocks turn the expected rejections into reports instead. The listen
// call comes before the 'listening' report because the handler emits 'ping' on receiving that
// report.
constexpr std::string_view kAppPage = R"HTML(<!doctype html><html><body><script>
(async () => {
  const f = window.__FENLO__;
  const report = (what, value) => f.invoke('report', { what, value });
  try {
    await report('label', f.windowLabel);
    await report('echo', await f.invoke('echo', { n: 41 }));
    try { await f.invoke('fails', {}); } catch (e) { await report('fails', e); }
    try { await f.invoke('no_such_command', {}); } catch (e) { await report('missing', e); }
    await report('later', await f.invoke('later', {}));
    f.listen('ping', (p) => report('ping', p));
    await report('listening', true);
  } catch (e) {
    report('error', String(e));
  }
})();
</script></body></html>)HTML";

// A page of another origin that knows how the channel is named but not the key.
constexpr std::string_view kForeignPage = R"HTML(<!doctype html><html><body><script>
const report = (r) => { location.href = 'evil://site/report?' + encodeURIComponent(r); };
const bridge = typeof window.__FENLO__;
const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.fenlo;
if (!h) report('nohandler:' + bridge);
else h.postMessage(JSON.stringify({ key: 'guess', cmd: 'echo', args: { n: 1 } }))
  .then((t) => report('answered:' + bridge + ':' + t), (e) => report('refused:' + bridge));
</script></body></html>)HTML";

// The /proc folders of the web processes this program started (WebKit names them by their
// executable).
std::vector<std::filesystem::path> own_web_process_folders() {
  std::vector<std::filesystem::path> folders;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    // Entries of /proc that are not processes, and processes that ended since the listing, yield
    // no line here and are skipped.
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The name in parentheses may itself hold spaces or parentheses, so its end is the last ')'
    // and its start the first '('.
    const auto close = line.rfind(')');
    const auto open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    // Skips the parenthesis and the space after it. For "812 (WebKitWebProces) S 700 ..." close is
    // 20, the rest starts at 22, and state and parent read as S and 700.
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    // The kernel keeps 15 characters of a process name, so WebKitWebProcess appears here without
    // its last letter.
    if (parent == getpid() && line.substr(open + 1, close - open - 1).starts_with("WebKitWebProces")) {
      folders.push_back(entry.path());
    }
  }
  return folders;
}

int own_web_processes() { return static_cast<int>(own_web_process_folders().size()); }

// The names of the threads of the web processes this program started.
std::vector<std::string> own_web_process_threads() {
  std::vector<std::string> names;
  for (const auto& folder : own_web_process_folders()) {
    // With an error code, a process that ended since the lookup gives an empty listing instead of
    // an exception.
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(folder / "task", error)) {
      std::string name;
      // A thread that ended meanwhile leaves the name empty, and the empty name is still listed.
      std::getline(std::ifstream(task.path() / "comm"), name);
      names.push_back(name);
    }
  }
  return names;
}

// What the handlers of the first test record, guarded by the mutex. Reports are keyed by their
// 'what', so a repeated one replaces the earlier. An empty foreign_result means the foreign page
// has not reported yet.
struct Recorded {
  std::mutex mutex;
  std::map<std::string, json> reports;
  std::vector<std::string> invoked_from;
  std::string foreign_result;
};

// The main window's page works through its commands while a second window shows the foreign page.
// The two finish in no fixed order, so the run ends when both the 'ping' report and the foreign
// page's result are in.
TEST(GtkWindow, PagesTalkToTheCoreOnlyFromTheAppOrigin) {
  auto assets = std::make_shared<MapAssets>();
  assets->files["/index.html"] = std::string(kAppPage);
  Recorded rec;
  std::vector<std::thread> workers;
  AppPtr app;
  // Takes the mutex itself, and std::mutex is not recursive, so callers must have released theirs.
  // That is why the handlers below lock in small inner blocks.
  auto finish_when_done = [&] {
    std::lock_guard lock(rec.mutex);
    if (rec.reports.contains("ping") && !rec.foreign_result.empty()) app->exit(0);
  };

  AppSpec decl;
  // The foreign page has no bridge to report through, so it navigates to /report on its own origin
  // and this handler reads the result from the query. Any other path serves the page.
  decl.register_uri_scheme("evil", [&](const SchemeRequest& request, SchemeResponder responder) {
    if (request.path == "/report") {
      // The query stays percent-encoded. Without a '?' find gives npos, which plus one wraps to 0,
      // and the whole address is kept.
      std::string query = request.uri.substr(request.uri.find('?') + 1);
      {
        std::lock_guard lock(rec.mutex);
        rec.foreign_result = query;
      }
      finish_when_done();
      responder.respond({.status = 200, .mime_type = "text/html", .body = "done", .headers = {}});
    } else {
      responder.respond({.status = 200, .mime_type = "text/html", .body = std::string(kForeignPage), .headers = {}});
    }
  });
  // Every call is recorded with its window before it is answered, so even an unknown command from
  // the wrong window would show in invoked_from. Returning false means the command is not handled
  // here, and the page gets the "not found" error.
  decl.invoke_handler([&](InvokeRequest& request) {
    {
      std::lock_guard lock(rec.mutex);
      rec.invoked_from.push_back(request.window_label + ":" + request.command);
    }
    const json& args = std::get<json>(request.payload);
    if (request.command == "report") {
      {
        std::lock_guard lock(rec.mutex);
        rec.reports[args.at("what").get<std::string>()] = args.value("value", json());
      }
      // The events wait for this report because the page has a listener from here on. Sent
      // earlier, they could pass unheard, and the test would run into its time limit.
      if (args.at("what") == "listening") {
        (void)app->emit_to("evil", "ping", json{{"secret", true}});
        (void)app->emit("ping", json{{"n", 1}});
      }
      request.reply.ok(nullptr);
      finish_when_done();
    } else if (request.command == "echo") {
      request.reply.ok(args.at("n").get<int>() + 1);
    } else if (request.command == "fails") {
      request.reply.error("it failed");
    } else if (request.command == "later") {
      // Answered from another thread after the handler returned.
      workers.emplace_back([reply = request.reply] {
        // Leaves the handler time to return first, so the page's call is pending for about 30 ms.
        // The thread holds its own copy of the reply, since the request is only a reference into
        // the caller.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        reply.ok("late");
      });
    } else {
      return false;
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
  // The handlers hold app by reference and it is null until here, so it must be set before run()
  // lets them be called.
  app = (*runner)->handle();

  int code = (*runner)->run([&](App& a, const RunEvent& event) {
    if (event.kind == RunEventKind::Ready) {
      WindowConfig evil;
      evil.label = "evil";
      evil.url = "evil://site/";
      ASSERT_TRUE(a.create_window(evil));
      // The time limit ends a stuck run with code 1, so the test fails at the check of the code
      // rather than hanging.
      a.run_on_main_after(std::chrono::seconds(60), [&a] { a.exit(1); });
    }
  });
  // Destroying a thread that was not joined would terminate the whole program.
  for (auto& w : workers) w.join();
  EXPECT_EQ(code, 0) << "timed out";

  std::lock_guard lock(rec.mutex);
  EXPECT_EQ(rec.reports["label"], "main");
  EXPECT_EQ(rec.reports["echo"], 42);
  EXPECT_EQ(rec.reports["fails"], "it failed");
  EXPECT_EQ(rec.reports["missing"], "Command no_such_command not found");
  EXPECT_EQ(rec.reports["later"], "late");
  EXPECT_EQ(rec.reports["ping"], (json{{"n", 1}}));
  // The encoded form of "refused:undefined": the message handler was there but rejected the
  // guessed key, and the page had no __FENLO__ object. A missing handler or an answer would give
  // another prefix.
  EXPECT_EQ(rec.foreign_result, "refused%3Aundefined");
  for (const auto& call : rec.invoked_from) EXPECT_TRUE(call.starts_with("main:")) << call;
}

// The first instance runs in this process with a hidden window. The second is the real binary,
// started from setup, which must pass on its link and leave with code 0.
TEST(GtkWindow, SecondLaunchOfTheProgramHandsItsDeepLinkToTheFirst) {
  // The process id keeps test programs running side by side from sharing a socket.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("fenlo-gtk-si-{}", ::getpid());
  std::filesystem::create_directories(dir);
  app::WindowState state;
  app::NoForeground foreground;
  app::Startup startup{.state = state, .foreground = foreground};
  startup.instance_socket = dir / "fenlo.sock";  // where the real binary looks with this runtime dir
  startup.build_app_context = [] {
    AppConfig config;
    WindowConfig main;
    main.label = "main";
    main.url = "/";
    main.visible = false;
    config.windows.push_back(main);
    config.deep_link_schemes = {"zidodad-ozarozi"};
    config.assets = std::make_shared<MapAssets>();
    return config;
  };
  startup.backend = [](AppSpec decl, AppConfig config) { return gtk::build(std::move(decl), std::move(config), {}); };

  std::vector<std::string> links;
  std::atomic<int> second_exit{-1};
  std::thread second;
  startup.setup = [&](App& app) -> Result<void> {
    // The listener is in place before the second launch starts, so its link cannot arrive unheard.
    // The exit is posted to the main thread rather than called from within the callback.
    app.on_deep_links([&](const std::vector<std::string>& urls) {
      links = urls;
      app.run_on_main([&app] { app.exit(0); });
    });
    // std::system blocks until the second program ends. On the main thread that would stop the
    // loop which has to take the link.
    second = std::thread([&, runtime = dir.string()] {
      // Both variables point into the test's folder, so the binary finds this socket and stays out
      // of the user's own folders. The single quotes keep the shell from interpreting the '?' in
      // the link.
      std::string command = fmt::format("XDG_RUNTIME_DIR='{}' HOME='{}' '{}' 'zidodad-ozarozi://callback?code=xyz' >/dev/null 2>&1",
                                        runtime, runtime, FENLO_BINARY);
      int status = std::system(command.c_str());
      // A program killed by a signal has no exit code and counts as 255. The initial -1 would mean
      // the launch never came back.
      second_exit = WIFEXITED(status) ? WEXITSTATUS(status) : 255;
    });
    app.run_on_main_after(std::chrono::seconds(60), [&app] { app.exit(1); });
    return {};
  };
  int code = run(startup);
  // The loop may end before the second program does; after the join its exit code is final.
  second.join();
  EXPECT_EQ(code, 0) << "timed out";
  EXPECT_EQ(second_exit.load(), 0);
  EXPECT_EQ(links, (std::vector<std::string>{"zidodad-ozarozi://callback?code=xyz"}));
  // The instance is let go before the folder that holds its socket is removed.
  startup.instance.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace fenlo::desktop

namespace fenlo::desktop {
namespace {

// Presses and releases a key combination as the X server would deliver it from a keyboard.
void press_combo(Display* x, std::initializer_list<KeySym> keys) {
  // Keys go down in the given order and up in reverse, so modifiers enclose the main key: Control,
  // Shift, K down, then K, Shift, Control up. The last argument is a delay in milliseconds, and
  // CurrentTime is 0, so there is none.
  for (KeySym k : keys) XTestFakeKeyEvent(x, XKeysymToKeycode(x, k), True, CurrentTime);
  for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) {
    XTestFakeKeyEvent(x, XKeysymToKeycode(x, *it), False, CurrentTime);
  }
  // Sends the buffered requests now; otherwise they would wait in this connection until some later
  // call.
  XFlush(x);
}

// One undecorated overlay window, "pill", at (10, 10) showing an empty page.
AppConfig pill_app(double width, double height) {
  AppConfig config;
  WindowConfig pill;
  pill.label = "pill";
  pill.url = "/";
  pill.width = width;
  pill.height = height;
  pill.x = 10;
  pill.y = 10;
  // Without a frame the content starts at the window's own corner, so the tests can compare
  // positions and sizes exactly.
  pill.decorations = false;
  config.windows.push_back(pill);
  config.assets = std::make_shared<MapAssets>();
  return config;
}

// An overlay over the app the user dictates into never takes the keyboard focus: the input hint
// says so to any window manager, and a click leaves the X focus where it was.
TEST(GtkWindow, UnfocusableWindowKeepsTheFocusWhereItWas) {
  AppConfig config = pill_app(120, 40);
  config.windows[0].focus = false;
  config.windows[0].focusable = false;
  auto runner = gtk::build(AppSpec{}, std::move(config), {});
  ASSERT_TRUE(runner) << runner.error();
  // A connection of the test's own, apart from the toolkit's, so the checks see what the X server
  // holds and not what the toolkit believes.
  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  bool checked = false;
  int code = (*runner)->run([&](App& a, const RunEvent& event) {
    if (event.kind != RunEventKind::Ready) return;
    // Gives the window time to be mapped before it is examined and clicked.
    a.run_on_main_after(std::chrono::milliseconds(300), [&, x] {
      auto handle = a.get_window("pill")->native_handle();
      ASSERT_TRUE(handle);
      XWMHints* hints = XGetWMHints(x, static_cast<::Window>(*handle));
      ASSERT_NE(hints, nullptr);
      // The input field has a meaning only when this flag is set, so both are checked.
      EXPECT_TRUE(hints->flags & InputHint);
      EXPECT_FALSE(hints->input);
      XFree(hints);
      ::Window before = 0;
      int revert = 0;
      XGetInputFocus(x, &before, &revert);
      // With no source window and the root as destination the position is absolute. (30, 20) lies
      // within the pill, which covers 10 to 129 across and 10 to 49 down.
      XWarpPointer(x, None, DefaultRootWindow(x), 0, 0, 0, 0, 30, 20);
      XTestFakeButtonEvent(x, 1, True, CurrentTime);
      XTestFakeButtonEvent(x, 1, False, CurrentTime);
      // Waits until the server has processed the click. The 200 ms after it are for the toolkit,
      // which would take the focus in reaction.
      XSync(x, False);
      a.run_on_main_after(std::chrono::milliseconds(200), [&, x, before] {
        ::Window after = 0;
        int revert_after = 0;
        XGetInputFocus(x, &after, &revert_after);
        EXPECT_EQ(after, before);
        checked = true;
        a.exit(0);
      });
    });
  });
  EXPECT_EQ(code, 0);
  // Set only after the last comparison. A failed ASSERT in a callback leaves just that callback,
  // so the exit code alone would not show that the checks ran.
  EXPECT_TRUE(checked);
  XCloseDisplay(x);
}

// The overlay's drag through the framework commands on a real window: a physical move lands on
// the X server, and the window's place and size and the screen read back as the page sees them.
TEST(GtkWindow, PageMovesItsWindowAndReadsItBack) {
  AppConfig config = pill_app(200, 80);
  auto runner = gtk::build(AppSpec{}, std::move(config), {});
  ASSERT_TRUE(runner) << runner.error();
  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  std::map<std::string, Result<json>> answers;
  bool checked = false;
  int code = (*runner)->run([&](App& a, const RunEvent& event) {
    if (event.kind != RunEventKind::Ready) return;
    // The services look the app up through a weak pointer at each use and so do not extend its
    // life.
    app::FrameworkServices services{.app = [weak = std::weak_ptr<App>((*runner)->handle())] { return weak.lock(); }};
    // Sends a command as the pill's page would and files the answer under the command's name. It
    // is local to the Ready callback, so the timers below, which run after that has returned, take
    // copies of it.
    auto call = [&, services](std::string command, json payload) {
      InvokeRequest request{.command = command, .payload = std::move(payload), .window_label = "pill"};
      request.reply = Reply(command, [&answers, command](Result<json> r) { answers.insert_or_assign(command, std::move(r)); });
      EXPECT_TRUE(app::dispatch_framework_command(services, request)) << command;
    };
    a.run_on_main_after(std::chrono::milliseconds(300), [&, call, x] {
      // The braces build {"value": {"Physical": {"x": 321, "y": 123}}}, a position in device
      // pixels.
      call("plugin:window|set_position", {{"value", {{"Physical", {{"x", 321}, {"y", 123}}}}}});
      // The move reaches the server asynchronously, so reading back at once could still give (10,
      // 10).
      a.run_on_main_after(std::chrono::milliseconds(300), [&, call, x] {
        for (auto name : {"outer_position", "outer_size", "scale_factor", "available_monitors"}) {
          call(fmt::format("plugin:window|{}", name), json::object());
        }
        auto handle = a.get_window("pill")->native_handle();
        ASSERT_TRUE(handle);
        int rx = 0, ry = 0;
        ::Window child = 0;
        // Translates the window's own (0, 0) to root coordinates, which checks the place
        // independently of the position command's answer.
        XTranslateCoordinates(x, static_cast<::Window>(*handle), DefaultRootWindow(x), 0, 0, &rx, &ry, &child);
        EXPECT_EQ(rx, 321);
        EXPECT_EQ(ry, 123);
        checked = true;
        a.exit(0);
      });
    });
  });
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(checked);
  ASSERT_TRUE(answers.at("plugin:window|set_position")) << answers.at("plugin:window|set_position").error();
  EXPECT_EQ(answers.at("plugin:window|outer_position").value(), json({{"x", 321}, {"y", 123}}));
  EXPECT_EQ(answers.at("plugin:window|outer_size").value(), json({{"width", 200}, {"height", 80}}));
  EXPECT_EQ(answers.at("plugin:window|scale_factor").value(), 1.0);
  const json monitors = answers.at("plugin:window|available_monitors").value();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0]["position"], json({{"x", 0}, {"y", 0}}));
  // The expected size comes from the server, so the test holds for any screen size Xvfb was
  // started with. The connection must therefore stay open until here.
  EXPECT_EQ(monitors[0]["size"], json({{"width", DisplayWidth(x, DefaultScreen(x))}, {"height", DisplayHeight(x, DefaultScreen(x))}}));
  EXPECT_EQ(monitors[0]["scaleFactor"], 1.0);
  XCloseDisplay(x);
}

// A runtime thread's window operations are queued, never waited for: while the main thread is held
// in a long callback, the thread's show() answers at once; the window shows once the loop turns,
// and a show then hide from one thread leaves it hidden.
TEST(GtkWindow, ARuntimeThreadsOperationsDoNotWaitForABusyMainLoop) {
  AppConfig config = pill_app(160, 60);
  config.windows[0].visible = false;
  auto runner = gtk::build(AppSpec{}, std::move(config), {});
  ASSERT_TRUE(runner) << runner.error();
  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  // Asks the X server whether the window is mapped, where is_visible() gives the app's own view of
  // it.
  auto map_state = [x](Window& w) {
    XWindowAttributes attributes{};
    XGetWindowAttributes(x, static_cast<::Window>(*w.native_handle()), &attributes);
    return attributes.map_state;
  };
  // The optionals stay empty when their step never ran. An empty one equals neither true nor
  // false, so the checks at the end fail then too.
  std::optional<Result<void>> answered_while_busy;
  std::optional<bool> visible_while_busy, visible_after_turn, mirror_after_turn, visible_at_end;
  int mapped_after_turn = -1, mapped_at_end = -1;
  int code = (*runner)->run([&](App& a, const RunEvent& event) {
    if (event.kind != RunEventKind::Ready) return;
    a.run_on_main_after(std::chrono::seconds(60), [&a] { a.exit(1); });
    auto w = a.get_window("pill");
    std::promise<Result<void>> shown;
    auto answer = shown.get_future();
    std::thread runtime([&shown, w] { shown.set_value(w->show()); });
    // The main loop cannot turn while this callback runs; the bound only keeps a waiting caller
    // from hanging the test.
    if (answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready) answered_while_busy = answer.get();
    runtime.join();
    // The show is queued but the loop has not turned, so the window must still read as hidden.
    visible_while_busy = *w->is_visible();
    // Posted after the show was queued, so the show has run by the time this callback does.
    a.run_on_main([&, w] {
      visible_after_turn = *w->is_visible();
      // The main thread is blocked in the join meanwhile, so a read that waited for the main loop
      // would never return.
      std::thread reader([&, w] { mirror_after_turn = *w->is_visible(); });
      reader.join();
      a.run_on_main_after(std::chrono::milliseconds(300), [&, w] {
        mapped_after_turn = map_state(*w);
        std::thread second([w] {
          (void)w->show();
          (void)w->hide();
        });
        // Waits for both calls to be made, not for their effect; the window settles in the 300 ms
        // after this callback.
        second.join();
        a.run_on_main_after(std::chrono::milliseconds(300), [&, w] {
          visible_at_end = *w->is_visible();
          mapped_at_end = map_state(*w);
          a.exit(0);
        });
      });
    });
  });
  XCloseDisplay(x);
  EXPECT_EQ(code, 0) << "timed out";
  ASSERT_TRUE(answered_while_busy) << "the runtime thread waited for the main loop";
  EXPECT_TRUE(answered_while_busy->has_value()) << answered_while_busy->error();
  EXPECT_EQ(visible_while_busy, false) << "the show ran before the loop turned";
  EXPECT_EQ(visible_after_turn, true);
  EXPECT_EQ(mirror_after_turn, true) << "another thread reads what the main thread saw";
  EXPECT_EQ(mapped_after_turn, IsViewable);
  EXPECT_EQ(visible_at_end, false);
  EXPECT_EQ(mapped_at_end, IsUnmapped);
}

// Timers lay out the run: Shift+K at 50 ms, the full combination at 100, unregistering at 400, the
// combination again at 450, the end at 800. Just the press at 100 ms may be reported.
TEST(GtkWindow, GlobalShortcutReportsPressAndRelease) {
  std::vector<std::string> seen;
  AppSpec decl;
  decl.on_shortcut = [&](const std::string& accelerator, ShortcutState state) {
    seen.push_back(accelerator + (state == ShortcutState::Pressed ? ":down" : ":up"));
  };
  auto runner = gtk::build(std::move(decl), {}, {});
  ASSERT_TRUE(runner) << runner.error();
  AppPtr app = (*runner)->handle();
  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  int code = (*runner)->run([&](App& a, const RunEvent& event) {
    if (event.kind != RunEventKind::Ready) return;
    ASSERT_TRUE(a.shortcuts().register_shortcut("CommandOrControl+Shift+K"));
    // Another spelling of the same keys is refused as a duplicate, so letter case and modifier
    // aliases do not count. The name of an unknown key is refused as well.
    auto again = a.shortcuts().register_shortcut("ctrl+shift+k");
    EXPECT_FALSE(again);
    EXPECT_FALSE(a.shortcuts().register_shortcut("Control+Nonsense"));
    a.run_on_main_after(std::chrono::milliseconds(50), [x] { press_combo(x, {XK_Shift_L, XK_k}); });  // not ours
    a.run_on_main_after(std::chrono::milliseconds(100), [x] { press_combo(x, {XK_Control_L, XK_Shift_L, XK_k}); });
    a.run_on_main_after(std::chrono::milliseconds(400), [&a] {
      ASSERT_TRUE(a.shortcuts().unregister_shortcut("Control+Shift+K"));
    });
    a.run_on_main_after(std::chrono::milliseconds(450), [x] { press_combo(x, {XK_Control_L, XK_Shift_L, XK_k}); });
    a.run_on_main_after(std::chrono::milliseconds(800), [&a] { a.exit(0); });
  });
  XCloseDisplay(x);
  EXPECT_EQ(code, 0);
  // One press and one release, named as first registered and not in the other spellings used
  // since.
  EXPECT_EQ(seen, (std::vector<std::string>{"CommandOrControl+Shift+K:down", "CommandOrControl+Shift+K:up"}));
}

// Both listen calls are awaited before 'listening' is reported, so no focus change made after that
// report can be missed.
constexpr std::string_view kFocusPage = R"HTML(<!doctype html><html><body><script>
(async () => {
  const f = window.__FENLO__;
  await f.listen('window://focus', (p) => f.invoke('report', { what: 'focus', value: p }));
  await f.listen('window://blur', (p) => f.invoke('report', { what: 'blur', value: p }));
  await f.invoke('report', { what: 'listening' });
})();
</script></body></html>)HTML";

// Each page hears of its own window's focus changes, and of no other window's.
TEST(GtkWindow, PagesHearTheirWindowGainAndLoseFocus) {
  auto assets = std::make_shared<MapAssets>();
  assets->files["/index.html"] = std::string(kFocusPage);
  std::mutex mutex;
  std::vector<std::string> heard;
  int listening = 0;
  int web_processes = 0;
  AppPtr app;
  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  // Sets the X focus directly, with no window manager involved. X accepts this only for a viewable
  // window, so it is called after the pages have loaded.
  auto focus = [&](std::string_view label) {
    auto handle = app->get_window(label)->native_handle();
    ASSERT_TRUE(handle) << handle.error();
    XSetInputFocus(x, static_cast<::Window>(*handle), RevertToParent, CurrentTime);
    XFlush(x);
  };

  AppSpec decl;
  decl.invoke_handler([&](InvokeRequest& request) {
    if (request.command != "report") return false;
    const json& args = std::get<json>(request.payload);
    const std::string what = args.at("what").get<std::string>();
    request.reply.ok(nullptr);
    std::lock_guard lock(mutex);
    if (what == "listening") {
      // Both pages listen: move the focus into one window, then into the other.
      if (++listening == 2) {
        // Counted now, when both pages have reported and their web process is certain to be
        // running.
        web_processes = own_web_processes();
        // The gaps let each change reach its page before the next: main gains the focus at 100 ms
        // and loses it to second at 600, which leaves 600 ms for the last reports.
        app->run_on_main_after(std::chrono::milliseconds(100), [&] { focus("main"); });
        app->run_on_main_after(std::chrono::milliseconds(600), [&] { focus("second"); });
        app->run_on_main_after(std::chrono::milliseconds(1200), [&] { app->exit(0); });
      }
      return true;
    }
    EXPECT_TRUE(args.value("value", json()).is_null()) << "no payload";
    heard.push_back(request.window_label + ":" + what);
    return true;
  });

  AppConfig config;
  for (const char* label : {"main", "second"}) {
    WindowConfig window;
    window.label = label;
    window.url = "/";
    window.focus = false;
    config.windows.push_back(window);
  }
  config.assets = assets;
  auto runner = gtk::build(std::move(decl), std::move(config), {});
  ASSERT_TRUE(runner) << runner.error();
  app = (*runner)->handle();
  int code = (*runner)->run([&](App& a, const RunEvent& event) {
    if (event.kind == RunEventKind::Ready) a.run_on_main_after(std::chrono::seconds(60), [&a] { a.exit(1); });
  });
  XCloseDisplay(x);
  EXPECT_EQ(code, 0) << "timed out";
  std::lock_guard lock(mutex);
  // Pages hear their events in order, but two pages' deliveries do not keep an order between
  // them; the window the X server focused while they mapped may lose its focus first.
  std::map<std::string, std::vector<std::string>> by_window;
  // Splits at the colon: "main:blur" adds "blur" to the list of "main".
  for (const auto& h : heard) by_window[h.substr(0, h.find(':'))].push_back(h.substr(h.find(':') + 1));
  const auto& main_heard = by_window["main"];
  const auto& second_heard = by_window["second"];
  const auto all = fmt::format("{}", fmt::join(heard, ", "));
  ASSERT_GE(main_heard.size(), 2u) << all;
  // The last two entries are compared, since a focus change from the time of mapping may come
  // before them.
  EXPECT_EQ(std::vector<std::string>(main_heard.end() - 2, main_heard.end()), (std::vector<std::string>{"focus", "blur"}))
      << all;
  ASSERT_FALSE(second_heard.empty()) << all;
  EXPECT_EQ(second_heard.back(), "focus") << all;
  // The lookups above create both labels even if nothing was heard, so a size of 2 means that no
  // other window reported.
  EXPECT_EQ(by_window.size(), 2u) << all;
  EXPECT_EQ(web_processes, 1) << "both pages run in one web process";
}

// The views draw without GPU compositing, the related view too: the web process their pages share
// runs no compositor thread and no GL renderer. With compositing on it runs a threaded compositor
// and, without a GPU, one software GL thread per core, which cost memory and idle time.
TEST(GtkWindow, PagesDrawWithoutCompositingOrGl) {
  auto assets = std::make_shared<MapAssets>();
  assets->files["/index.html"] = "<!doctype html><html><body><h1>Drawn</h1><p>by the processor</p></body></html>";
  std::vector<std::string> threads;
  int loaded = 0;
  AppPtr app;
  AppSpec decl;
  decl.page_load_handler([&](Window&, PageLoad load, const std::string&) {
    // The count goes up for finished loads alone, and the second of them starts the check once.
    if (load != PageLoad::Finished || ++loaded != 2) return;
    // Time for both pages to draw: a compositor starts with its first frame at the latest.
    app->run_on_main_after(std::chrono::milliseconds(500), [&] {
      // Read before the exit, while the web process is still there to be listed.
      threads = own_web_process_threads();
      app->exit(0);
    });
  });
  AppConfig config;
  for (const char* label : {"main", "second"}) {
    WindowConfig window;
    window.label = label;
    window.url = "/";
    config.windows.push_back(window);
  }
  config.assets = assets;
  auto runner = gtk::build(std::move(decl), std::move(config), {});
  ASSERT_TRUE(runner) << runner.error();
  app = (*runner)->handle();
  int code = (*runner)->run([&](App& a, const RunEvent& event) {
    if (event.kind == RunEventKind::Ready) a.run_on_main_after(std::chrono::seconds(60), [&a] { a.exit(1); });
  });
  EXPECT_EQ(code, 0) << "timed out";
  // Without this check an empty list of threads would pass the next one and prove nothing.
  ASSERT_FALSE(threads.empty()) << "no web process";
  std::vector<std::string> drawing_threads;
  // llvmpipe is Mesa's software renderer and numbers its threads, so the start of the name is
  // compared; "Compositor" may stand anywhere in it.
  std::copy_if(threads.begin(), threads.end(), std::back_inserter(drawing_threads), [](const std::string& name) {
    return name.find("Compositor") != std::string::npos || name.starts_with("llvmpipe");
  });
  EXPECT_TRUE(drawing_threads.empty()) << fmt::format("{}", drawing_threads);
}

}  // namespace
}  // namespace fenlo::desktop
