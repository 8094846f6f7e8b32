// The dictation's parts assembled over the headless desktop backend and a fake microphone.
#pragma once

#include <chrono>
#include <future>
#include <stdexcept>

#include <boost/asio/thread_pool.hpp>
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

// The feeder's records, read on the session's sequence after every job posted before.
inline FeederView view_feeder(DictationSession& session) {
  auto answer = std::make_shared<std::promise<FeederView>>();
  auto viewed = answer->get_future();
  session.view([answer](FeederView view) { answer->set_value(view); });
  if (viewed.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    throw std::runtime_error("the session's sequence did not answer");
  }
  return viewed.get();
}

struct DictationFixture {
  test::StepClock clock;
  std::shared_ptr<desktop::headless::HeadlessApp> app =
      desktop::headless::HeadlessApp::create({}, {}, clock);
  app::WindowState windows;
  test::RecordingTray tray;
  DictationRecords records{clock};
  DictationOverlay overlay{*app, windows};
  std::string hotkey = "ctrl_win";
  std::shared_ptr<platform::fake::AudioHost> host = std::make_shared<platform::fake::AudioHost>();
  std::shared_ptr<platform::fake::AudioDevice> mic =
      std::make_shared<platform::fake::AudioDevice>("Mic");
  audio::AudioRecorder recorder{host, std::make_shared<SystemClock>(), nullptr};
  std::atomic<int> stream_shutdowns{0};
  std::thread::id stream_shutdown_thread;
  boost::asio::thread_pool sequence_pool{1};  // runs the session's sequence
  DictationSession session{*app, records, recorder, overlay, tray,
                           [this] {
                             ++stream_shutdowns;
                             stream_shutdown_thread = std::this_thread::get_id();
                           },
                           clock, sequence_pool.get_executor()};
  DictationNotices notices{*app, records, session, overlay, [this] { return hotkey; }, clock};

  // Posted sequence jobs end before the session they use goes.
  ~DictationFixture() { sequence_pool.join(); }

  FeederView feeder() { return view_feeder(session); }

  DictationFixture() {
    host->set_input_devices({mic});
    host->set_default_input(mic);
    app->run(nullptr);
  }

  // The session's sequence runs what was posted to it (a parked notice shown), then posted window
  // work runs; delayed work runs once the clock reaches it.
  void settle(std::chrono::milliseconds advance = std::chrono::milliseconds(0)) {
    (void)view_feeder(session);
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
    return session.wait_on_sequence([this] {
      records.manager.set_dictation_state(DictationState::Listening);
      return records.manager.session_id();
    });
  }
  // Runs `f` on the session's sequence, where the state machine changes.
  template <typename F>
  auto on_sequence(F f) {
    return session.wait_on_sequence(std::move(f));
  }
};

}  // namespace fenlo::dictation
