// A meeting recording started through the core's command on a private PulseAudio with the real
// libpulse backend: without a service folder the recording stays local, and its folder holds the
// metadata and the captured speech once the capture is told to stop; with one, the mix streams to
// the fake service and speech-to-text and the transcript reaches the commands the pages call.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "audio/pulse_server.hpp"
#include "fakes/fake_auth.hpp"
#include "fakes/fake_cloud.hpp"
#include "fakes/fake_realtime.hpp"
#include "fakes/fake_stt.hpp"
#include "meeting/live/audio_batches.hpp"
#include "meeting/live/diarization_stream.hpp"
#include "meeting/recording/module.hpp"
#include "platform/linux/pulse_audio_host.hpp"
#include "support/active_capture.hpp"
#include "support/fake_core.hpp"
#include "support/log_capture.hpp"
#include "support/waits.hpp"
#include "support/wav_16k.hpp"

namespace fenlo::meeting {
namespace {

using desktop::json;

// Runs the capture pipeline in real time against a sound server of the test's own, with speech
// played into its virtual microphone. Both tests start through the command, then take the capture
// out of the core's slot and end it themselves: raise the stop flag, then join the pipeline. What
// was captured is judged by the files on disk or by what the fake service and speech-to-text
// received. The sound server is created before the core, so it is destroyed after it and outlives
// the streams that use it.
TEST(PulseRecordingStart, RecordsLocallyWithoutAServiceFolder) {
  test::LogCapture logs("fenlo_lib::meeting::commands");
  fenlo::testing::PulseServer server;
  ASSERT_TRUE(server.ready()) << "pulseaudio did not start";
  const auto speech_wav = server.speak("A local recording with nobody to send it to.", "speech.wav");
  const auto speech = test::read_wav_16k(speech_wav);
  // More than one second at 16,000 samples a second, so that there is enough speech to look for
  // later.
  ASSERT_GT(speech.size(), 16000u);

  // A sound server works in real time, so a fake clock would not fit. The variable is kept because
  // the join below needs the same clock.
  auto clock = std::make_shared<SystemClock>();
  test::FakeCore fake({.clock = clock, .sound_server = std::make_shared<platform::linux::PulseAudioHost>(server.server())});
  fakes::FakeAccount me;
  fake.core.api().set_api_base_url(me.backend_public_url);
  // No folderPrefix is passed, and that is what keeps the recording local and its meeting_id null.
  auto started = fake.call("start_meeting_recording",
                           json{{"token", fakes::make_account_token(me)}, {"apiVersion", "2"}, {"title", "Local"}});
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(started->at("meeting_id").is_null());
  EXPECT_FALSE(logs.contains("realtime session unavailable")) << "no live side is tried without a folder";
  const std::string id = started->at("session_id").get<std::string>();

  ASSERT_TRUE(server.play(speech_wav, "micfeed"));
  // Taking the capture out makes the test its owner, so the pipeline can be ended without the stop
  // command and its follow-up work.
  auto capture = test::take_active_capture(fake.core.recording().active_capture());
  ASSERT_TRUE(capture);
  // The flag comes before the join, which would otherwise wait for a pipeline that was never told
  // to stop.
  capture->capture_stop_flag->store(true);
  const auto joined = capture::join_capture_pipeline(capture->pipeline, *clock);
  ASSERT_TRUE(joined.joined);
  EXPECT_TRUE(capture->capture_finished->load());

  const auto dir = *fake.core.recording().store().recording_session_dir(id);
  const auto meta = json::parse(std::ifstream(dir / "meta.json"));
  EXPECT_EQ(meta.at("session_id"), id);
  // A missing key and an explicit null both count as absent.
  EXPECT_FALSE(meta.contains("platform") && !meta.at("platform").is_null()) << "the platform stays absent";
  const auto mixed = test::read_wav_16k(dir / "mixed.wav");
  // The count the pipeline reports at its end must agree with what is readable in the file, so no
  // samples are lost when it is closed.
  EXPECT_EQ(mixed.size(), *joined.mixed_samples);
  // The speech has been through a sound server and a mix, so it is not compared sample by sample;
  // three quarters of it must be found again.
  EXPECT_GE(test::share_of_source_found(speech, mixed, 0.8), 0.75) << "the speech is in the file";
}


// Follows the live path end to end. One fake cloud answers as the service and as speech-to-text,
// and the scripted transcript comes back through the core's commands.
TEST(PulseRecordingStart, StreamsLiveToTheServiceAndSpeechToText) {
  test::LogCapture logs("fenlo_lib::meeting::commands");
  fenlo::testing::PulseServer server;
  ASSERT_TRUE(server.ready()) << "pulseaudio did not start";
  const auto speech_wav = server.speak("Live words for the service while the meeting runs along.", "speech.wav");

  fakes::FakeCloud cloud;
  // The token handed out here must equal the one the fake speech-to-text is installed with below.
  cloud.route("POST", "/api/realtime/sessions/{id}/elevenlabs-token",
              [](const fakes::Request&) { return fakes::Response::json({{"token", "stt-token"}}); });
  cloud.route("POST", "/api/realtime/sessions/{id}/transcript",
              [](const fakes::Request&) { return fakes::Response::json(nlohmann::json::object()); });
  ASSERT_TRUE(cloud.start());
  auto realtime = fakes::FakeRealtime::install(cloud);
  // The first id is the one the chunks are looked up by later; the second comes back from the
  // start command as meeting_id.
  realtime->set_next_session("rt-live", "meeting-live", "nb-live");
  auto stt = fakes::FakeStt::install(cloud, "stt-token");
  // The script holds its answers until two chunks of audio have arrived, so a transcript also
  // proves that audio got through. It sends a partial text first and a committed one after it.
  stt->script({fakes::SttAwaitAudio{.chunks = 2}, fakes::SttSend{fakes::stt_partial("Live wor")},
               fakes::SttSend{fakes::stt_committed("Live words.", 0.1, 1.2)}});
  // Speech-to-text shares the cloud's port, which is read once the server is started.
  auto scribe = stt::ScribeEndpoint::plain(fmt::format("127.0.0.1:{}", cloud.port()));
  ASSERT_TRUE(scribe);

  auto clock = std::make_shared<SystemClock>();
  test::FakeCore fake({.clock = clock,
                       .scribe = *scribe,
                       .sound_server = std::make_shared<platform::linux::PulseAudioHost>(server.server())});
  fakes::FakeAccount me;
  // Set before the token is made from the account below, and equal to the address the core's API
  // is given.
  me.backend_public_url = cloud.http_url();
  fake.core.api().set_api_base_url(cloud.http_url());
  ASSERT_TRUE(server.play(speech_wav, "micfeed"));
  // The folderPrefix is what turns this start into a live one.
  auto started = fake.call("start_meeting_recording", json{{"token", fakes::make_account_token(me)},
                                                            {"apiVersion", "2"},
                                                            {"folderPrefix", "/team"},
                                                            {"title", "Live"}});
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->at("meeting_id"), "meeting-live");

