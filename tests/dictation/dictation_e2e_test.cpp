// Dictation end to end on real parts: a private PulseAudio whose virtual microphone plays a spoken
// sentence, the fake cloud minting the token and answering with the sentence's transcript, the
// Linux platform under a private X server, the app's GTK overlay, and a second X client holding
// Ctrl+Win through XTest while an X11 text window has the focus. The program's `Core` is built
// in-process from those real backends.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "api/commands.hpp"
#include "core.hpp"
#include "audio/recorder.hpp"
#include "audio/pulse_server.hpp"
#include "desktop/builder.hpp"
#include "desktop/gtk/gtk_app.hpp"
#include "dictation/app.hpp"
#include "dictation/finish.hpp"
#include "fakes/fake_auth.hpp"
#include "fakes/fake_cloud.hpp"
#include "fakes/fake_stt.hpp"
#include "hotkey/chord_hook.hpp"
#include "platform/linux/linux_platform.hpp"
#include "platform/linux/pulse_audio_host.hpp"
#include "platform/linux/x11_key_source.hpp"
#include "platform/linux/x11_clipboard.hpp"
#include "support/temp_dir.hpp"
// X11 after GoogleTest: its macros would break GoogleTest's own names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "platform/x11_text_window.hpp"
#include "support/waits.hpp"

namespace fenlo::dictation {
namespace {

using namespace std::chrono_literals;

// Serves as the spoken text and as the transcript the fake sends back, so the tests check how
// audio and text travel, not how well speech is recognised.
constexpr std::string_view kSentence = "The quick brown fox jumps over the lazy dog.";
// The token route hands this out and the fake speech service is installed with the same value, so
// both ends of the connection agree on it.
constexpr std::string_view kSttToken = "stt-token-e2e";
// Put on the clipboard before the dictation and expected there again afterwards, because the paste
// borrows the clipboard.
constexpr std::string_view kPreviousClipboard = "what the user had copied";

using test::eventually;

// Answers every path with the same small page, so the overlay window can load without the built
// web interface.
class PageAssets final : public desktop::AssetSource {
 public:
  std::optional<desktop::Asset> get(std::string_view) const override {
    return desktop::Asset{"text/html", "<!doctype html><html><body>overlay</body></html>"};
  }
};

// The GTK app as the dictation sees it, with every event it emits kept for the test.
class RecordingApp final : public desktop::App {
 public:
  explicit RecordingApp(desktop::App& inner) : inner_(inner) {}
  struct Emitted {
    std::string event;
    desktop::json payload;
  };
  // Returns copies taken under the lock, so the test may look at them while other threads go on
  // emitting.
  std::vector<Emitted> emitted(std::string_view name) {
    std::lock_guard lock(mutex_);
    std::vector<Emitted> out;
    for (auto& e : emitted_) {
      if (e.event == name) out.push_back(e);
    }
    return out;
  }

  // Apart from emit, the overrides hand their call straight to the GTK app, so windows, timers and
  // the main loop behave as in the program.
  bool post_to_main(std::function<void()> task) override { return inner_.post_to_main(std::move(task)); }
  desktop::WindowPtr get_window(std::string_view label) override { return inner_.get_window(label); }
  std::vector<desktop::WindowPtr> windows() override { return inner_.windows(); }
  Result<desktop::WindowPtr> create_window(const desktop::WindowConfig& config) override {
    return inner_.create_window(config);
  }
  // Records the event before passing it on, so it is kept even if delivery fails. The lock ends
  // before the inner call, so code reached from there can emit or read events without a deadlock.
  Result<void> emit(std::string_view event, const desktop::json& payload) override {
    {
      std::lock_guard lock(mutex_);
      emitted_.push_back({std::string(event), payload});
    }
    return inner_.emit(event, payload);
  }
  // Events for a single window are passed on but not recorded, so emitted() does not find them.
  Result<void> emit_to(std::string_view label, std::string_view event, const desktop::json& payload) override {
    return inner_.emit_to(label, event, payload);
  }
  void run_on_main(std::function<void()> task) override { inner_.run_on_main(std::move(task)); }
  void run_on_main_after(std::chrono::milliseconds delay, std::function<void()> task) override {
    inner_.run_on_main_after(delay, std::move(task));
  }
  bool on_main_thread() const override { return inner_.on_main_thread(); }
  std::optional<desktop::Monitor> primary_monitor() override { return inner_.primary_monitor(); }
  void exit(int code) override { inner_.exit(code); }
  void restart() override { inner_.restart(); }
  void deliver_deep_links(std::vector<std::string> urls) override { inner_.deliver_deep_links(std::move(urls)); }
  void on_deep_links(std::function<void(const std::vector<std::string>&)> handler) override {
    inner_.on_deep_links(std::move(handler));
  }
  desktop::Tray& tray() override { return inner_.tray(); }
  desktop::Dialogs& dialogs() override { return inner_.dialogs(); }
  desktop::GlobalShortcuts& shortcuts() override { return inner_.shortcuts(); }
  desktop::Opener& opener() override { return inner_.opener(); }

