// The dictation's parts assembled over the headless desktop backend and a fake microphone.
#pragma once

#include <gtest/gtest.h>

#include "desktop/headless/headless.hpp"
#include "dictation/notices.hpp"
#include "dictation/overlay.hpp"
#include "dictation/session.hpp"
#include "dictation/state.hpp"
#include "platform/fake/fake_audio_host.hpp"
#include "support/clocks.hpp"
#include "support/tray.hpp"

namespace fenlo::dictation {

struct DictationFixture {
  test::StepClock clock;
  std::shared_ptr<desktop::headless::HeadlessApp> app =
      desktop::headless::HeadlessApp::create({}, {}, clock);
  WindowState windows;
  test::RecordingTray tray;
  DictationRecords records{clock};
  DictationOverlay overlay{*app, windows};
  std::string hotkey = "ctrl_win";
  DictationNotices notices{*app, records, overlay, [this] { return hotkey; }, clock};
  std::shared_ptr<platform::fake::AudioHost> host = std::make_shared<platform::fake::AudioHost>();
  std::shared_ptr<platform::fake::AudioDevice> mic =
      std::make_shared<platform::fake::AudioDevice>("Mic");
  audio::AudioRecorder recorder{host, std::make_shared<SystemClock>(), nullptr};
  std::atomic<int> stream_shutdowns{0};
  std::thread::id stream_shutdown_thread;
  DictationSession session{*app, records, recorder, overlay, tray,
                           [this] {
                             ++stream_shutdowns;
                             stream_shutdown_thread = std::this_thread::get_id();
                           },
                           clock};

  DictationFixture() {
    host->set_input_devices({mic});
    host->set_default_input(mic);
    app->run(nullptr);
  }

  // Posted window work runs; delayed work runs once the clock reaches it.
  void settle(std::chrono::milliseconds advance = std::chrono::milliseconds(0)) {
    clock.advance(advance);
    app->run_pending();
  }

  std::vector<desktop::headless::EmittedEvent> events_named(std::string_view name) {
    std::vector<desktop::headless::EmittedEvent> out;
    for (auto& e : app->events()) {
      if (e.event == name) out.push_back(e);
    }
    return out;
  }

  // Enters Listening the way a press does; answers the new session id.
  std::uint64_t listen() {
    auto lock = records.manager.lock_state();
    records.manager.set_dictation_state(lock, DictationState::Listening);
    return records.manager.session_id();
  }
};

}  // namespace fenlo::dictation
