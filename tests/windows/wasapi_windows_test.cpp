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
#include "windows/speech_phrase.hpp"

namespace fenlo::platform::windows {
namespace {

using namespace std::chrono_literals;
using fenlo::testing::read_speech;
using fenlo::testing::tail_correlation;
using fenlo::testing::to_16k_mono;

// Records real streams from WASAPI devices and checks what arrives, and when it stops arriving. A
// stream's callbacks fill a Capture while the test thread sleeps; the mutex guards its samples and
// errors, and the atomic counter can be read without the lock. open() connects a device to a
// Capture, and expect_phrase_from() takes the stream through play, pause, play and close,
// comparing the recording with the source phrase in between. The tests choose the device: the
// default input, the same one found by name, or the default output as a loopback.
struct Capture {
  std::mutex mutex;
  std::vector<float> samples;
  std::atomic<std::size_t> callbacks{0};
  std::vector<std::string> errors;
};

// The callbacks keep a reference to capture, so it must outlive the returned stream. A failed
// build is recorded as a test failure and gives null, which the caller has to check before using
// the stream.
std::unique_ptr<platform::Stream> open(platform::Device& device, const platform::StreamConfig& config,
                                         Capture& capture) {
  auto stream = device.build_input_stream(
      config,
      [&capture](platform::SampleSlice slice) {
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
void expect_phrase_from(platform::Device& device) {
  // A failing ASSERT leaves only this helper, not the test that called it, so the caller's later
  // checks still run.
  auto phrase = read_speech();
  ASSERT_TRUE(phrase) << "FENLO_TEST_SPEECH_WAV is not readable (run through with_private_pulse.sh)";
  auto config = device.default_input_config();
  ASSERT_TRUE(config) << config.error();
  // The callback in open() takes the float alternative of the slice with std::get, which throws
  // for any other sample type.
  ASSERT_EQ(config->sample_format, platform::SampleFormat::F32) << "the shared-mode mix is float";
  // Declared before stream, so that an early return destroys the stream first and no callback is
  // left with a dangling reference.
  Capture capture;
  auto stream = open(device, *config, capture);
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(stream->play());
  std::this_thread::sleep_for(2500ms);
  ASSERT_TRUE(stream->pause());
  std::vector<float> got;
  {
    // Copies under the lock, so the slow resampling and correlation below work on a fixed
    // recording without holding up a callback.
    std::lock_guard lock(capture.mutex);
    got = capture.samples;
    EXPECT_TRUE(capture.errors.empty());
  }
  // Floats divided by channels and rate: 240000 floats at 2 channels and 48000 Hz are 2.5 s. The
  // cast to double comes first to avoid integer division.
  const double seconds = double(got.size()) / config->channels / config->sample_rate;
  EXPECT_GT(seconds, 2.0) << "the stream delivered too little";
  auto mono = to_16k_mono(got, config->channels, config->sample_rate);
  // 32000 samples are 2 s at 16 kHz; a shorter recording must not reach the correlation.
  ASSERT_GE(mono.size(), 32000u);
  // The windows of the last two seconds.
  const double correlation = tail_correlation(mono, to_16k_mono(*phrase, 1, 48000));
  std::printf("note: %s at %u Hz x %u: %.1f s, correlation %.3f\n", device.name().value_or("?").c_str(),
              config->sample_rate, config->channels, seconds, correlation);
  EXPECT_GT(correlation, 0.9);

  // Paused: nothing more arrives; closed: no callback after the destructor returned.
  std::size_t after_pause = capture.callbacks;
  std::this_thread::sleep_for(200ms);
  // One callback is allowed, since a delivery may already have been under way when the counter was
  // read.
  EXPECT_LE(capture.callbacks - after_pause, 1u) << "a paused stream kept delivering";
  // Plays again so that the close below meets a running stream; closing a paused one would prove
  // little.
  ASSERT_TRUE(stream->play());
  std::this_thread::sleep_for(100ms);
  stream.reset();
  std::size_t after_close = capture.callbacks;
  std::this_thread::sleep_for(200ms);
  // Exact equality, without the allowance made for pause: once the destructor has returned, not
  // even one late callback may touch capture.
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
  // A missing device becomes an error value instead of a null dereference, so the next line
  // reports both a missing device and an unreadable name.
  auto default_name = host.default_input_device() ? host.default_input_device()->name() : fail("no default");
  ASSERT_TRUE(default_name) << default_name.error();
  auto devices = host.input_devices();
  ASSERT_TRUE(devices) << devices.error();
  std::shared_ptr<platform::Device> named;
  std::vector<std::string> names;
  for (auto& d : *devices) {
    auto name = d->name();
    // A device whose name cannot be read is passed over, and does not count among the listed ones
    // in the failure message.
    if (!name) continue;
    names.push_back(*name);
    // The first match is kept if several devices share the name.
    if (*name == *default_name && !named) named = d;
  }
  ASSERT_NE(named, nullptr) << "the default device " << *default_name << " is not among the " << names.size()
                            << " listed";
  expect_phrase_from(*named);

  // A stream takes the device's own shared-mode format; anything else is refused with the reason.
  auto config = named->default_input_config();
  ASSERT_TRUE(config);
  platform::StreamConfig other = *config;
  // Picks a rate that surely differs from the device's own: 48000 becomes 44100, and 44100 becomes
  // 48000.
  other.sample_rate = config->sample_rate == 44100 ? 48000 : 44100;
  auto refused = named->build_input_stream(other, [](platform::SampleSlice) {}, [](const std::string&) {});
  ASSERT_FALSE(refused);
  // The message must describe the requested format, not the device's.
  EXPECT_EQ(refused.error(), "open stream: " + platform::describe(other) + " is not the device's format");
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
  // Only the number of callbacks matters here, so the samples are dropped and the atomic counter
  // needs no lock.
  auto stream = output->build_input_stream(*config, [&](platform::SampleSlice) { ++capture.callbacks; },
                                           [](const std::string&) {});
  // Just this code leads to a skip; any other error goes on to the assertion below and fails the
  // test.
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