 private:
  // Held by reference: the GTK app must outlive this wrapper's last use.
  desktop::App& inner_;
  std::mutex mutex_;
  std::vector<Emitted> emitted_;
};

// A second X client: the user's keyboard.
class UserKeyboard {
 public:
  // A null name makes Xlib take the display from the environment. A failed connection leaves a
  // null pointer, so ok() has to be checked before key() is used.
  UserKeyboard() : display_(XOpenDisplay(nullptr)) {}
  ~UserKeyboard() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }
  // XTest wants a keycode, so the key symbol is translated with the server's current layout. XSync
  // returns after the server has handled the request, which keeps the order of key events certain.
  void key(KeySym sym, bool down) {
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, sym), down ? True : False, CurrentTime);
    XSync(display_, False);
  }

 private:
  Display* display_;
};

struct Outcome {
  std::string editor_text;
  std::string clipboard_text;
  int pastes = 0;
  std::vector<history::HistoryEntry> history;
  bool overlay_shown_while_listening = false;
  bool overlay_hidden_at_end = false;
  std::vector<RecordingApp::Emitted> errors;
  std::vector<RecordingApp::Emitted> completes;
  // Problems are collected as text instead of asserted on the spot, because dictate() returns a
  // value and the scenario runs on another thread, where a fatal GoogleTest assertion could not
  // end the test.
  std::vector<std::string> failures;
};

