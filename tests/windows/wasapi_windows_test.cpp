// WASAPI under Wine against the private PulseAudio of with_private_pulse.sh: the default and a
// named capture device deliver the spoken phrase the virtual microphone plays (it correlates with
// the source), a paused or closed stream delivers nothing more, and the loopback of the default
// output, which Wine refuses, is skipped with the reason.
#include <gtest/gtest.h>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "platform/windows/wasapi_audio_host.hpp"

namespace fenlo::platform::windows {
namespace {

using namespace std::chrono_literals;

// The phrase as 48 kHz mono samples, from the 16-bit WAV the script wrote.
std::optional<std::vector<float>> read_speech() {
  const char* path = std::getenv("FENLO_TEST_SPEECH_WAV");
  if (!path) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    std::uint32_t size = 0;
    std::memcpy(&size, &bytes[at + 4], 4);
    if (std::string(&bytes[at], 4) == "data") {
      std::vector<float> samples;
      for (std::size_t i = at + 8; i + 1 < bytes.size() && i < at + 8 + size; i += 2) {
        std::int16_t s = 0;
        std::memcpy(&s, &bytes[i], 2);
        samples.push_back(s / 32768.0f);
      }
      return samples;
    }
    at += 8 + size + (size & 1);
  }
  return std::nullopt;
}

// Mono at 16 kHz: channels averaged, then each 16 kHz sample the mean of the device samples it
// spans (a rough low-pass, plenty for finding a phrase).
std::vector<float> to_16k_mono(const std::vector<float>& interleaved, int channels, std::uint32_t rate) {
  std::vector<float> mono;
  for (std::size_t i = 0; i + channels <= interleaved.size(); i += channels) {
    float sum = 0;
    for (int c = 0; c < channels; ++c) sum += interleaved[i + c];
    mono.push_back(sum / channels);
  }
  std::vector<float> out;
  const double step = rate / 16000.0;
  for (double pos = 0; pos + step <= mono.size(); pos += step) {
    double sum = 0;
    auto from = static_cast<std::size_t>(pos), to = static_cast<std::size_t>(pos + step);
    for (std::size_t i = from; i < to; ++i) sum += mono[i];
    out.push_back(static_cast<float>(sum / std::max<std::size_t>(1, to - from)));
  }
  return out;
}

// The best normalized correlation of `window` with the phrase, which repeats back to back: a
// coarse search over every 4th lag, then every lag around the best one.
double best_correlation(const std::vector<float>& window, const std::vector<float>& phrase) {
  const std::size_t n = phrase.size(), m = window.size();
  double window_energy = 0;
  for (float f : window) window_energy += double(f) * f;
  std::vector<double> squares(n);
  for (std::size_t i = 0; i < n; ++i) squares[i] = double(phrase[i]) * phrase[i];
  auto at = [&](std::size_t lag) {
    double dot = 0, energy = 0;
    for (std::size_t i = 0; i < m; ++i) {
      const std::size_t k = (lag + i) % n;
      dot += double(window[i]) * phrase[k];
      energy += squares[k];
    }
    return energy > 0 && window_energy > 0 ? dot / std::sqrt(energy * window_energy) : 0.0;
  };
  std::size_t best_lag = 0;
  double best = -1;
  for (std::size_t lag = 0; lag < n; lag += 4) {
    if (double c = at(lag); c > best) best = c, best_lag = lag;
  }
  for (std::size_t d = 1; d <= 4; ++d) {
    best = std::max({best, at((best_lag + d) % n), at((best_lag + n - d) % n)});
  }
  return best;
}

struct Capture {
  std::mutex mutex;
  std::vector<float> samples;
  std::atomic<std::size_t> callbacks{0};
  std::vector<std::string> errors;
};

std::unique_ptr<audio_host::Stream> open(audio_host::Device& device, const audio_host::StreamConfig& config,
                                         Capture& capture) {
  auto stream = device.build_input_stream(
      config,
      [&capture](audio_host::SampleSlice slice) {
        auto floats = std::get<std::span<const float>>(slice);
        std::lock_guard lock(capture.mutex);
        capture.samples.insert(capture.samples.end(), floats.begin(), floats.end());
        ++capture.callbacks;
      },
      [&capture](const std::string& error) {
        std::lock_guard lock(capture.mutex);
        capture.errors.push_back(error);
      });
  EXPECT_TRUE(stream) << (stream ? "" : stream.error());
  return stream ? std::move(*stream) : nullptr;
}

// Records `device` for 2.5 s and checks that the phrase is in its last 1.5 s.
void expect_phrase_from(audio_host::Device& device) {
  auto phrase = read_speech();
  ASSERT_TRUE(phrase) << "FENLO_TEST_SPEECH_WAV is not readable (run through with_private_pulse.sh)";
  auto config = device.default_input_config();
  ASSERT_TRUE(config) << config.error();
  ASSERT_EQ(config->sample_format, audio_host::SampleFormat::F32) << "the shared-mode mix is float";
  Capture capture;
  auto stream = open(device, *config, capture);
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(stream->play());
  std::this_thread::sleep_for(2500ms);
  ASSERT_TRUE(stream->pause());
  std::vector<float> got;
  {
    std::lock_guard lock(capture.mutex);
    got = capture.samples;
    EXPECT_TRUE(capture.errors.empty());
  }
  const double seconds = double(got.size()) / config->channels / config->sample_rate;
  EXPECT_GT(seconds, 2.0) << "the stream delivered too little";
  auto mono = to_16k_mono(got, config->channels, config->sample_rate);
  ASSERT_GE(mono.size(), 32000u);
  // Half-second windows of the last two seconds: a glitch of the loaded machine (a dropped
  // period) spoils the window it falls in, not the finding.
  std::vector<float> phrase16 = to_16k_mono(*phrase, 1, 48000);
  double correlation = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const std::size_t end = mono.size() - k * 8000;
    std::vector<float> window(mono.begin() + static_cast<std::ptrdiff_t>(end - 8000),
                              mono.begin() + static_cast<std::ptrdiff_t>(end));
    correlation = std::max(correlation, best_correlation(window, phrase16));
  }
  std::printf("note: %s at %u Hz x %u: %.1f s, correlation %.3f\n", device.name().value_or("?").c_str(),
              config->sample_rate, config->channels, seconds, correlation);
  EXPECT_GT(correlation, 0.9);

