// The whole capture pipeline against a private PulseAudio with the real libpulse backend: spoken
// audio on the virtual microphone, a tone played into the default sink, system audio switched
// off mid-recording, the microphone's source unloaded under the running capture, and speech and
// tone at the same time mixed to half their sum.

#include <cmath>
#include <functional>
#include <cstdlib>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "audio/pulse_server.hpp"
#include "meeting/capture/pipeline.hpp"
#include "meeting/store/wav_file.hpp"
#include "platform/fake/fake_idle_sleep.hpp"
#include "platform/linux/pulse_audio_host.hpp"
#include "support/waits.hpp"
#include "support/wav_16k.hpp"

namespace fenlo::meeting {
namespace {

using namespace std::chrono_literals;

using test::best_correlation;
using test::read_wav_16k;

// The root of the mean square, summed in double so that long recordings don't lose small samples
// to rounding. An empty span gives 0 instead of a division by zero.
double rms(std::span<const float> s) {
  double sum = 0;
  for (float v : s) sum += double(v) * v;
  return s.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(s.size()));
}


// Runs a shell command against the private server and answers its output.
std::string pactl(const fenlo::testing::PulseServer& server, const std::string& args) {
  std::string out;
  // The arguments pass through a shell, so spaces split them. Only standard output is read, and
  // the result is empty if the pipe cannot be opened.
  FILE* pipe = ::popen(("pactl --server=" + server.server() + " " + args).c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  ::pclose(pipe);
  return out;
}

using test::eventually;

// mixed.wav written straight through a WavWriter, counting the samples the pipeline appended.
capture::LocalRecording counted_wav(const std::filesystem::path& path, std::atomic<std::uint64_t>& written) {
  auto writer = store::WavWriter::create(path);
  if (!writer) ADD_FAILURE() << writer.error();
  // The append keeps a reference to the counter, so the counter has to live until the pipeline has
  // been joined.
  return capture::LocalRecording{store::RecordingWriter{std::move(*writer)},
                        [&written](store::RecordingWriter& w, std::span<const float> samples) -> Result<void> {
                          std::vector<std::int16_t> pcm;
                          for (float s : samples) pcm.push_back(to_pcm16(s));
                          // The running total doubles as a position in mixed.wav: a test reads it
                          // before and after a sound and later cuts out the samples between the
                          // two values.
                          written += samples.size();
                          return w.wav_writer.write_samples(pcm);
                        },
                        [](store::RecordingWriter w) { return w.wav_writer.flush(); }};
}

// A 0.3 full-scale 440 Hz tone, 48 kHz stereo, for the speakers.
std::filesystem::path make_tone(const fenlo::testing::PulseServer& server, const char* seconds) {
  const auto wav = server.dir() / "tone.wav";
  const auto made = std::system(
      ("sox -n -r 48000 -c 2 -b 16 " + wav.string() + " synth " + seconds + " sine 440 vol 0.3").c_str());
  // EXPECT and not ASSERT, which cannot be used in a function that returns a value.
  EXPECT_EQ(made, 0);
  return wav;
}

// What a capture of both sources shares with the test: system audio on and the live setup done,
// as the start leaves them.
struct BothSources {
  // The body runs after the member initializers, so the clock and stats declared below already
  // exist. The switch and the stats are set separately, and both have to say that system audio is
  // on.
  BothSources() {
    system_audio->set_enabled(true);
    capture::set_system_audio_active(*stats, true, clock->now());
    flags.live_setup_done->store(true);
  }
  // The order of these members matters twice: stats takes its start time from clock, and the tests
  // unpack the struct by position as clock, stats, sw, flags.
  std::shared_ptr<SystemClock> clock = std::make_shared<SystemClock>();
  std::shared_ptr<capture::CaptureStats> stats = std::make_shared<capture::CaptureStats>(clock->now());
  std::shared_ptr<capture::SystemAudioSwitch> system_audio = std::make_shared<capture::SystemAudioSwitch>();
  capture::CaptureFlags flags;
};

// The private server's devices through libpulse, `on_speech` told of every tick that heard voice.
capture::CaptureEnv pulse_env(const fenlo::testing::PulseServer& server, const std::shared_ptr<SystemClock>& clock,
                     std::function<void(std::string_view)> on_speech) {
  // Fields not named here keep their defaults. Idle sleep stays a fake, so a test run does not
  // change the machine's power state. The speech callback may be empty, as in the overlap test.
  return capture::CaptureEnv{.host = std::make_shared<platform::linux::PulseAudioHost>(server.server()),
                    .clock = clock,
                    .idle_sleep = std::make_shared<platform::fake::IdleSleepBlocker>(),
                    .note_speech_activity = std::move(on_speech)};
}

bool both_sources_flowing(capture::CaptureStats& stats) {
  // Takes both mutexes in one step, which avoids a deadlock with a thread that locks them in the
  // other order.
  std::scoped_lock lock(stats.mic_mutex, stats.system_mutex);
  // The microphone counts as flowing once a callback has left its time; the system source has to
  // have reached Ready.
  return stats.mic_last_data.has_value() && stats.system_state == capture::CaptureSourceState::Ready;
}

TEST(PulsePipeline, MixesSpeechAndSystemAudioIntoMixedWav) {
  test::LogCapture logs("fenlo_lib::meeting::commands");
  fenlo::testing::PulseServer server;
  ASSERT_TRUE(server.ready()) << "pulseaudio did not start";
  const auto speech_wav = server.speak("Testing the meeting recorder with a short sentence.", "speech.wav");
  const auto tone_wav = make_tone(server, "1.5");
  const auto speech = read_wav_16k(speech_wav);
  // More than one second at 16 kHz, so the correlation below has enough signal to work on.
  ASSERT_GT(speech.size(), 16000u);

  BothSources sources;
  auto& [clock, stats, sw, flags] = sources;
  std::atomic<int> speech_ticks{0};
  std::atomic<std::uint64_t> written{0};

  const auto wav_path = server.dir() / "mixed.wav";
  auto recording = counted_wav(wav_path, written);
  const auto env = pulse_env(server, clock, [&](std::string_view) { ++speech_ticks; });
  auto pipeline = capture::spawn_capture_pipeline("pulse-session", flags, std::move(recording), stats, sw, env);
  ASSERT_TRUE(pipeline);

  // Positions in the file mean little until both streams run, so nothing is played before this.
  ASSERT_TRUE(eventually([&] { return both_sources_flowing(*stats); }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(speech_ticks.load(), 0) << "silence is not speech";

  // Speech on the microphone alone.
  const auto speech_from = written.load();
  ASSERT_TRUE(server.play(speech_wav, "micfeed"));
  // Time for audio still in the server's and the pipeline's buffers to reach the file before the
  // end position is read.
  std::this_thread::sleep_for(700ms);
  const auto speech_to = written.load();
  EXPECT_GT(speech_ticks.load(), 0);
  // Taken after that pause, so ticks that come late from the end of the speech don't count against
  // the silence.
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
  // The switch alone doesn't update the stats; health would go on treating the system source as
  // active.
  capture::set_system_audio_active(*stats, false, clock->now());
  // Lets audio captured before the switch drain, so that it falls in front of off_from.
  std::this_thread::sleep_for(200ms);
  const auto off_from = written.load();
  ASSERT_TRUE(server.play(tone_wav));
  const auto off_to = written.load();

  // The microphone's source goes away: the thread reopens on the new default source.
  std::string vmic_module;
  {
    // Each line starts with the module's number and a tab, so "23\tmodule-…" gives "23", which is
    // what unload-module takes.
    std::istringstream modules(pactl(server, "list short modules"));
    for (std::string line; std::getline(modules, line);) {
      // The space after vmic ends the name; without it a longer name that begins the same way
      // would match too.
      if (line.find("source_name=vmic ") != std::string::npos) vmic_module = line.substr(0, line.find('\t'));
    }
  }
  ASSERT_FALSE(vmic_module.empty());
  // The replacement is loaded before the old source goes and listens to the same sink's monitor,
  // so there is something to make the default afterwards.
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
  const auto joined = capture::join_capture_pipeline(*pipeline, *clock);
  ASSERT_TRUE(joined.joined);
  EXPECT_TRUE(flags.capture_finished->load());

  const auto mixed = read_wav_16k(wav_path);
  // The file is at 16 kHz, as the helper reads it, so positions counted by the append can be used
  // as indices into it.
  ASSERT_EQ(mixed.size(), *joined.mixed_samples);
  // Cuts the end off at the length of the file. The start is not clamped and has to lie inside it.
  auto part = [&](std::uint64_t from, std::uint64_t to) {
    return std::span<const float>(mixed).subspan(from, std::min<std::uint64_t>(to, mixed.size()) - from);
  };
  const auto speech_part = part(speech_from, speech_to);
  // Correlation shows that the speech arrived with its shape intact but says little about
  // loudness, which the next check covers.
  EXPECT_GT(best_correlation(speech, speech_part, 0.01f), 0.9);
  // The part also holds the pause after playback, which lowers its RMS: 2 s of speech with 0.7 s
  // of silence give 0.5 * sqrt(2 / 2.7), about 0.43. Hence the wide tolerance.
  EXPECT_NEAR(rms(speech_part) / rms(speech), 0.5, 0.2) << "each source enters the mix at half its level";
  // 0.3 full-scale sine: RMS 0.212, halved by the mix.
  const auto tone_part = part(tone_from + 8000, tone_to - 8000);
  // Half a second (8,000 samples) is trimmed from each end, so the silence around the tone doesn't
  // lower the average.
  EXPECT_NEAR(rms(tone_part), 0.106, 0.02);
  // The first 3,200 samples, 0.2 s, are skipped as well. A tone that still got through would
  // measure about 0.106, some twenty times the limit.
  EXPECT_LT(rms(part(off_from + 3200, off_to)), 0.005);
}

TEST(PulsePipeline, SpeechAndToneAtOnceMixToHalfTheirSum) {
  fenlo::testing::PulseServer server;
  ASSERT_TRUE(server.ready()) << "pulseaudio did not start";
  const auto speech_wav = server.speak("Speech and a tone at the same time, mixed into one file.", "speech.wav");
  const auto tone_wav = make_tone(server, "2");
  const auto speech = read_wav_16k(speech_wav);
  const auto tone = read_wav_16k(tone_wav);
  // At least as long as the two-second tone. With the tone starting about 0.3 s in, some 1.7 s can
  // overlap, well above the second required below.
  ASSERT_GT(speech.size(), 32000u);

  BothSources sources;
  auto& [clock, stats, sw, flags] = sources;
  std::atomic<std::uint64_t> written{0};
  const auto wav_path = server.dir() / "mixed.wav";
  const auto env = pulse_env(server, clock, nullptr);
  auto pipeline = capture::spawn_capture_pipeline("pulse-overlap", flags, counted_wav(wav_path, written), stats, sw, env);
  ASSERT_TRUE(pipeline);
  ASSERT_TRUE(eventually([&] { return both_sources_flowing(*stats); }));
  std::this_thread::sleep_for(500ms);

  const auto from = written.load();
  // Played from another thread, so that this one can start the tone while the speech is still
  // running.
  auto speaking = std::async(std::launch::async, [&] { return server.play(speech_wav, "micfeed"); });
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(server.play(tone_wav));
  ASSERT_TRUE(speaking.get());
  // As in the test above, buffered audio has to reach the file before the end position is read.
  std::this_thread::sleep_for(400ms);
  const auto to = written.load();
  flags.capture_stop_flag->store(true);
  ASSERT_TRUE(capture::join_capture_pipeline(*pipeline, *clock).joined);

  const auto mixed = read_wav_16k(wav_path);
  ASSERT_GE(mixed.size(), to);
  // Cut from the position noted before playback, so lags below count from the start of this part
  // and not from the start of the file.
  const std::vector<float> part(mixed.begin() + static_cast<long>(from), mixed.begin() + static_cast<long>(to));
  const long room = static_cast<long>(part.size());

  // Find each sound in the mix: the speech first, then the tone in what is left once the speech's
  // half is taken out.
  const auto at_speech = test::best_alignment(speech, part, 0, room - static_cast<long>(speech.size()) / 2);
  std::vector<float> rest = part;
  for (std::size_t i = 0; i < speech.size(); ++i) {
    // Sample i of the speech lies at lag + i. The sum is signed and checked at both ends, because
    // the speech may reach past the part.
    const long j = at_speech.lag + static_cast<long>(i);
    if (j >= 0 && j < room) rest[static_cast<std::size_t>(j)] -= 0.5f * speech[i];
  }
  // The upper bound keeps about half of the tone inside the part, so a match on a few samples at
  // the edge cannot win.
  const auto at_tone = test::best_alignment(tone, rest, 0, room - static_cast<long>(tone.size()) / 2);
  // The earlier end minus the later start. Speech over 8,000 to 48,000 and a tone over 12,800 to
  // 44,800 share 32,000 samples; a negative result would mean they never met.
  const long overlap = std::min(at_speech.lag + static_cast<long>(speech.size()), at_tone.lag + static_cast<long>(tone.size())) -
                       std::max(at_speech.lag, at_tone.lag);
  EXPECT_GE(overlap, 16000) << "speech at " << at_speech.lag << ", tone at " << at_tone.lag;

  std::vector<float> expected(part.size(), 0.0f);
  // Builds the ideal mix: each source at half level, added at the place where it was found.
  auto add = [&](const std::vector<float>& source, long lag) {
    for (std::size_t i = 0; i < source.size(); ++i) {
      const long j = lag + static_cast<long>(i);
      if (j >= 0 && j < room) expected[static_cast<std::size_t>(j)] += 0.5f * source[i];
    }
  };
  add(speech, at_speech.lag);
  add(tone, at_tone.lag);
  EXPECT_GT(test::correlation_at(expected, part, 0), 0.95);
  double xy = 0, xx = 0;
  for (std::size_t i = 0; i < part.size(); ++i) {
    xy += double(expected[i]) * part[i];
    xx += double(expected[i]) * expected[i];
  }
  // xy / xx is the gain that best fits the ideal mix to the recorded one. It is 1 when both enter
  // at half level and would be 2 if they came in at full level.
  EXPECT_NEAR(xy / xx, 1.0, 0.1) << "each source enters at half its level";
}

}  // namespace
}  // namespace fenlo::meeting