// One dictation by Ctrl+Win with the given speech-to-text script; answers what the user saw.
Outcome dictate(std::vector<fakes::SttStep> script, bool wait_for_text) {
  Outcome out;
  // Needs no lock: the main thread adds to the list before the driver thread starts and after it
  // has been joined, and the driver in between.
  auto fail_with = [&out](std::string what) { out.failures.push_back(std::move(what)); };

  testing::PulseServer pulse;
  if (!pulse.ready()) {
    fail_with("private PulseAudio did not start");
    return out;
  }
  // The audio file is made before the app starts, so that making it does not lengthen the time the
  // keys are held.
  const auto speech = pulse.speak(std::string(kSentence), "speech.wav");

  fakes::FakeCloud cloud;
  if (!cloud.start()) {
    fail_with("fake cloud did not start");
    return out;
  }
  auto stt = fakes::FakeStt::install(cloud, std::string(kSttToken));
  // The script is set before the app exists, so the first connection already finds it.
  stt->script(std::move(script));
  cloud.route("POST", "/api/dictaphone/token", [](const fakes::Request&) {
    return fakes::Response::json({{"token", kSttToken}, {"language", "en"}});
  });
  // Echoes the transcript as the text to type, so the editor can be compared with it word for
  // word. The parser is told not to throw; a body that is not a JSON object yields empty text.
  cloud.route("POST", "/api/dictaphone/smart", [](const fakes::Request& request) {
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    const std::string text = body.is_object() ? body.value("transcribed_text", "") : "";
    return fakes::Response::json({{"intent", "dictate"}, {"result_text", text}});
  });

  auto opened = platform::linux::LinuxPlatform::open();
  if (!opened) {
    fail_with("no X display: " + opened.error());
    return out;
  }
  auto& platform = **opened;

  // Holds the program's data folder and is declared before the core, so it outlives the files the
  // core keeps open in it.
  test::TempDir data;
  auto clock = std::make_shared<SystemClock>();
  auto host = std::make_shared<platform::linux::PulseAudioHost>(pulse.server());
  auto endpoint = stt::ScribeEndpoint::plain("127.0.0.1:" + std::to_string(cloud.port()));
  if (!endpoint) {
    fail_with(endpoint.error());
    return out;
  }
  app::NoForeground foreground;
  const std::string session_token = fakes::make_account_token(fakes::FakeAccount{});

  desktop::AppSpec decl;
  desktop::AppConfig config;
  config.assets = std::make_shared<PageAssets>();
  auto runner = desktop::gtk::build(std::move(decl), std::move(config), {});
  if (!runner) {
    fail_with("GTK app: " + runner.error());
    return out;
  }

  app::WindowState windows;
  std::shared_ptr<RecordingApp> app;
  // Left empty until the GTK app reports Ready, because the core needs the running app. It stays
  // empty if the loop ends before that, hence the checks after the run.
  std::optional<Core> core;
  std::thread driver;

  // Windows are asked on the main thread, so the question is posted there and the caller waits up
  // to 5 seconds. The promise is shared, as the posted task may still run after that limit.
  // Calling this on the main thread would block the loop that has to answer.
  auto overlay_visible = [&]() {
    auto visible = std::make_shared<std::promise<bool>>();
    auto answer = visible->get_future();
    app->run_on_main([&, visible] {
      auto w = app->get_window(kOverlayLabel);
      visible->set_value(w && w->is_visible().value_or(false));
    });
    return answer.wait_for(5s) == std::future_status::ready && answer.get();
  };

  // Plays the user on a thread of its own, because the main thread is busy with the GTK loop. A
  // failure in the setup returns early; later ones are noted and the steps go on, so the keys
  // still come up and the outcome is filled in.
  auto scenario = [&] {
    testing::X11TextWindow editor("Editor");
    auto owner = platform::linux::ClipboardOwner::start("");
    UserKeyboard user;
    if (!editor.ok() || !owner || !user.ok()) {
      fail_with("X clients could not connect");
      return;
    }
    const std::string previous(kPreviousClipboard);
    if (!owner->own({{"UTF8_STRING", platform::Bytes(previous.begin(), previous.end())}})) {
      fail_with("could not own the clipboard");
      return;
    }
    auto& manager = core->dictation()->records().manager;
    // Both keys go down and stay down through the speech: the chord is what keeps the dictation
    // open.
    user.key(XK_Control_L, true);
    user.key(XK_Super_L, true);
    if (!eventually([&] { return manager.dictation_state() == DictationState::Listening; }, 15s)) {
      fail_with("the chord did not start a dictation");
    }
    // The pill is up while the user speaks.
    out.overlay_shown_while_listening = eventually([&] { return overlay_visible(); }, 5s);
    // The keys are released after play() has returned, so the hold covers the sentence and is far
    // above the length of a tap.
    if (!pulse.play(speech, "micfeed")) fail_with("paplay failed");
    user.key(XK_Super_L, false);
    user.key(XK_Control_L, false);
    if (!eventually([&] { return manager.dictation_state() == DictationState::Idle; }, 30s)) {
      fail_with("the dictation did not end");
    }
    // The state can be Idle before the editor has taken in the paste, so the text is awaited
    // separately. A timeout is not noted here; the test's comparison of the text reveals it.
    if (wait_for_text) editor.wait_until([&] { return !editor.text().empty(); }, 10s);
    // The clipboard comes back 500 ms after the paste.
    std::this_thread::sleep_for(1s);
    // Read after the pause above, so that a second paste shortly after the first would be counted
    // too.
    out.editor_text = editor.text();
    out.pastes = editor.pastes();
    platform::SystemClipboard clipboard(platform, *clock);
    auto clipboard_text = [&] { return clipboard.read_clipboard_text().value_or("<unreadable>"); };
    // On a loaded machine the restore can come later than its 500 ms.
    eventually([&] { return clipboard_text() == kPreviousClipboard; }, 5s);
    // Reads once more after the wait, whether or not that succeeded, so a failing test prints what
    // the clipboard really held.
    out.clipboard_text = clipboard_text();
    out.history = core->history().get_dictation_history(std::nullopt);
    out.overlay_hidden_at_end = eventually([&] { return !overlay_visible(); }, 5s);
    out.errors = app->emitted(kDictationErrorEvent);
    out.completes = app->emitted(kCompleteEvent);
  };

  // Blocks until exit is called. Everything that needs the running app is built inside the Ready
  // event, on the main thread; other events are ignored.
  const int code = (*runner)->run([&](desktop::App& gtk, const desktop::RunEvent& event) {
    if (event.kind != desktop::RunEventKind::Ready) return;
    app = std::make_shared<RecordingApp>(gtk);
    // The program's own composition root on the real backends.
    core.emplace(Backends{
        .app = app,
        .window_state = windows,
        .foreground = foreground,
        .platform = &platform,
        .audio_host = host,
        .key_source = platform::linux::x11_key_sources(platform),
        .clock = clock,
        .data_folder = data.path(),
        .endpoints = {.scribe = *endpoint},
        .version = "e2e",
    });
    // The address and the session token are set before start(), so the program's first requests
    // already go to the fake cloud with an account.
    core->api().set_api_base_url(cloud.http_url());
    api::set_fenlo_session_token(core->api(), core->history(), session_token);
    // The setup sequence puts up the dictation overlay and installs the Ctrl+Win hook (the
    // default hotkey).
    (void)core->start();
    // The keys are pressed only once the hook is known to run; otherwise the chord would go
    // unnoticed and the failure would look like a dictation problem.
    auto* hook = core->ctrl_win_hook();
    if (!hook || !hook->is_running()) {
      fail_with("the Ctrl+Win watch did not start");
      gtk.exit(1);
      return;
    }
    // The driver ends by asking the main thread to exit the app, which makes run() return even
    // after a failed scenario.
    driver = std::thread([&] {
      scenario();
      app->run_on_main([&] { app->exit(0); });
    });
  });
  // Joined before the core is stopped, because the scenario uses the core, the app and the local
  // variables by reference.
  if (driver.joinable()) driver.join();
  if (core) core->stop();
  if (code != 0) fail_with("the app ended with " + std::to_string(code));
  if (core) {
    auto& recorder = core->recorder();
    // The recorder is checked after the stop: by then the program must have closed the microphone
    // itself. If it has not, that counts as a failure, and the recording is ended before the core
    // goes away.
    if (recorder.is_recording()) {
      fail_with("the microphone was left open");
      (void)recorder.stop_recording();
    }
  }
  // Destroys the core while the platform, the audio host and the fake servers it was built on are
  // still alive.
  core.reset();
  return out;
}

