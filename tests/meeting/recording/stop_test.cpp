// The stop of a meeting recording on the core built from fake backends: the command's answer,
// the session it refuses, every stop of one recording getting one result, a pipeline that never
// ends, and a local recording from start to stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "fakes/fake_auth.hpp"
#include "fakes/fake_cloud.hpp"
#include "fakes/fake_realtime.hpp"
#include "fakes/fake_stt.hpp"
#include "stt/scribe_harness.hpp"
#include "meeting/module.hpp"
#include "meeting/recording/module.hpp"
#include "support/fake_core.hpp"
#include "support/log_capture.hpp"

namespace fenlo::meeting {
namespace {

using namespace std::chrono_literals;
using desktop::json;

// Runs the stop command of the fake core against recordings the fixture builds by hand, and
// compares its answer with what is left in the store, the registry, the slots and the emitted
// events. A recording is put together in three steps: a session in the slot, its audio in the
// store, and a capture record whose thread plays the pipeline. The stop then runs on another
// thread while the test moves the fake clock, because a stop waits in virtual time. The last test
// takes the other way in and lets the start command build all of this. Answers are compared as
// text, so that values and errors can be held against one another.
std::string text(const Result<json>& answer) { return answer ? answer->dump() : "error: " + answer.error(); }

class RecordingStop : public ::testing::Test {
 protected:
  // The core has to name the same server as the account's token; the start command refuses a token
  // from a different one.
  RecordingStop() { fake.core.api().set_api_base_url(me.backend_public_url); }
  ~RecordingStop() override {
    // The hung pipeline's thread looks at this flag and not at its stop token, so it keeps looping
    // until the flag is set here.
    release_pipeline = true;
    if (hung.joinable()) hung.join();
  }
  recording::Module& module() { return fake.core.recording(); }
  // The cast is unchecked and relies on the fake core having been built with a FakeClock; the
  // tests need it for advance().
  FakeClock& clock() { return static_cast<FakeClock&>(fake.clock()); }

  // Starts the command and answers it, moving the fake clock on while it runs (the pipeline's
  // ticks and the join's polls sleep on it).
  std::future<Result<json>> stop_async(std::string id) {
    // The command blocks its caller until it is answered, so it gets a thread of its own and the
    // test thread stays free to move the clock. The id is captured by value because the caller's
    // string may be gone before the thread reads it. Keep the returned future: the destructor of a
    // std::async future waits for the task.
    return std::async(std::launch::async, [this, id] { return fake.call("stop_meeting_recording", {{"sessionId", id}}); });
  }
  // Each round gives the command 2 ms of real time and then adds one step of virtual time. With
  // the default step the 5000 rounds cover 100 s of virtual time, with 100 ms they cover 500 s.
  // After that get() blocks with the clock standing still, so the command's timeouts must fit
  // within this span.
  Result<json> wait_advancing(std::future<Result<json>>& answer, Clock::Duration step = 20ms) {
    for (int i = 0; i < 5000 && answer.wait_for(2ms) != std::future_status::ready; ++i) clock().advance(step);
    return answer.get();
  }

  // A recording whose pipeline thread never ends on its own: a folder with audio, the session
  // in the slot, and a capture record whose thread waits for the test.
  std::string begin_hung_recording() {
    // Read just before the session begins, with no clock advance in between, so that it can be
    // compared with started_at_ms in the stopped event.
    began_at_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock().wall_now().time_since_epoch()).count();
    auto id = begin_with_audio({.meeting_url = "https://meet.example/x"}, 16000);
    capture::CaptureFlags flags;
    // The outcome stays as constructed, since this thread does not write to it. The stop therefore
    // has no normal end to find, however long it waits.
    put_capture(id, flags,
                capture::CapturePipeline{.thread = NamedThread("fenlo-recorder-hung", nullptr,
                                                      [this](std::stop_token) {
                                                        while (!release_pipeline) std::this_thread::sleep_for(1ms);
                                                      }),
                                .outcome = std::make_shared<capture::PipelineOutcome>()});
    return id;
  }

