// The framework commands pages call, through the recording backend's bridge: what each does, and
// the arguments and links it refuses.
#include <gtest/gtest.h>

#include <thread>

#include "desktop/headless/headless.hpp"
#include "support/clocks.hpp"
#include "app/framework_commands.hpp"
#include "platform/clipboard.hpp"
#include "platform/fake/fake_platform.hpp"

namespace fenlo {
namespace {

using desktop::json;
using desktop::headless::HeadlessApp;

// Sends framework commands from a page through a headless app, whose invoke handler passes each
// request to dispatch_framework_command, and checks what reached the fake platform, the window and
// the app's records. The fixture's `call` sends one request, pumps the main loop and returns the
// reply, so a test reads as if commands were synchronous. Clock, platform, clipboard and services
// sit above the app in the fixture because its handler works through them. Refusal tests look at
// the error and also at the records, to show that a bad argument had no effect.
struct FrameworkCommands : ::testing::Test {
  test::StepClock clock;
  platform::fake::FakePlatform platform;
  platform::SystemClipboard clipboard{platform, clock};
  // `app` is a callback because this table is initialised before the `app` member: the lambda
  // reads that member only when a command runs. `run_blocking` runs its task inline, so no test
  // has to wait for a worker thread.
  app::FrameworkServices services{
      .app = [this] { return std::static_pointer_cast<desktop::App>(app); },
      .clipboard = &clipboard,
      .version = "1.2.3",
      .run_blocking = [](std::function<void()> task) { task(); },
  };
  // Stays last: members initialise in declaration order and make_app already uses `clock`.
  // Destruction runs the other way, so the fixture lets go of the app while the services its
  // handler reads still exist.
  std::shared_ptr<HeadlessApp> app = make_app();

  std::shared_ptr<HeadlessApp> make_app() {
    desktop::AppSpec decl;
    decl.invoke_handler([this](desktop::InvokeRequest& r) { return app::dispatch_framework_command(services, r); });
    desktop::WindowConfig main;
    main.label = "main";
    main.url = "/";
    main.background_color = "#F1EEE6";
    desktop::AppConfig config;
    config.windows.push_back(main);
    auto created = HeadlessApp::create(std::move(decl), std::move(config), clock);
    // On this backend `run` returns instead of blocking, which lets the fixture hand the app over
    // and pump it later with run_pending.
    created->run([](desktop::App&, const desktop::RunEvent&) {});
    return created;
  }

  // The reply may arrive during `invoke` or during the single pump after it. A command that has
  // not answered by then gives the error "no answer" rather than a hang. `label` names the window
  // the request comes from.
  Result<json> call(std::string command, json payload, std::string label = "main") {
    std::optional<Result<json>> answer;
    app->invoke(label, std::move(command), std::move(payload), [&](Result<json> r) { answer = std::move(r); });
    app->run_pending();
    if (!answer) return fail("no answer");
    return *answer;
  }
};

TEST_F(FrameworkCommands, EachCommandReachesWhatItNames) {
  EXPECT_EQ(call("plugin:app|version", json::object()).value(), "1.2.3");

  ASSERT_TRUE(call("plugin:clipboard-manager|write_text", {{"text", "copied line"}}));
  EXPECT_EQ(platform.clipboard_text(), "copied line");

  // Rich text lands as the Windows HTML format, its header's offsets framing the fragment.
  ASSERT_TRUE(call("plugin:clipboard-manager|write_html", {{"html", "<b>Grüße</b>"}, {"altText", "Grüße"}}));
  EXPECT_EQ(platform.clipboard_text(), "Grüße");
  const auto* html = platform.clipboard_format(std::string(platform::kHtmlClipboardFormat));
  ASSERT_NE(html, nullptr);
  const std::string document(html->data.begin(), html->data.end());
  // Searching for the key with its colon finds the header field, not a marker such as
  // <!--StartFragment-->. The offsets count bytes, as std::string does: "<b>Grüße</b>" has 12
  // characters but 14 UTF-8 bytes, so EndFragment minus StartFragment must be 14.
  auto offset = [&](const std::string& key) {
    auto at = document.find(key + ":");
    return at == std::string::npos ? std::string::npos : std::stoul(document.substr(at + key.size() + 1, 10));
  };
  EXPECT_EQ(document.substr(offset("StartFragment"), offset("EndFragment") - offset("StartFragment")), "<b>Grüße</b>");
  EXPECT_TRUE(document.substr(offset("StartHTML")).starts_with("<html>"));
  // The HTML runs to the last stored byte, so no terminating zero or padding follows it.
  EXPECT_EQ(offset("EndHTML"), document.size());
  ASSERT_TRUE(call("plugin:clipboard-manager|write_html", {{"html", "<i>x</i>"}}));
  EXPECT_EQ(platform.clipboard_text(), "<i>x</i>") << "no alternative given: the HTML as written";

  ASSERT_TRUE(call("plugin:shell|open", {{"path", "https://example.org/help"}}));
  ASSERT_TRUE(call("plugin:shell|open", {{"path", "mailto:support@example.org"}}));
  EXPECT_EQ(app->opened(), (std::vector<std::string>{"https://example.org/help", "mailto:support@example.org"}));

  ASSERT_TRUE(call("plugin:event|emit", {{"event", "settings-changed"}, {"payload", {{"a", 1}}}}));
  // `target` may be a plain label or an object carrying one. This call leaves out the payload,
  // which pages then receive as null, while a plain `emit` is addressed to "*".
  ASSERT_TRUE(call("plugin:event|emit_to", {{"target", "main"}, {"event", "snippets:sync"}}));
  ASSERT_TRUE(call("plugin:event|emit_to", {{"target", {{"kind", "WebviewWindow"}, {"label", "main"}}}, {"event", "x"}}));
  auto events = app->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].target, "*");
  EXPECT_EQ(events[0].payload, json({{"a", 1}}));
  EXPECT_EQ(events[1].target, "main");
  EXPECT_EQ(events[1].payload, nullptr);
  EXPECT_EQ(events[2].event, "x");

