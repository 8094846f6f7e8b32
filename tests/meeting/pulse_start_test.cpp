// A meeting recording started through the core's command on a private PulseAudio with the real
// libpulse backend: without a service folder the recording stays local, and its folder holds the
// metadata and the captured speech once the capture is told to stop.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "audio/pulse_server.hpp"
#include "fakes/fake_auth.hpp"
#include "meeting/recording/module.hpp"
#include "platform/linux/pulse_audio_host.hpp"
#include "support/fake_core.hpp"
#include "support/log_capture.hpp"
#include "support/wav_16k.hpp"

namespace fenlo::meeting {
namespace {

using desktop::json;

// Sends the start command through the core, then takes the running capture out of it and ends it
// directly, so neither a stop command nor a finalization plays a part. The answer's session_id
// leads to the recording's folder. Its files are read after the join, when the capture has
// finished writing them.
TEST(PulseRecordingStart, RecordsLocallyWithoutAServiceFolder) {
  test::LogCapture logs("fenlo_lib::meeting::commands");
  fenlo::testing::PulseServer server;
  ASSERT_TRUE(server.ready()) << "pulseaudio did not start";
  const auto speech_wav = server.speak("A local recording with nobody to send it to.", "speech.wav");
  const auto speech = test::read_wav_16k(speech_wav);
  // More than a second of speech at 16 kHz, so that the comparison at the end means something.
  ASSERT_GT(speech.size(), 16000u);

  auto clock = std::make_shared<SystemClock>();
  test::FakeCore fake({.clock = clock, .sound_server = std::make_shared<platform::pulse::PulseAudioHost>(server.server())});
  fakes::FakeAccount me;
  fake.core.api().set_api_base_url(me.backend_public_url);
  auto started = fake.call("start_meeting_recording",
                           json{{"token", fakes::make_account_token(me)}, {"apiVersion", "2"}, {"title", "Local"}});
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(started->at("meeting_id").is_null());
  EXPECT_FALSE(logs.contains("realtime session unavailable")) << "no live side is tried without a folder";
  const std::string id = started->at("session_id").get<std::string>();

  ASSERT_TRUE(server.play(speech_wav, "micfeed"));
  std::optional<ActiveCapture> capture;
  {
    auto& slot = fake.core.recording().active_capture();
    std::lock_guard lock(slot.mutex);
    // Moving the value out leaves the optional engaged, so it is reset as well. Both happen under
    // the slot's lock: the core then sees no active capture, and the test alone owns the pipeline
    // it is about to join.
    capture = std::move(slot.active);
    slot.active.reset();
  }
  ASSERT_TRUE(capture);
  // The flag has to be set before the join, which waits for a capture that would otherwise go on.
  capture->capture_stop_flag->store(true);
  const auto joined = join_capture_pipeline(capture->pipeline, *clock);
  ASSERT_TRUE(joined.joined);
  EXPECT_TRUE(capture->capture_finished->load());

  const auto dir = *fake.core.recording().store().recording_session_dir(id);
  const auto meta = json::parse(std::ifstream(dir / "meta.json"));
  EXPECT_EQ(meta.at("session_id"), id);
  // Accepts a missing key as well as an explicit null.
  EXPECT_FALSE(meta.contains("platform") && !meta.at("platform").is_null()) << "the platform stays absent";
  const auto mixed = test::read_wav_16k(dir / "mixed.wav");
  EXPECT_EQ(mixed.size(), *joined.mixed_samples);
  EXPECT_GT(test::best_correlation(speech, mixed, 0.01f), 0.8) << "the speech is in the file";
}

}  // namespace
}  // namespace fenlo::meeting