  // Speech-to-text hears the mix and its transcript reaches the commands the pages call.
  ASSERT_TRUE(stt->wait_until([](const auto& c) { return !c.empty() && c[0].audio.size() >= 2; }, std::chrono::seconds(30)));
  // The transcript arrives asynchronously, so the command is polled; a failed call counts as not
  // yet.
  ASSERT_TRUE(test::eventually([&] {
    auto segments = fake.call("get_current_committed_segments", json::object());
    return segments && segments->size() == 1;
  }, std::chrono::seconds(20)));
  // One segment with the committed words and times: the partial "Live wor" left no entry of its
  // own.
  EXPECT_EQ(fake.call("get_current_committed_segments", json::object())->dump(),
            R"([{"text":"Live words.","start":0.1,"end":1.2}])");
  EXPECT_EQ(*fake.call("get_current_transcript", json::object()), "Live words.");
  // And the first batch of five chunks reaches the service.
  ASSERT_TRUE(test::eventually([&] { return realtime->chunks("rt-live").size() >= 5; }, std::chrono::seconds(30)));

  auto capture = test::take_active_capture(fake.core.recording().active_capture());
  ASSERT_TRUE(capture);
  // The live side is taken out and ended before the pipeline. It is looked up by session id, and
  // the block is skipped if no live session is there.
  if (auto live = fake.core.recording().live_sessions().take(started->at("session_id").get<std::string>())) {
    // Set before the signal is raised, so that whoever the signal wakes already sees that it
    // should stop rather than reconnect.
    live->stopped->store(true);
    live->reconnect_signal->raise();
    // A session can be without a diarization stream, hence the check before the dereference.
    if (live->diarization) live::stop_diarization_stream(*live->diarization);
  }
  capture->capture_stop_flag->store(true);
  ASSERT_TRUE(capture::join_capture_pipeline(capture->pipeline, *clock).joined);
}

}  // namespace
}  // namespace fenlo::meeting