  auto window = app->window("main");
  EXPECT_EQ(window->background_color(), "#F1EEE6");
  ASSERT_TRUE(call("plugin:webview|set_webview_background_color", {{"value", "#121212"}}));
  EXPECT_EQ(window->background_color(), "#121212");
  ASSERT_TRUE(call("plugin:window|set_theme", {{"value", "dark"}}));
  EXPECT_EQ(window->theme(), "dark");
  // Null is a valid value that removes the chosen theme; an unknown name such as "purple" is an
  // error instead.
  ASSERT_TRUE(call("plugin:window|set_theme", {{"value", nullptr}}));
  EXPECT_EQ(window->theme(), std::nullopt);

  // The pill has no title bar: the page asks its own window to follow the pointer.
  app->clear_calls();
  ASSERT_TRUE(call("plugin:window|start_dragging", json::object()));
  EXPECT_EQ(app->calls(), (std::vector<std::string>{"main.start_dragging"}));
}

TEST_F(FrameworkCommands, FileDialogAnswersTheChosenPathOrNull) {
  const json choose_app = {{"options",
                            {{"title", "Choose app"},
                             {"filters", json::array({{{"name", "Apps"}, {"extensions", json::array({"exe"})}}})},
                             {"multiple", false},
                             {"directory", false}}}};
  // Cancelled: null.
  EXPECT_EQ(call("plugin:dialog|open", choose_app).value(), nullptr);
  // Set once, this answer serves both dialogs below. With `multiple` false the reply is the first
  // path as a plain string; with true it is an array of both.
  app->answer_file_dialog({"C:\\Apps\\Meet.exe", "C:\\Apps\\Other.exe"});
  EXPECT_EQ(call("plugin:dialog|open", choose_app).value(), "C:\\Apps\\Meet.exe");
  json several = choose_app;
  several["options"]["multiple"] = true;
  EXPECT_EQ(call("plugin:dialog|open", several).value(), json::array({"C:\\Apps\\Meet.exe", "C:\\Apps\\Other.exe"}));
  const desktop::OpenFileRequest shown{"Choose app", {{"Apps", {"exe"}}}, std::nullopt, false};
  // The cancelled dialog was recorded too, so index 0 is the first call and the count is three.
  EXPECT_EQ(app->file_dialogs_shown().at(0), shown);
  EXPECT_EQ(app->file_dialogs_shown().size(), 3u);

  // Folders go to the folder picker (cancelled here).
  EXPECT_EQ(call("plugin:dialog|open", {{"options", {{"directory", true}, {"title", "Folder"}}}}).value(), nullptr);
  // The folder picker is logged among the calls and not in file_dialogs_shown, which is why the
  // count further down is still three.
  EXPECT_EQ(app->calls().back(), "dialog.pick_folder:Folder");

  // Each payload breaks one rule: `options` and `filters` must be an object and an array,
  // `multiple` a boolean and `title` a string, and an extension is bare like "exe", without
  // wildcards or brackets.
  const json refused[] = {
      {{"options", "exe"}},
      {{"options", {{"multiple", "yes"}}}},
      {{"options", {{"filters", json::array({{{"name", "Apps"}, {"extensions", json::array({"*.exe"})}}})}}}},
      {{"options", {{"filters", json::array({{{"name", "Apps"}, {"extensions", json::array({"e[x]e"})}}})}}}},
      {{"options", {{"filters", {{"name", "Apps"}}}}}},
      {{"options", {{"title", 3}}}},
  };
  for (const auto& payload : refused) EXPECT_FALSE(call("plugin:dialog|open", payload)) << payload.dump();
  EXPECT_EQ(app->file_dialogs_shown().size(), 3u) << "no dialog for refused arguments";
}

