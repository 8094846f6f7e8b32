/*
 * Runs the start-up sequence with a context and modules that write into one list of calls, so that
 * order, failures and fallbacks can be compared as text. A test sets the wanted results, hotkey or
 * relaunch word on a Recorder, passes its context() and modules() to setup_app, then reads the
 * calls and the captured log. The callbacks point back into the Recorder, so it has to stay in
 * place while they are in use. The history retention loop is only spawned by its module: it makes
 * no progress until the test polls or runs the io_context.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "support/log_capture.hpp"
#include "app/setup.hpp"
#include "hotkey/module.hpp"

namespace fenlo::app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsSupersetOf;

// One module whose start is one recorded step of the sequence.
class StepModule final : public bridge::Module {
 public:
  StepModule(std::string name, std::function<void()> start) : name_(std::move(name)), start_(std::move(start)) {}
  std::string_view name() const override { return name_; }
  // A start returns no result, so a step has to deal with its own failure. The log plugin is
  // called through the context instead and does return one, which is how it can stop the setup.
  void start() override { start_(); }

 private:
  std::string name_;
  std::function<void()> start_;
};

// Modules for every step of the sequence in the start-up order, each recording what it does, so
// the tests read the order the steps ran in. The shared steps run through the real helpers.
struct Recorder {
  // Shared by the context and all modules, so entries from both appear in the order they happened.
  // Diagnostic lines carry the prefix "diag: ", which keeps them apart from step names.
  std::vector<std::string> calls;
  // What the quiet relaunch marker holds; empty means that there is no marker.
  std::optional<std::string> relaunch_word;
  std::string hotkey = "CommandOrControl+Alt+D";
  // The results that the steps hand back. They default to success, and a test replaces one with
  // fail(...) to make that step fail.
  Result<void> log_plugin = {};
  Result<void> shortcut = {};
  Result<void> tray = {};
  Result<void> deep_links = {};
  std::vector<std::string> registered;
  LogPluginSettings log_settings;
  // The retention loop's runtime; none leaves the loop out.
  std::optional<boost::asio::any_io_executor> runtime;
  std::function<std::optional<std::uint32_t>()> read_history_retention_days = [] { return std::nullopt; };
  std::function<void(std::optional<std::uint32_t>)> prune_history;

  // Owns the modules, while the list below holds plain pointers to them in the same order. The
  // modules live on the heap, so the pointers stay valid when this vector grows.
  std::vector<std::unique_ptr<bridge::Module>> owned;
  std::vector<bridge::Module*> list;

  // Leaves every other callback of the context at its default. The log settings are copied when
  // the plugin is registered, so a test can check them after the setup.
  SetupContext context() {
    SetupContext c;
    c.version = "1.2.3";
    c.append_diagnostic_log = [this](std::string_view line) { calls.push_back("diag: " + std::string(line)); };
    c.register_log_plugin = [this](const LogPluginSettings& settings) {
      calls.push_back("log plugin");
      log_settings = settings;
      return log_plugin;
    };
    return c;
  }

  // Builds the list anew from the current fields. The span views a member, so it is valid only
  // until the next call or the end of the Recorder. The runtime and the prune function have to be
  // set before this call, because they decide whether the retention step is added.
  std::span<bridge::Module* const> modules() {
    owned.clear();
    list.clear();
    auto step = [this](std::string name, std::function<void()> start) {
      owned.push_back(std::make_unique<StepModule>(std::move(name), std::move(start)));
      list.push_back(owned.back().get());
    };
    // Returns a function that records the name when it is called, not now. The steps capture it by
    // copy because this local is gone by the time setup_app starts them.
    auto note = [this](std::string name) { return [this, name] { calls.push_back(name); }; };
    step("updates", [this, note] {
      // Reading the marker is recorded even when it is empty. A window action is recorded after it
      // only for a word that the helper acts on.
      act_on_quiet_relaunch({.take_quiet_relaunch_marker =
                                 [this] {
                                   calls.push_back("quiet marker");
                                   return relaunch_word;
                                 },
                             .hide_main_window = note("hide main"),
                             .minimize_main_window = note("minimize main"),
                             .hide_main_window_to_tray = note("main to tray")});
    });
    step("history", note("history handle"));
    step("meeting overlay", note("meeting overlay"));
    step("dictation", note("dictation overlay"));
    step("meeting detection", [note] {
      // The second pair of parentheses calls the recording function at once, so this one module
      // adds two entries, the detector first.
      note("meeting detector")();
      note("mic monitor")();
    });
    step("meeting/recording/sleep", note("sleep notifications"));
    step("meeting/recording/prune", note("recording prune"));
    step("hotkey", [this, note] {
      // An accelerator counts as valid here if it contains a plus sign. "CommandOrControl+Alt+D"
      // is registered as it stands, while "not an accelerator" has none and leads to the fallback.
      hotkey::install_dictation_hotkey(
          {.append_diagnostic_log = [this](std::string_view line) { calls.push_back("diag: " + std::string(line)); },
           .read_hotkey_setting = [this] { return hotkey; },
           .start_ctrl_win_hook = note("ctrl+win hook"),
           .is_valid_accelerator = [](std::string_view a) { return a.find('+') != std::string_view::npos; },
           .register_global_shortcut = [this](std::string_view a) {
             // Recorded before the result is returned, so a refused registration still shows which
             // accelerator was tried.
             calls.push_back("register " + std::string(a));
             return shortcut;
           }});
    });
    step("tray", [this] {
      create_tray([this] {
        calls.push_back("tray");
        return tray;
      });
    });
    step("app", [this] {
      register_deep_link_schemes([this] {
        calls.push_back("deep-link schemes");
        return deep_links;
      });
      // Recorded by hand, since prepare_main_window gets no callback that could record anything.
      // Both entries come before that call.
      calls.push_back("main webview");
      calls.push_back("main window fit");
      prepare_main_window(nullptr, nullptr);
    });
    step("api", note("deep-link listener"));
    // Without both of these the list has no retention step, so the exact order test is not
    // affected by it.
    if (runtime && prune_history) {
      step("history retention", [this] {
        // Spawned and detached, so the step returns without waiting for the loop, which has no end
        // of its own.
        boost::asio::co_spawn(*runtime, run_history_retention_loop(read_history_retention_days, prune_history),
                              boost::asio::detached);
      });
    }
    return list;
  }
};

TEST(Setup, RunsEveryStepInOrder) {
  Recorder r;
  test::LogCapture log("fenlo_lib");
  ASSERT_TRUE(setup_app(r.context(), r.modules()));
  // ElementsAre accepts no extra, missing or moved entry, so a new step in the sequence has to be
  // added here as well.
  EXPECT_THAT(r.calls,
              ElementsAre("diag: Setup starting...", "log plugin", "diag: Log plugin initialized", "quiet marker",
                          "history handle", "meeting overlay", "dictation overlay", "meeting detector",
                          "mic monitor", "sleep notifications", "recording prune",
                          "diag: Hotkey loaded: CommandOrControl+Alt+D", "register CommandOrControl+Alt+D",
                          "diag: Shortcuts registered", "tray", "deep-link schemes", "main webview",
                          "main window fit", "deep-link listener", "diag: Setup complete"));
  EXPECT_THAT(log.lines(), ElementsAre("info Fenlo 1.2.3 starting",
                                       "info Registered global shortcut: CommandOrControl+Alt+D"));
  EXPECT_EQ(r.log_settings.level, spdlog::level::info);
  EXPECT_EQ(r.log_settings.max_file_size, 5'000'000u);
  EXPECT_EQ(r.log_settings.kept_files, 5u);
}

TEST(Setup, OnlyALogPluginFailureStopsIt) {
  Recorder r;
  r.log_plugin = fail("plugin refused");
  EXPECT_EQ(setup_app(r.context(), r.modules()).error(), "plugin refused");
  // The list ends at the plugin: neither the "initialized" line nor the start of a module follows
  // its failure.
  EXPECT_THAT(r.calls, ElementsAre("diag: Setup starting...", "log plugin"));

  Recorder rest;
  rest.shortcut = fail("already taken");
  rest.tray = fail("no tray host");
  rest.deep_links = fail("no desktop file");
  test::LogCapture log("fenlo_lib");
  ASSERT_TRUE(setup_app(rest.context(), rest.modules()));
  // A refused shortcut, tray or link scheme is logged and the sequence goes on. "Shortcuts
  // registered" is written even though the registration failed, so that line marks the end of the
  // step, not its success.
  EXPECT_THAT(rest.calls, IsSupersetOf({"diag: Shortcuts registered", "deep-link schemes", "main webview",
                                        "diag: Setup complete"}));
  EXPECT_THAT(log.lines(), IsSupersetOf({"error Failed to register global shortcut: already taken",
                                         "error Failed to initialize tray: no tray host",
                                         "warning Failed to register zidodad-ozarozi:// links: no desktop file"}));
}

TEST(Setup, HotkeyCtrlWinStartsTheHookAndBadAcceleratorsFallBack) {
  Recorder ctrl_win;
  ctrl_win.hotkey = "ctrl_win";
  ASSERT_TRUE(setup_app(ctrl_win.context(), ctrl_win.modules()));
  EXPECT_THAT(ctrl_win.calls, IsSupersetOf({"diag: Hotkey loaded: ctrl_win", "ctrl+win hook",
                                            "diag: Shortcuts registered"}));
  // Diagnostic lines begin with "diag: ", so this counts only real registrations. The hook
  // replaces the global shortcut, it does not come in addition to it.
  EXPECT_EQ(std::count_if(ctrl_win.calls.begin(), ctrl_win.calls.end(),
                          [](const std::string& c) { return c.starts_with("register"); }),
            0);

  Recorder bad;
  bad.hotkey = "not an accelerator";
  ASSERT_TRUE(setup_app(bad.context(), bad.modules()));
  EXPECT_THAT(bad.calls, IsSupersetOf({"diag: Hotkey loaded: not an accelerator",
                                       "register CommandOrControl+Shift+Space"}));
  // The fallback concerns only what is registered; the setting keeps the text it had.
  EXPECT_EQ(bad.hotkey, "not an accelerator");
}

TEST(Setup, QuietRelaunchWordsByTable) {
  struct Case {
    std::optional<std::string> word;
    std::optional<std::string> action;
  };
  // Only the first three words move the window. "focused" asks for no action, and "Hidden" shows
  // that the comparison is case-sensitive.
  const std::vector<Case> cases = {{"hidden", "hide main"},   {"minimized", "minimize main"},
                                   {"tray", "main to tray"},  {"focused", std::nullopt},
                                   {"Hidden", std::nullopt},  {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    Recorder r;
    r.relaunch_word = c.word;
    test::LogCapture log("fenlo_lib");
    ASSERT_TRUE(setup_app(r.context(), r.modules()));
    auto marker = std::find(r.calls.begin(), r.calls.end(), "quiet marker");
    ASSERT_NE(marker, r.calls.end());
    // The entry after the marker is the action, or the next module's first entry if there was
    // none: "hidden" gives "hide main", "focused" gives "history handle". The check above makes
    // sure that the marker was found before it is dereferenced.
    EXPECT_EQ(*(marker + 1), c.action.value_or("history handle")) << c.word.value_or("none");
    auto lines = log.lines();
    bool logged = std::find(lines.begin(), lines.end(),
                            "info [updates] relaunched quietly (" + c.word.value_or("") + ")") != lines.end();
    // The log line depends on a marker being present, not on its word being known, so "Hidden" is
    // logged although nothing is done.
    EXPECT_EQ(logged, c.word.has_value());
  }
}

// An empty context has no callbacks at all, so setup_app has to test each one before calling it.
TEST(Setup, MissingStepsAreSkipped) {
  EXPECT_TRUE(setup_app({}, {}));
}

TEST(HistoryRetention, PrunesAtOnceThenWaitsForThePeriod) {
  boost::asio::io_context io;
  std::vector<std::optional<std::uint32_t>> pruned;
  std::optional<std::uint32_t> days;
  Recorder r;
  r.runtime = io.get_executor();
  r.read_history_retention_days = [&] { return days; };
  r.prune_history = [&](std::optional<std::uint32_t> d) { pruned.push_back(d); };
  ASSERT_TRUE(setup_app(r.context(), r.modules()));
  EXPECT_TRUE(pruned.empty());  // spawned, not run inside setup
  // poll() runs what is ready and does not wait for timers. The first pass is made even though no
  // number of days is set, and the prune function receives the empty value.
  io.poll();
  EXPECT_EQ(pruned, (std::vector<std::optional<std::uint32_t>>{std::nullopt}));
  io.poll();
  EXPECT_EQ(pruned.size(), 1u);  // the next pass is six hours away

  // With a short period the loop keeps going and reads the setting each pass.
  boost::asio::io_context fast;
  std::vector<std::optional<std::uint32_t>> passes;
  std::uint32_t value = 0;
  // The reader counts up on each call, so the passes 1, 2, 3 prove that the setting is read again
  // every time. A value kept from the first pass would give 1, 1, 1.
  boost::asio::co_spawn(
      fast,
      run_history_retention_loop([&]() -> std::optional<std::uint32_t> { return ++value; },
                                 [&](std::optional<std::uint32_t> d) {
                                   passes.push_back(d);
                                   // The loop would go on for good, so stopping the context is
                                   // what lets run() return after the third pass.
                                   if (passes.size() == 3) fast.stop();
                                 },
                                 std::chrono::milliseconds(1)),
      boost::asio::detached);
  fast.run();
  EXPECT_EQ(passes, (std::vector<std::optional<std::uint32_t>>{1u, 2u, 3u}));
}

}  // namespace
}  // namespace fenlo::app