  // A recording whose pipeline ends as soon as it is told to, having written `samples`.
  std::string begin_recording(std::uint64_t samples) {
    // The notes matter to the live test, which expects them to arrive in the notebook as one
    // context entry.
    auto id = begin_with_audio({.notes = "Agenda"}, samples);
    capture::CaptureFlags flags;
    auto outcome = std::make_shared<capture::PipelineOutcome>();
    // The thread, the capture record and this function hold copies of the same pointers, so a stop
    // that sets the record's flag is seen by the loop below.
    put_capture(id, flags,
                capture::CapturePipeline{.thread = NamedThread("fenlo-recorder-test", nullptr,
                                                      [flags, outcome, samples](std::stop_token) {
                                                        while (!flags.capture_stop_flag->load()) std::this_thread::sleep_for(1ms);
                                                        flags.capture_finished->store(true);
                                                        // The same count went to begin_with_audio, so the
                                                        // outcome agrees with what mixed.wav holds.
                                                        outcome->mixed_samples = samples;
                                                        outcome->ended_normally = true;
                                                      }),
                                .outcome = outcome});
    return id;
  }

  // The session in the slot and its folder with `samples` samples of audio in mixed.wav.
  std::string begin_with_audio(RecordingSessionStart start, std::uint64_t samples) {
    // The id given out by the slot is used for the folder as well, and by the callers for the
    // capture record. The stop looks a recording up by this id, so the three must agree.
    auto id = module().slot().begin_recording_session(std::move(start));
    EXPECT_TRUE(id);
    auto writer = module().store().create_recording({.session_id = *id, .started_at = clock().wall_now()}, std::nullopt);
    EXPECT_TRUE(writer);
    // At 16 kHz, 16000 samples make one second of audio.
    std::vector<float> audio(samples, 0.1f);
    EXPECT_TRUE(module().store().append_recording_samples(*writer, audio));
    EXPECT_TRUE(module().store().finalize_recording_wav(std::move(*writer)));
    return *id;
  }

  // The capture record of session `id`, as the start leaves it for the stop.
  void put_capture(const std::string& id, const capture::CaptureFlags& flags, capture::CapturePipeline pipeline) {
    // The record is shared with commands running on other threads, so it is replaced under its
    // mutex.
    std::lock_guard lock(module().active_capture().mutex);
    module().active_capture().active = capture::ActiveCapture{.session_id = id,
                                                     .capture_stop_flag = flags.capture_stop_flag,
                                                     .capture_finished = flags.capture_finished,
                                                     .pipeline = std::move(pipeline)};
  }

  test::FakeCore fake;
  fakes::FakeAccount me;
  // Atomic because the test thread sets it while the pipeline's thread polls it.
  std::atomic<bool> release_pipeline{false};
  std::int64_t began_at_ms = 0;
  std::thread hung;
};

TEST_F(RecordingStop, UnknownSessionLeavesTheRunningRecordingAlone) {
  auto id = begin_hung_recording();
  std::string other = id;
  // Changes just the last character, so the id keeps its length and shape: one ending in 0 now
  // ends in 1, and any other ending becomes 0.
  other.back() = other.back() == '0' ? '1' : '0';
  // Called on the test thread with the clock standing still, so the refusal has to come without
  // waiting for the pipeline.
  EXPECT_EQ(fake.call("stop_meeting_recording", {{"sessionId", other}}).error(), "recording session has changed");
  EXPECT_EQ(*fake.call("is_meeting_recording"), true);
  {
    // The inner scope gives the mutex back before the checks that follow.
    std::lock_guard lock(module().active_capture().mutex);
    ASSERT_TRUE(module().active_capture().active);
    EXPECT_FALSE(module().active_capture().active->capture_stop_flag->load()) << "not told to stop";
  }
  EXPECT_TRUE(module().slot().operation_lock().probe()) << "the permit went back";
  // An entry left here could answer a later stop, so a refused stop must not add one.
  EXPECT_EQ(module().finalizations().size(), 0u);
}

TEST_F(RecordingStop, HungPipelineIsDetachedAndEveryStopGetsTheSameResult) {
  auto id = begin_hung_recording();
  // Has to exist before the stops start, or the line about detaching would be missed.
  test::LogCapture log;
  // One stop holds the permit while the pipeline hangs; the second waits for it.
  auto first = stop_async(id);
  // Which of the two gets the permit is up to the scheduler, so the checks below compare their
  // answers and do not assume an order.
  auto second = stop_async(id);
  // The larger step gets past the join's time limit in fewer rounds. Both stops sleep on the same
  // clock, so the second moves on during this wait too.
  auto a = wait_advancing(first, 100ms);
  auto b = wait_advancing(second, 100ms);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "recording was interrupted; local audio checkpoint retained");
  EXPECT_EQ(text(b), text(a));
  // Nothing moves the clock during this call, so it would hang if the stop waited for the pipeline
  // again.
  auto later = fake.call("stop_meeting_recording", {{"sessionId", id}});
  EXPECT_EQ(text(later), text(a)) << "a later stop is answered from the registry";
  EXPECT_EQ(module().finalizations().size(), 1u) << "the steps ran once";