  // Paused: nothing more arrives; closed: no callback after the destructor returned.
  std::size_t after_pause = capture.callbacks;
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(capture.callbacks - after_pause, 1u) << "a paused stream kept delivering";
  ASSERT_TRUE(stream->play());
  std::this_thread::sleep_for(100ms);
  stream.reset();
  std::size_t after_close = capture.callbacks;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(capture.callbacks, after_close);
}

TEST(WasapiAudioHost, DefaultMicrophoneDeliversTheSpokenPhrase) {
  SystemClock clock;
  WasapiAudioHost host(clock);
  auto device = host.default_input_device();
  ASSERT_NE(device, nullptr) << "no default capture device";
  expect_phrase_from(*device);
  EXPECT_FALSE(device->default_output_config()) << "a capture device has no output configuration";
}

TEST(WasapiAudioHost, NamedDeviceIsListedAndDeliversTheSamePhrase) {
  SystemClock clock;
  WasapiAudioHost host(clock);
  auto default_name = host.default_input_device() ? host.default_input_device()->name() : fail("no default");
  ASSERT_TRUE(default_name) << default_name.error();
  auto devices = host.input_devices();
  ASSERT_TRUE(devices) << devices.error();
  std::shared_ptr<audio_host::Device> named;
  std::vector<std::string> names;
  for (auto& d : *devices) {
    auto name = d->name();
    if (!name) continue;
    names.push_back(*name);
    if (*name == *default_name && !named) named = d;
  }
  ASSERT_NE(named, nullptr) << "the default device " << *default_name << " is not among the " << names.size()
                            << " listed";
  expect_phrase_from(*named);

  // A stream takes the device's own shared-mode format; anything else is refused with the reason.
  auto config = named->default_input_config();
  ASSERT_TRUE(config);
  audio_host::StreamConfig other = *config;
  other.sample_rate = config->sample_rate == 44100 ? 48000 : 44100;
  auto refused = named->build_input_stream(other, [](audio_host::SampleSlice) {}, [](const std::string&) {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "open stream: " + audio_host::describe(other) + " is not the device's format");
}

TEST(WasapiAudioHost, LoopbackOfTheDefaultOutput) {
  SystemClock clock;
  WasapiAudioHost host(clock);
  auto output = host.default_output_device();
  ASSERT_NE(output, nullptr) << "no default render device";
  EXPECT_FALSE(output->default_input_config()) << "an output device has no input configuration";
  auto config = output->default_output_config();
  ASSERT_TRUE(config) << config.error();
  Capture capture;
  auto stream = output->build_input_stream(*config, [&](audio_host::SampleSlice) { ++capture.callbacks; },
                                           [](const std::string&) {});
  if (!stream && stream.error().find("0x88890003") != std::string::npos) {
    GTEST_SKIP() << "Wine refuses loopback capture: " << stream.error()
                 << " (its rules are tested with fake clients in wasapi_capture_windows_test)";
  }
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->play());
  std::this_thread::sleep_for(500ms);
  EXPECT_GT(capture.callbacks.load(), 0u) << "a loopback delivers silence even while nothing plays";
}

}  // namespace
}  // namespace fenlo::platform::windows