TEST_F(FrameworkCommands, RefusesLinksAndArgumentsPagesMustNotUse) {
  // Links are refused by scheme, and a bare path has none. An `altText` of the wrong type is an
  // error although leaving it out is allowed; `emit_to` needs a target, and event names take no
  // spaces or exclamation marks.
  const std::pair<std::string, json> refused[] = {
      {"plugin:shell|open", {{"path", "file:///etc/passwd"}}},
      {"plugin:shell|open", {{"path", "javascript:alert(1)"}}},
      {"plugin:shell|open", {{"path", "/usr/bin/xterm"}}},
      {"plugin:shell|open", json::object()},
      {"plugin:clipboard-manager|write_text", {{"text", 5}}},
      {"plugin:clipboard-manager|write_html", {{"html", "<b>x</b>"}, {"altText", 5}}},
      {"plugin:clipboard-manager|write_html", {{"text", "x"}}},
      {"plugin:event|emit", {{"event", "bad name!"}}},
      {"plugin:event|emit_to", {{"event", "ok"}}},
      {"plugin:window|set_theme", {{"value", "purple"}}},
      {"plugin:window|set_background_color", {{"value", "not a colour"}}},
  };
  for (const auto& [command, payload] : refused) {
    EXPECT_FALSE(call(command, payload)) << command << " " << payload.dump();
  }
  // Both records start empty for each test, so this shows the arguments were checked before
  // anything was opened or emitted.
  EXPECT_TRUE(app->opened().empty());
  EXPECT_TRUE(app->events().empty());
  EXPECT_EQ(call("plugin:fs|read_file", {{"path", "/etc/passwd"}}).error(), "Command plugin:fs|read_file not found");
}

