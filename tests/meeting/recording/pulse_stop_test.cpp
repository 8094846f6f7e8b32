// A local meeting recording from start to stop on the core, capturing a private PulseAudio
// server's virtual microphone while speech plays into it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>

#include "audio/pulse_server.hpp"
#include "fakes/fake_auth.hpp"
#include "meeting/recording/module.hpp"
#include "platform/linux/pulse_audio_host.hpp"
#include "support/fake_core.hpp"
#include "support/wav_16k.hpp"

namespace fenlo::meeting {
namespace {

using namespace std::chrono_literals;
using desktop::json;

// Takes one local recording through both commands, start and stop, in real time, with speech
// played into the virtual microphone in between. The results are then read back from the store,
// the WAV file and the list of emitted events. The sound server is created before the core and so
// outlives its streams.
TEST(PulseRecordingStop, SpokenRecordingIsSavedAndOfferedForUpload) {
  fenlo::testing::PulseServer server;
  ASSERT_TRUE(server.ready()) << "pulseaudio did not start";
  const auto speech = server.speak("The stop saves what the meeting said.", "speech.wav");

  test::FakeCore fake({.clock = std::make_shared<SystemClock>(),
                       .sound_server = std::make_shared<platform::linux::PulseAudioHost>(server.server())});
  fakes::FakeAccount me;
  fake.core.api().set_api_base_url(me.backend_public_url);
  // Without a folder there is no live session, and without system audio the mix comes from the
  // microphone alone.
  auto started = fake.call("start_meeting_recording",
                           json{{"token", fakes::make_account_token(me)}, {"recordSystemAudio", false}});
  ASSERT_TRUE(started) << started.error();
  const std::string id = started->at("session_id").get<std::string>();
  {
    // The names are searched rather than compared as a list, since the start may emit other events
    // too.
    const auto sent = fake.emitted();
    EXPECT_NE(std::find(sent.begin(), sent.end(), "app://navigate"), sent.end()) << "the start shows the meeting page";
  }

  ASSERT_TRUE(server.play(speech, "micfeed"));
  auto stopped = fake.call("stop_meeting_recording", {{"sessionId", id}});
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, id) << "no live session: the recording is to be uploaded";

  auto& store = fake.core.recording().store();
  EXPECT_TRUE(store.has_automatic_upload_marker(id));
  auto meta = store.load_recording(id);
  ASSERT_TRUE(meta) << meta.error();
  const auto dir = *store.recording_session_dir(id);
  const auto samples = test::read_wav_16k(dir / "mixed.wav").size();
  // Half the length leaves room for delays at either end but rules out an empty or nearly empty
  // file.
  EXPECT_GT(samples, test::read_wav_16k(speech).size() / 2);
  // The file holds 16,000 samples a second, so 48,000 samples make 3.0 s. The tolerance is smaller
  // than one sample, which lasts 0.0000625 s.
  EXPECT_NEAR(meta->duration_seconds, static_cast<double>(samples) / 16000.0, 1e-6) << "meta.json matches the WAV";
  EXPECT_FALSE(*fake.call("is_meeting_recording"));
  const auto sent = fake.emitted();
  EXPECT_NE(std::find(sent.begin(), sent.end(), "meeting-transcript-state"), sent.end())
      << "the pages get the final transcript state";
}

}  // namespace
}  // namespace fenlo::meeting