// The speech service waits for audio before sending a partial text, and for the commit before
// sending the full sentence. So the sentence can appear only if the microphone, the stream and the
// key release all worked.
TEST(DictationEndToEnd, HeldHotkeyTypesTheSpokenSentenceIntoTheFocusedWindow) {
  auto out = dictate({fakes::SttSend{fakes::stt_session_started("e2e")}, fakes::SttAwaitAudio{3},
                      fakes::SttSend{fakes::stt_partial("The quick brown")}, fakes::SttAwaitCommit{1},
                      fakes::SttSend{fakes::stt_committed(kSentence)}},
                     true);
  EXPECT_TRUE(out.failures.empty()) << ::testing::PrintToString(out.failures);
  EXPECT_EQ(out.editor_text, kSentence);
  // One paste rules out that the partial text was typed first and the full sentence after it.
  EXPECT_EQ(out.pastes, 1);
  EXPECT_EQ(out.clipboard_text, kPreviousClipboard);
  ASSERT_EQ(out.history.size(), 1u);
  EXPECT_EQ(out.history[0].text, kSentence);
  EXPECT_TRUE(out.history[0].injected);
  EXPECT_TRUE(out.overlay_shown_while_listening);
  EXPECT_TRUE(out.overlay_hidden_at_end);
  EXPECT_TRUE(out.errors.empty());
  ASSERT_EQ(out.completes.size(), 1u);
  // The event must agree with the history entry above: both say that the text went into the
  // window.
  EXPECT_EQ(out.completes[0].payload["injected"], true);
}

// The connection ends 200 ms after the partial text, with no committed transcript. The dictation
// must then fall back on the partial words, report the loss and still go through paste, history
// and completion exactly once.
TEST(DictationEndToEnd, SocketDroppedMidSentenceShowsTheErrorAndPastesOnce) {
  auto out = dictate({fakes::SttSend{fakes::stt_session_started("e2e")}, fakes::SttAwaitAudio{3},
                      fakes::SttSend{fakes::stt_partial("The quick brown")}, fakes::SttPause{200ms},
                      fakes::SttDrop{}},
                     true);
  EXPECT_TRUE(out.failures.empty()) << ::testing::PrintToString(out.failures);
  ASSERT_EQ(out.errors.size(), 1u);
  const auto& error = out.errors[0].payload;
  EXPECT_EQ(error["code"], "stream-dropped");
  EXPECT_EQ(error["message"], "transcription stream closed early; text may be incomplete");
  // Tells the interface that the error comes with usable text, so it differs from a dictation that
  // was lost altogether.
  EXPECT_EQ(error["has_text"], true);
  // What was heard before the drop is typed once, and nothing again.
  EXPECT_EQ(out.pastes, 1);
  EXPECT_EQ(out.editor_text, "The quick brown");
  ASSERT_EQ(out.history.size(), 1u);
  EXPECT_EQ(out.history[0].text, "The quick brown");
  // The drop does not replace the completion: the error and the complete event each arrive once.
  ASSERT_EQ(out.completes.size(), 1u);
  EXPECT_TRUE(out.overlay_shown_while_listening);
  EXPECT_EQ(out.clipboard_text, kPreviousClipboard);
}

}  // namespace
}  // namespace fenlo::dictation