// The overlay's drag measures and moves its window in physical pixels: on a monitor at twice the
// scale the window's logical place doubles, and a physical move lands at half.
TEST_F(FrameworkCommands, WindowGeometryInPhysicalPixels) {
  app->set_window_monitor(desktop::Monitor{0, 0, 3840, 2120, 2});
  // Each entry holds a name, the full area and the work area, the last number being the scale. The
  // second has an empty name, which pages receive as null.
  app->set_monitors({{"left", {0, 0, 3840, 2160, 2}, {0, 0, 3840, 2120, 2}},
                     {"", {3840, 0, 1920, 1080, 1}, {3840, 0, 1920, 1080, 1}}});
  auto window = app->window("main");
  // The half pixel shows when rounding happens: 100.5 times 2 is 201, whereas rounding first would
  // give 200 or 202. The size 340 by 140 becomes 680 by 280.
  ASSERT_TRUE(window->set_position({100.5, 50}));
  ASSERT_TRUE(window->set_size({340, 140}));

  EXPECT_EQ(call("plugin:window|scale_factor", json::object()).value(), 2.0);
  EXPECT_EQ(call("plugin:window|outer_position", json::object()).value(), json({{"x", 201}, {"y", 100}}));
  EXPECT_EQ(call("plugin:window|outer_size", json::object()).value(), json({{"width", 680}, {"height", 280}}));
  const json monitors = call("plugin:window|available_monitors", json::object()).value();
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(monitors[0], json({{"name", "left"},
                               {"position", {{"x", 0}, {"y", 0}}},
                               {"size", {{"width", 3840}, {"height", 2160}}},
                               {"workArea", {{"position", {{"x", 0}, {"y", 0}}}, {"size", {{"width", 3840}, {"height", 2120}}}}},
                               {"scaleFactor", 2.0}}));
  EXPECT_EQ(monitors[1]["name"], nullptr);
  EXPECT_EQ(monitors[1]["position"], json({{"x", 3840}, {"y", 0}}));

  app->clear_calls();
  // The odd 601 becomes 300.5, so the logical position keeps its fraction. The Logical form below
  // is used as given, whatever the scale.
  ASSERT_TRUE(call("plugin:window|set_position", {{"value", {{"Physical", {{"x", 1000}, {"y", 601}}}}}}));
  EXPECT_EQ(window->position()->x, 500);
  EXPECT_EQ(window->position()->y, 300.5);
  ASSERT_TRUE(call("plugin:window|set_position", {{"value", {{"Logical", {{"x", 20}, {"y", 30}}}}}}));
  EXPECT_EQ(window->position()->x, 20);
  EXPECT_EQ(app->calls(), (std::vector<std::string>{"main.set_position", "main.set_position"}));

  // Without a monitor the window counts one to one.
  app->set_window_monitor(std::nullopt);
  // The window still stands at logical 20, 30. At the earlier scale of 2 this would read 40, 60.
  EXPECT_EQ(call("plugin:window|outer_position", json::object()).value(), json({{"x", 20}, {"y", 30}}));

  // Exactly one of the two forms must be given, with both numbers. The cases are no value, a
  // string coordinate, an unknown form, both forms at once and a missing y.
  for (const json& bad : {json::object(), json({{"value", {{"Physical", {{"x", "1"}, {"y", 2}}}}}}),
                          json({{"value", {{"Screen", {{"x", 1}, {"y", 2}}}}}}),
                          json({{"value", {{"Physical", {{"x", 1}, {"y", 2}}}, {"Logical", {{"x", 1}, {"y", 2}}}}}}),
                          json({{"value", {{"Physical", {{"x", 1}}}}}})}) {
    EXPECT_EQ(call("plugin:window|set_position", bad).error(),
              "invalid args `value` for command plugin:window|set_position: expected {Physical: {x, y}} or {Logical: {x, y}}")
        << bad.dump();
  }
  // 1e300 is a valid JSON number, so the type check accepts it and the range check has to refuse
  // it. One coordinate out of range is enough.
  EXPECT_EQ(call("plugin:window|set_position", {{"value", {{"Logical", {{"x", 1e300}, {"y", 0}}}}}}).error(),
            "invalid args `value` for command plugin:window|set_position: x and y must lie within 1000000 pixels");
  EXPECT_EQ(window->position()->x, 20) << "a refused move leaves the window where it was";

  // An error from the window itself reaches the page unchanged, without the "invalid args" prefix.
  app->fail_op("main", "set_position", "the window system refused");
  EXPECT_EQ(call("plugin:window|set_position", {{"value", {{"Logical", {{"x", 1}, {"y", 1}}}}}}).error(),
            "the window system refused");
  app->clear_failures();
  // Geometry is asked of the calling window, so a label without a window is an error and does not
  // fall back to main.
  EXPECT_EQ(call("plugin:window|outer_size", json::object(), "elsewhere").error(), "window not found");
}

// A page's window query from off the main thread is posted there and answered when it has run:
// the delivering thread is not held meanwhile.
TEST_F(FrameworkCommands, WindowQueriesOffTheMainThreadWaitForTheLoop) {
  std::optional<Result<json>> answer;
  std::thread page([&] {
    app->invoke("main", "plugin:window|outer_size", json::object(), [&](Result<json> r) { answer = std::move(r); });
  });
  // This thread is also the one that pumps the loop, so the join would never return if `invoke`
  // waited for its answer. Once joined, nothing else touches `answer` and it can be read without a
  // lock.
  page.join();
  EXPECT_FALSE(answer) << "answered before the main loop ran";
  app->run_pending();
  // Two layers are checked: that a reply came at all, and that it is a value and not an error.
  ASSERT_TRUE(answer && *answer);
  EXPECT_TRUE((**answer).contains("width"));
}

}  // namespace
}  // namespace fenlo