  bool detached = false;
  for (const auto& line : log.lines()) detached = detached || line.find("[capture] pipeline did not stop in time; detaching it") != std::string::npos;
  EXPECT_TRUE(detached);
  EXPECT_TRUE(module().store().has_automatic_upload_marker(id)) << "the saved audio stays offered for upload";
  EXPECT_FALSE(*fake.call("is_meeting_recording"));
  EXPECT_FALSE(fake.core.meeting().detection_recording_active());

  const auto& events = fake.app->events();
  auto stopped = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.event == "meeting-recording-stopped"; });
  ASSERT_NE(stopped, events.end());
  // The invite is null because the session was begun with a meeting address alone.
  EXPECT_EQ(stopped->payload.dump(),
            json({{"calendarInviteId", nullptr},
                  {"meetingUrl", "https://meet.example/x"},
                  {"session_id", id},
                  {"started_at_ms", began_at_ms}})
                .dump());
  // Three stops were answered by now, yet the event may go out once.
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.event == "meeting-recording-stopped"; }), 1);
}

TEST_F(RecordingStop, LiveRecordingIsCompletedWithTheService) {
  fakes::FakeCloud cloud;
  ASSERT_TRUE(cloud.start());
  auto service = fakes::FakeRealtime::install(cloud);
  // The notebook starts without context, so the one entry found at the end must come from the
  // stop.
  service->set_notebook("nb-1", {});
  // The live session gets a client of its own aimed at the fake cloud; the core's own address
  // stays as the fixture set it.
  api::ApiConnection connection;
  connection.set_api_base_url(cloud.http_url());
  auto api = api::build_api_client(connection, "session-token", "8.0.0");
  ASSERT_TRUE(api);

  auto id = begin_recording(32000);
  // The stored link names the same realtime session, meeting and notebook as the live session
  // below, so both describe one server recording.
  ASSERT_TRUE(module().store().save_recording_recovery_link(
      id, {.session_id = "rt-1", .meeting_id = "meeting-1", .api_base = cloud.http_url(), .notebook_id = "nb-1"}));
  auto live = std::make_shared<live::LiveSession>(live::LiveSessionStart{.realtime_session_id = "rt-1",
                                                             .meeting_id = "meeting-1",
                                                             .notebook_id = "nb-1",
                                                             .session_id = id,
                                                             .api = std::make_shared<api::ApiClient>(std::move(*api))},
                                            clock().now());
  // Its speech-to-text stream, connected to the fake service on a runtime of the test's own.
  auto stt = fakes::FakeStt::install(cloud, "stt-token");
  // Declared at test scope so that it is still there when the stop commits and closes the stream
  // connected on it.
  testing::Runtime stt_runtime;
  auto endpoint = stt::ScribeEndpoint::plain("127.0.0.1:" + std::to_string(cloud.port()));
  ASSERT_TRUE(endpoint);
  auto scribe = stt_runtime.run(stt::connect_scribe(*endpoint, "stt-token", std::nullopt, {}, {}, true));
  ASSERT_TRUE(scribe) << scribe.error();
  // The stream and the connected flag are set before the session goes into its slot, so the stop
  // finds it complete.
  live->scribe.emplace(std::move(*scribe));
  live->connected = true;
  module().live_sessions().put(live);

  auto answer = stop_async(id);
  auto result = wait_advancing(answer);
  ASSERT_TRUE(result) << result.error();
  // A live recording is answered with its meeting id, where a local one is answered with its
  // session id.
  EXPECT_EQ(*result, "meeting-1");
  EXPECT_TRUE(live->stopped->load()) << "the live tasks were told to end";
  EXPECT_FALSE(live->scribe) << "the stream was taken out and closed";
  auto connections = stt->connections();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].commits, 1u) << "the final commit";
  EXPECT_TRUE(connections[0].close_code) << "then the close";
  EXPECT_EQ(module().live_sessions().find_live_session(id), nullptr) << "taken out of its slot";
  auto stops = service->stops("rt-1");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].dump(), R"({"audioComplete":true,"diarizationClean":false,"fallbackMode":false})")
      << "transcript clean; no live speaker separation in this build";
  EXPECT_EQ(service->notebook("nb-1").context.size(), 1u) << "the session's notes reached the notebook";
  EXPECT_EQ(module().store().load_recording(id)->uploaded_meeting_id, "meeting-1");
  // The recording already carries its uploaded meeting id, so it must not be offered for upload as
  // well.
  EXPECT_FALSE(module().store().has_automatic_upload_marker(id));
}

