// The whole capture pipeline against a private PulseAudio with the real libpulse backend: spoken
// audio on the virtual microphone, a tone played into the default sink, system audio switched
// off mid-recording, and the microphone's source unloaded under the running capture.

#include <cmath>
#include <cstdlib>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "audio/pulse_server.hpp"
#include "meeting/capture/pipeline.hpp"
#include "meeting/wav_file.hpp"
#include "platform/fake/fake_idle_sleep.hpp"
#include "platform/linux/pulse_audio_host.hpp"
#include "support/waits.hpp"
#include "support/wav_16k.hpp"

namespace fenlo::meeting {
namespace {

using namespace std::chrono_literals;

using test::best_correlation;
using test::read_wav_16k;

// Finds each sound in the finished file by sample position: the write callback adds to written
// while the capture runs, and the test reads it before and after a sound to get the bounds of its
// part. After the pipeline is joined, those parts are cut from mixed.wav. Their rms, which is 0
// for an empty part, shows the level in the mix, and best_correlation shows the likeness to the
// source. Meanwhile pactl changes the server's sources under the running capture.
double rms(std::span<const float> s) {
  double sum = 0;
  for (float v : s) sum += double(v) * v;
  return s.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(s.size()));
}


// Runs a shell command against the private server and answers its output.
std::string pactl(const fenlo::testing::PulseServer& server, const std::string& args) {
  // Reads standard output alone and drops the exit status, so a command that could not run looks
  // like one that printed nothing. A caller that needs the result has to check for it, as the
  // module lookup below does.
  std::string out;
  FILE* pipe = ::popen(("pactl --server=" + server.server() + " " + args).c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  ::pclose(pipe);
  return out;
}

using test::eventually;

TEST(PulsePipeline, MixesSpeechAndSystemAudioIntoMixedWav) {
  test::LogCapture logs("fenlo_lib::meeting::commands");
  fenlo::testing::PulseServer server;
  ASSERT_TRUE(server.ready()) << "pulseaudio did not start";
  const auto speech_wav = server.speak("Testing the meeting recorder with a short sentence.", "speech.wav");
  const auto tone_wav = server.dir() / "tone.wav";
  ASSERT_EQ(std::system(("sox -n -r 48000 -c 2 -b 16 " + tone_wav.string() + " synth 1.5 sine 440 vol 0.3")
                            .c_str()),
            0);
  const auto speech = read_wav_16k(speech_wav);
  // More than one second at 16 kHz, so the later comparisons have real speech to work with.
  ASSERT_GT(speech.size(), 16000u);

  auto clock = std::make_shared<SystemClock>();
  auto host = std::make_shared<platform::pulse::PulseAudioHost>(server.server());
  auto stats = std::make_shared<CaptureStats>(clock->now());
  auto sw = std::make_shared<SystemAudioSwitch>();
  // The switch and the stats are separate objects, so a change is made in both, here and again
  // when system audio is turned off.
  sw->set_enabled(true);
  set_system_audio_active(*stats, true, clock->now());
  CaptureFlags flags;
  flags.live_setup_done->store(true);
  std::atomic<int> speech_ticks{0};
  // Atomic because the pipeline's write callback adds to it while the test reads it.
  std::atomic<std::uint64_t> written{0};

  const auto wav_path = server.dir() / "mixed.wav";
  auto writer = WavWriter::create(wav_path);
  ASSERT_TRUE(writer);
  // The recording owns the writer and gets it back in both callbacks: by reference for each block
  // of samples, and by value at the end, so flushing uses it up.
  LocalRecording recording{RecordingWriter{std::move(*writer)},
                           [&written](RecordingWriter& w, std::span<const float> samples) -> Result<void> {
                             std::vector<std::int16_t> pcm;
                             for (float s : samples) pcm.push_back(to_pcm16(s));
                             written += samples.size();
                             return w.wav_writer.write_samples(pcm);
                           },
                           [](RecordingWriter w) { return w.wav_writer.flush(); }};
  // The speech callback refers to a local counter, so the pipeline has to be joined before this
  // test returns.
  CaptureEnv env{host, clock, std::make_shared<platform::fake::IdleSleepBlocker>(),
                 std::make_shared<MeetingMicName>(), std::make_shared<std::atomic<float>>(0.0f),
                 [&](std::string_view) { ++speech_ticks; }};
  auto pipeline = spawn_capture_pipeline("pulse-session", flags, std::move(recording), stats, sw, env);
  ASSERT_TRUE(pipeline);

  // Sound played before both sources run would be missing from the file. scoped_lock takes the two
  // mutexes together without the risk of a deadlock.
  ASSERT_TRUE(eventually([&] {
    std::scoped_lock lock(stats->mic_mutex, stats->system_mutex);
    return stats->mic_last_data.has_value() && stats->system_state == CaptureSourceState::Ready;
  }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(speech_ticks.load(), 0) << "silence is not speech";

  // Speech on the microphone alone.
  const auto speech_from = written.load();
  ASSERT_TRUE(server.play(speech_wav, "micfeed"));
  // Gives the end of the speech time to pass through the capture and into written before the
  // part's upper bound is taken.
  std::this_thread::sleep_for(700ms);
  const auto speech_to = written.load();
  EXPECT_GT(speech_ticks.load(), 0);
  // Taken after that wait, so a late tick from the speech is not mistaken for speech reported in
  // silence.
  const int after_speech = speech_ticks.load();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(speech_ticks.load(), after_speech) << "no speech reported while silent";

  // A tone from the speakers, mixed at half its level.
  const auto tone_from = written.load();
  ASSERT_TRUE(server.play(tone_wav));
  std::this_thread::sleep_for(300ms);
  const auto tone_to = written.load();

  // System audio off: the same tone no longer reaches the file.
  sw->set_enabled(false);
  set_system_audio_active(*stats, false, clock->now());
  // Lets the change take effect and sound already on its way drain before the lower bound is read.
  std::this_thread::sleep_for(200ms);
  const auto off_from = written.load();
  ASSERT_TRUE(server.play(tone_wav));
  const auto off_to = written.load();

  // The microphone's source goes away: the thread reopens on the new default source.
  std::string vmic_module;
  {
    std::istringstream modules(pactl(server, "list short modules"));
    for (std::string line; std::getline(modules, line);) {
      // The module's number is the text before the first tab. The blank after vmic keeps a longer
      // name that begins the same way from matching.
      if (line.find("source_name=vmic ") != std::string::npos) vmic_module = line.substr(0, line.find('\t'));
    }
  }
  ASSERT_FALSE(vmic_module.empty());
  // The new source is loaded before the old one is unloaded, so the capture has somewhere to go
  // when it reopens. It taps the same micfeed monitor.
  pactl(server, "load-module module-remap-source source_name=othermic master=micfeed.monitor channels=1 "
                "source_properties=device.description=OtherMic");
  pactl(server, "unload-module " + vmic_module);
  pactl(server, "set-default-source othermic");
  EXPECT_TRUE(eventually([&] { return logs.contains("[mic] reopening capture device"); }));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(stats->mic_mutex);
    return stats->mic_last_data.has_value();
  })) << "callbacks resume on the new source";

  flags.capture_stop_flag->store(true);
  const auto joined = join_capture_pipeline(*pipeline, *clock);
  ASSERT_TRUE(joined.joined);
  EXPECT_TRUE(flags.capture_finished->load());

  const auto mixed = read_wav_16k(wav_path);
  // The pipeline's own count has to equal the file's length, or the positions noted from written
  // would not fit the file.
  ASSERT_EQ(mixed.size(), *joined.mixed_samples);
  // Cuts the upper bound to the file's length. The lower bound is not cut and must lie within the
  // file, as subspan requires.
  auto part = [&](std::uint64_t from, std::uint64_t to) {
    return std::span<const float>(mixed).subspan(from, std::min<std::uint64_t>(to, mixed.size()) - from);
  };
  const auto speech_part = part(speech_from, speech_to);
  EXPECT_GT(best_correlation(speech, speech_part, 0.01f), 0.9);
  // The part also holds the 700 ms wait after the speech, and that silence lowers its RMS; ratios
  // from 0.3 to 0.7 are accepted.
  EXPECT_NEAR(rms(speech_part) / rms(speech), 0.5, 0.2) << "each source enters the mix at half its level";
  // 0.3 full-scale sine: RMS 0.212, halved by the mix.
  const auto tone_part = part(tone_from + 8000, tone_to - 8000);
  // Half a second, 8000 samples, is left out at both ends so that silence and the tone's edges do
  // not pull the level down.
  EXPECT_NEAR(rms(tone_part), 0.106, 0.02);
  // Skips another 0.2 s at the start. What remains must be nearly silent, far below the 0.106 that
  // the same tone gave while system audio was on.
  EXPECT_LT(rms(part(off_from + 3200, off_to)), 0.005);
}

}  // namespace
}  // namespace fenlo::meeting
