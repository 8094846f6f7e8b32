// A whole dictation against the fake cloud over real sockets: the recorder on a fake microphone,
// the stream to the fake speech-to-text service, the service calls to the fake dictation
// endpoints, text injection on the fake platform, the history in a temporary folder.
#pragma once

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "desktop/headless/headless.hpp"
#include "dictation/app.hpp"
#include "dictation/completion.hpp"
#include "dictation_fixture.hpp"
#include "dictation/finish.hpp"
#include "dictation/stream.hpp"
#include "fakes/fake_auth.hpp"
#include "fakes/fake_cloud.hpp"
#include "fakes/fake_dictaphone.hpp"
#include "fakes/fake_stt.hpp"
#include "base/state_files.hpp"
#include "platform/fake/fake_audio_host.hpp"
#include "platform/fake/fake_platform.hpp"
#include "support/temp_dir.hpp"
#include "support/tray.hpp"
#include "support/waits.hpp"

namespace fenlo::dictation {

inline constexpr const char* kSttToken = "stt-token";

using test::eventually;

struct FlowFixture {
  test::TempDir dir;
  SystemClock clock;
  QueuedMainThread main;
  Runtime runtime{nullptr, &main, clock, RuntimeOptions{2, 6}};
  fakes::FakeCloud cloud;
  bool cloud_started = [this] {
    auto started = cloud.start();
    EXPECT_TRUE(started) << started.error();
    return started.has_value();
  }();
  std::shared_ptr<fakes::FakeStt> stt = fakes::FakeStt::install(cloud, kSttToken);
  std::string session_token = fakes::make_account_token(fakes::FakeAccount{});
  std::shared_ptr<fakes::FakeDictaphone> service = fakes::FakeDictaphone::install(cloud, session_token, kSttToken);
  std::optional<std::string> account;

  std::shared_ptr<desktop::headless::HeadlessApp> app = desktop::headless::HeadlessApp::create({}, {}, clock);
  app::WindowState windows;
  test::RecordingTray tray;
  DictationOverlay overlay{*app, windows};
  std::shared_ptr<platform::fake::AudioHost> host = std::make_shared<platform::fake::AudioHost>();
  std::shared_ptr<platform::fake::AudioDevice> mic = std::make_shared<platform::fake::AudioDevice>(
      "Mic", platform::StreamConfig{1, 16000, platform::SampleFormat::F32});
  audio::AudioRecorder recorder{host, std::make_shared<SystemClock>(), nullptr};
  persist::FileWriter writer;
  settings::SettingsStore settings{dir.path() / "settings.json", writer, clock,
                                   [] { return std::vector<std::string>{"en"}; }};
  api::ApiConnection api;
  history::HistoryStore history{[this] {
    history::HistoryContext context{writer, clock};
    context.data_folder = [this] { return std::optional<std::filesystem::path>(dir.path() / ".fenlo"); };
    return context;
  }()};
  text::Snippets snippets{settings, history};
  platform::fake::FakePlatform platform{&clock};
  VoiceActivityDetector voice_activity;
  app::RestartReservation restart;
  std::atomic<bool> online{true};

  // The dictation object as the app builds it, over the fixture's parts.
  std::unique_ptr<Dictation> dictation = std::make_unique<Dictation>(DictationParts{
      .app = *app,
      .runtime = runtime,
      .clock = clock,
      .platform = platform,
      .recorder = recorder,
      .voice_activity = voice_activity,
      .settings = settings,
      .api = api,
      .snippets = snippets,
      .history = history,
      .overlay = overlay,
      .tray = tray,
      .restart = restart,
      .connectivity_online = online,
      .stream = stt::DictationStream::create(runtime.executor()),
      .scribe_endpoint = *stt::ScribeEndpoint::plain("127.0.0.1:" + std::to_string(cloud.port())),
      // Real time for the fake service to answer the final commit: generous, because a loaded
      // machine running every test at once can take far longer than the app's own wait.
      .limits = DictationLimits{.last_transcript_wait = std::chrono::milliseconds(1500)},
  });
  DictationRecords& records = dictation->records();
  DictationSession& session = dictation->session();
  DictationNotices& notices = dictation->notices();
  context::DictationContextRecords& context_records = dictation->context_records();
  std::shared_ptr<stt::DictationStream> stream = dictation->stream_handle();

  FlowFixture() {
    host->set_input_devices({mic});
    host->set_default_input(mic);
    app->run(nullptr);
    api.set_api_base_url(cloud.http_url());
    api.set_session_token(session_token);
    history.switch_history_account(session_token);
    account = history.current_history_account();
    {
      auto s = settings.lock();
      s->language = "en";
      s->smart_mode_enabled = false;
      s->auto_inject = true;
    }
  }

  ~FlowFixture() {
    runtime.shutdown(std::chrono::seconds(5));
    cloud.stop();
  }

  // A press the way the controller makes it: Listening, the session's records, the recorder,
  // then the stream start.
  std::uint64_t press() {
    const std::uint64_t id = listen();
    session.set_session_account(SessionAccount{id, account});
    notices.start_timing_marks();
    {
      auto started = recorder.start_recording(std::nullopt);
      EXPECT_TRUE(started);
    }
    session.begin_feeder(id, recorder.take_recorded_chunks());
    EXPECT_TRUE(eventually([&] { return mic->is_playing(); }));
    spawn_dictation_stream(*dictation, id);
    return id;
  }

  void speak(std::size_t samples, float value = 0.1f) {
    std::vector<float> audio(samples, value);
    EXPECT_TRUE(mic->deliver(std::span<const float>(audio)));
  }

  bool wait_stream_active(std::uint64_t id) {
    return eventually([&] { return stream->is_active_for(id); });
  }

  // The release: Transcribing, then the completion to its end.
  Result<DictationResult> release(std::uint64_t id) {
    EXPECT_TRUE(session.wait_on_sequence([this] { return records.manager.try_stop_listening(); }));
    auto future = boost::asio::co_spawn(runtime.executor(), complete_dictation_or_recover(*dictation, id),
                                        boost::asio::use_future);
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "completion did not finish";
      std::abort();
    }
    return future.get();
  }

  // Enters Listening on the session's sequence; answers the new session id.
  std::uint64_t listen() {
    return session.wait_on_sequence([this] {
      records.manager.set_dictation_state(DictationState::Listening);
      return records.manager.session_id();
    });
  }

  // The feeder's records as the session's sequence holds them.
  FeederView feeder() { return view_feeder(session); }

  // Notices reach the windows from the main thread: run what was posted first.
  std::vector<std::string> event_names() {
    app->run_pending();
    std::vector<std::string> out;
    for (const auto& e : app->events()) out.push_back(e.event);
    return out;
  }
  std::vector<desktop::headless::EmittedEvent> events_named(std::string_view name) {
    app->run_pending();
    std::vector<desktop::headless::EmittedEvent> out;
    for (const auto& e : app->events()) {
      if (e.event == name) out.push_back(e);
    }
    return out;
  }
  std::vector<history::HistoryEntry> stored() {
    return history.get_dictation_history(100);
  }
};

}  // namespace fenlo::dictation