TEST_F(RecordingStop, LocalRecordingFromStartToStop) {
  auto mic = std::make_shared<platform::fake::AudioDevice>("Desk microphone");
  fake.audio_host->set_input_devices({mic});
  fake.audio_host->set_default_input(mic);
  auto started = fake.call("start_meeting_recording",
                           json{{"token", fakes::make_account_token(me)}, {"recordSystemAudio", false}, {"initialNotes", " "}});
  ASSERT_TRUE(started) << started.error();
  const std::string id = started->at("session_id").get<std::string>();

  std::atomic<bool> speaking{true};
  // Plays the microphone: each round hands over 4800 samples and moves the clock by the 100 ms
  // they last at 48 kHz, so audio and virtual time keep pace.
  std::thread voice([&] {
    const std::vector<float> tone(4800, 0.3f);  // 100 ms at 48 kHz
    while (speaking) {
      mic->deliver(std::span<const float>(tone));
      clock().advance(100ms);
      std::this_thread::sleep_for(2ms);
    }
  });
  // Waits for a second of audio, for about 10 s of real time at least if it does not come. Either
  // measure ends the wait: the duration in the stored metadata or the one worked out from the WAV
  // file.
  for (int i = 0;
       i < 2000 && module().store().load_recording(id).value_or(store::RecordingMeta{}).duration_seconds < 1.0; ++i) {
    std::this_thread::sleep_for(5ms);
    auto dir = module().store().recording_session_dir(id);
    if (dir && module().store().recording_wav_duration(*dir, *module().store().load_recording(id)) >= 1.0) break;
  }
  // The voice ends before the stop begins, because wait_advancing moves the clock from then on and
  // the thread refers to locals of this test.
  speaking = false;
  voice.join();

  auto answer = stop_async(id);
  auto result = wait_advancing(answer);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, id) << "no live session: the recording is to be uploaded";
  EXPECT_TRUE(module().store().has_automatic_upload_marker(id));
  auto meta = module().store().load_recording(id);
  ASSERT_TRUE(meta);
  auto dir = *module().store().recording_session_dir(id);
  EXPECT_GT(meta->duration_seconds, 0.5);
  // The finished metadata must agree with the file itself, not with the time that passed.
  EXPECT_DOUBLE_EQ(meta->duration_seconds, module().store().recording_wav_duration(dir, *meta));
  EXPECT_FALSE(std::filesystem::exists(dir / "notes.txt")) << "blank notes are not saved";
  EXPECT_EQ(text(fake.call("stop_meeting_recording", {{"sessionId", id}})), text(result));
}

}  // namespace
}  // namespace fenlo::meeting
