// The work of one pipeline tick, apart from its thread: taking what both sources delivered,
// bringing the microphone to 16 kHz, voice activity on 20 ms frames, the level meter, padding a
// silent source and the mix. Owned and called by the pipeline thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "audio/resample.hpp"
#include "base/clock.hpp"
#include "base/mpsc_channel.hpp"
#include "meeting/capture/microphone.hpp"
#include "meeting/capture/system_audio.hpp"

namespace fenlo::meeting::capture {

inline constexpr std::uint32_t kMixRate = 16'000;
inline constexpr std::size_t kVoiceFrame = 320;  // 20 ms at 16 kHz

// Audio of both sources at 16 kHz mono that is not mixed yet.
struct PendingAudio {
  std::vector<float> mic;
  std::vector<float> system;
};

// `mix_capture_audio`: without a system worker the microphone alone; else the common length of
// both, averaged (or the microphone alone while system audio is switched off). What is mixed
// leaves both buffers; the rest waits for the next tick.
std::vector<float> mix_capture_audio(PendingAudio& pending, bool has_system_worker, bool system_enabled);

// Whether a silent or stalled source is padded, so that it does not hold the other back.
bool should_pad(bool has_system_worker, bool system_enabled, Clock::Instant now, Clock::Instant mic_live_at,
                Clock::Instant system_live_at);
// Extends the shorter buffer with silence to the length of the longer.
void pad_shorter(PendingAudio& pending);

// The smoothed level after one tick: quick to rise, slower to fall.
float next_audio_level(float current, std::span<const float> mic, std::span<const float> system);

// Float sample as the detector takes it: clamped, times 32,767, truncated toward zero.
std::int16_t to_detector_sample(float sample);

// One source's detector with its partial frame. A classifier answers 1 voice, 0 none, -1 error.
class VoiceFramer {
 public:
  using Classifier = std::function<int(std::span<const std::int16_t>)>;
  using Factory = std::function<Classifier()>;
  // A fresh detector of the real kind: 16 kHz, mode 0.
  static Classifier fvad_classifier();

  explicit VoiceFramer(Classifier classify) : classify_(std::move(classify)) { frame_.reserve(kVoiceFrame); }
  // Classifies every frame the samples complete; true when any was voice or failed.
  bool push(std::span<const float> samples);
  std::size_t partial() const { return frame_.size(); }

 private:
  Classifier classify_;
  std::vector<std::int16_t> frame_;
};

// The microphone resampler of one stream generation: streaming, or one-shot when the streaming
// one could not be made.
struct MicResampler {
  std::uint64_t generation = 0;
  std::uint32_t rate = 0;
  std::optional<audio::StreamingResampler> streaming;
};

class CaptureMixer {
 public:
  CaptureMixer(Clock::Instant now, std::uint64_t generation, bool has_system_worker,
               VoiceFramer::Factory detectors = &VoiceFramer::fvad_classifier);

  // Tick step 2: a new switch generation silences what is pending of the old one (keeping its
  // length, so the two sources stay aligned) and starts a fresh system detector.
  void follow_generation(std::uint64_t generation);
  // Tick step 3: chunks of the current generation while switched on; the rest is dropped.
  std::vector<float> take_system_audio(Receiver<TaggedSystemAudioChunk>* chunks, bool enabled,
                                       std::uint64_t generation, Clock::Instant now);
  // Tick step 4: every chunk that arrived, at 16 kHz.
  std::vector<float> take_mic_audio(Receiver<MeetingMicChunk>* chunks, Clock::Instant now);
  // Tick step 5: microphone samples first, then system samples.
  bool detect_voice(std::span<const float> mic, std::span<const float> system);
  // Tick steps 7 and 8.
  std::vector<float> pad_and_mix(bool enabled, Clock::Instant now);
  // At the stop: flushes the streaming resampler, pads (with a worker) and mixes the rest.
  std::vector<float> drain(bool enabled);

  const PendingAudio& pending() const { return pending_; }
  std::uint64_t generation() const { return generation_; }
  bool has_system_worker() const { return has_system_worker_; }

 private:
  void flush_resampler(std::vector<float>& out);

  bool has_system_worker_;
  VoiceFramer::Factory detectors_;
  VoiceFramer mic_voice_;
  VoiceFramer system_voice_;
  PendingAudio pending_;
  std::optional<MicResampler> resampler_;
  Clock::Instant mic_live_at_;
  Clock::Instant system_live_at_;
  std::uint64_t generation_;
};

}  // namespace fenlo::meeting::capture
