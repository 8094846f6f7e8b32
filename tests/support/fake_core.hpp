// `Core` as tests and benchmarks build it: the headless application, the scriptable platform, a
// fake sound server and a private data folder. The same composition root as the program's, so a
// test of it sees the features the program runs.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>
#include <optional>

#include "core.hpp"
#include "desktop/headless/headless.hpp"
#include "platform/fake/fake_audio_host.hpp"
#include "platform/fake/fake_consent_store.hpp"
#include "platform/fake/fake_icon_source.hpp"
#include "platform/fake/fake_installer.hpp"
#include "platform/fake/fake_platform.hpp"
#include "platform/fake/fake_session_end.hpp"
#include "platform/fake/fake_sleep_notifications.hpp"
#include "platform/fake/fake_window_list.hpp"
#include "support/temp_dir.hpp"

namespace fenlo::test {

struct FakeCoreOptions {
  // A FakeClock when empty.
  std::shared_ptr<Clock> clock;
  std::shared_ptr<Clock> audio_clock;
  std::optional<stt::ScribeEndpoint> scribe;
  // The fake sound server (`FakeCore::audio_host`) when empty.
  std::shared_ptr<platform::Host> sound_server;
  // The accessibility reading of the focused text; none: the dictation never has it.
  platform::FocusedTextAutomation* focused_text = nullptr;
  // The update channels and their key (none: every update download is refused for want of a key).
  updates::FeedSettings updates;
  // The loopback stand-in of the service that proxied calls may reach.
  std::optional<std::string> test_service_origin;
  // The `.fenlo` folder; the fake's own temporary folder when empty.
  std::optional<std::filesystem::path> data_folder;
};

class FakeCore {
 public:
  explicit FakeCore(FakeCoreOptions options = {})
      : clock_(options.clock ? options.clock : std::make_shared<FakeClock>()),
        platform(clock_.get()),
        app(desktop::headless::HeadlessApp::create({}, {}, *clock_)),
        diagnostic(data.path(), *clock_),
        core(Backends{
            .app = app,
            .window_state = windows,
            .foreground = foreground,
            .platform = &platform,
            .focused_text = options.focused_text,
            .audio_host = options.sound_server ? options.sound_server : audio_host,
            .clock = clock_,
            .window_list = &window_list,
            .consent_store = &consent_store,
            .icon_source = &icons,
            .session_end = &session_end,
            .sleep_notifications = &sleep_notifications,
            .local_app_data = data.path() / "local",
            .audio_clock = options.audio_clock,
            .installer = &installer,
            .data_folder = options.data_folder.value_or(data.path()),
            .diagnostic_log = &diagnostic,
            .endpoints = {.scribe = options.scribe.value_or(stt::ScribeEndpoint{}),
                          .test_service_origin = options.test_service_origin,
                          .updates = options.updates},
            .version = "0.0.0-test",
        }) {}

  Clock& clock() { return *clock_; }

  // Invokes a command as a page of `main` does and waits for its answer (asynchronous commands
  // answer from the core's runtime). A stop with a live session takes longer than most.
  Result<desktop::json> call(std::string command, desktop::json payload = desktop::json::object(),
                             std::chrono::seconds timeout = std::chrono::seconds(10)) {
    auto reply = std::make_shared<std::promise<Result<desktop::json>>>();
    auto answer = reply->get_future();
    desktop::InvokeRequest request{.command = command, .payload = std::move(payload), .window_label = "main",
                                   .reply = desktop::Reply(command, [reply](Result<desktop::json> r) {
                                     reply->set_value(std::move(r));
                                   })};
    if (!core.dispatch_command(request)) return fail("no such command: " + command);
    if (answer.wait_for(timeout) != std::future_status::ready) return fail("no answer: " + command);
    return answer.get();
  }

  // The names of the events sent to the windows so far, in order.
  std::vector<std::string> emitted() const {
    std::vector<std::string> names;
    for (const auto& e : app->events()) names.push_back(e.event);
    return names;
  }

 private:
  std::shared_ptr<Clock> clock_;

 public:
  TempDir data;
  platform::fake::FakePlatform platform;
  platform::fake::FakeWindowList window_list;
  platform::fake::FakeConsentStore consent_store;
  platform::fake::FakeIconSource icons;
  platform::fake::SessionEndSource session_end;
  platform::fake::FakeSleepNotifications sleep_notifications;
  std::shared_ptr<platform::fake::AudioHost> audio_host = std::make_shared<platform::fake::AudioHost>();
  std::shared_ptr<desktop::headless::HeadlessApp> app;
  app::WindowState windows;
  app::NoForeground foreground;
  platform::fake::FakeInstaller installer;
  DiagnosticLog diagnostic;
  Core core;
};

}  // namespace fenlo::test
