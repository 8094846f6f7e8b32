/*
 * Joins microphone and system audio into one mono stream and judges both for voice. The take
 * methods empty the channels, append to the two queues in `pending_` and return the newly added
 * samples, which suit `detect_voice`. `pad_and_mix` then removes an equal length from both queues,
 * so the takes must come first for fresh audio to be in the mix. A queue that lags is waited for
 * briefly and then filled with silence; `drain` empties what is left at the end.
 */
#include "meeting/capture/mixer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "audio/fvad.hpp"
#include "base/log.hpp"
#include "base/pcm16.hpp"

namespace fenlo::meeting::capture {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<spdlog::logger> log() { return logger("fenlo_lib::meeting::commands"); }

float peak(std::span<const float> samples) {
  float p = 0.0f;
  for (float s : samples) p = std::max(p, std::fabs(s));
  return p;
}

}  // namespace

// Mixes the length both queues can cover and leaves the rest: with 1600 microphone and 1200 system
// samples, 1200 come out and 400 microphone samples wait. Without a system worker there is nothing
// to wait for, and the whole microphone queue is moved out.
std::vector<float> mix_capture_audio(PendingAudio& pending, bool has_system_worker, bool system_enabled) {
  if (!has_system_worker) return std::exchange(pending.mic, {});
  const std::size_t n = std::min(pending.mic.size(), pending.system.size());
  std::vector<float> out;
  if (n == 0) return out;
  // With system audio off the microphone passes at full level, yet the same count is removed from
  // both queues below to keep them aligned.
  if (!system_enabled) {
    out.assign(pending.mic.begin(), pending.mic.begin() + static_cast<std::ptrdiff_t>(n));
  } else {
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      // The average keeps two in-range inputs in range: 0.8 and 0.6 give 0.7. The clamp matters
      // for samples already beyond ±1.
      out[i] = std::clamp((pending.mic[i] + pending.system[i]) * 0.5f, -1.0f, 1.0f);
    }
  }
  pending.mic.erase(pending.mic.begin(), pending.mic.begin() + static_cast<std::ptrdiff_t>(n));
  pending.system.erase(pending.system.begin(), pending.system.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

// With system audio off its queue receives nothing, so without padding the common length would
// stay 0 and the microphone would be held back. Otherwise a side must be quiet for more than 500
// ms; shorter gaps are waited out.
bool should_pad(bool has_system_worker, bool system_enabled, Clock::Instant now, Clock::Instant mic_live_at,
                Clock::Instant system_live_at) {
  if (!has_system_worker) return false;
  return !system_enabled || now - mic_live_at > 500ms || now - system_live_at > 500ms;
}

void pad_shorter(PendingAudio& pending) {
  const std::size_t n = std::max(pending.mic.size(), pending.system.size());
  pending.mic.resize(n, 0.0f);
  pending.system.resize(n, 0.0f);
}

// Rises fast and falls slowly. From 0, peaks of 0.5 and 0.3 make 0.8 and move the level to 0.6; a
// silent tick then lowers it to 0.39.
float next_audio_level(float current, std::span<const float> mic, std::span<const float> system) {
  const float level = std::min(peak(mic) + peak(system), 1.0f);
  const float k = level > current ? 0.75f : 0.35f;
  return level * k + current * (1.0f - k);
}

std::int16_t to_detector_sample(float sample) { return fenlo::to_pcm16(sample); }

VoiceFramer::Classifier VoiceFramer::fvad_classifier() {
  std::shared_ptr<audio::Fvad> detector(audio::fvad_new(), audio::FvadDeleter{});
  if (detector) {
    audio::fvad_set_sample_rate(detector.get(), static_cast<int>(kMixRate));
    audio::fvad_set_mode(detector.get(), 0);
  }
  // The closure shares ownership of the detector. If none could be created it answers -1, which
  // `push` counts as voice.
  return [detector](std::span<const std::int16_t> frame) {
    if (!detector) return -1;
    return audio::fvad_process(detector.get(), frame.data(), frame.size());
  };
}

// Returns true if a frame completed by this call holds voice. Leftover samples stay in `frame_`
// for the next call, so a push too short to complete a frame returns false.
bool VoiceFramer::push(std::span<const float> samples) {
  bool voice = false;
  // Fills the frame a run at a time rather than a sample at a time: this runs on every tick.
  while (!samples.empty()) {
    const std::size_t at = frame_.size();
    // At least 1, because a full frame is cleared at once; that is what makes the loop end.
    const std::size_t n = std::min(kVoiceFrame - at, samples.size());
    frame_.resize(at + n);
    fenlo::to_pcm16(samples.data(), frame_.data() + at, n);
    samples = samples.subspan(n);
    if (frame_.size() == kVoiceFrame) {
      // An error counts as voice, so a failing detector never makes a meeting look silent.
      if (classify_(frame_) != 0) voice = true;
      frame_.clear();
    }
  }
  return voice;
}

// The two sides have separate framers, so their partial frames do not mix. `detectors_` is called
// to build both and must therefore stay declared before them. Starting the live times at `now`
// gives both sources 500 ms to begin.
CaptureMixer::CaptureMixer(Clock::Instant now, std::uint64_t generation, bool has_system_worker,
                           VoiceFramer::Factory detectors)
    : has_system_worker_(has_system_worker),
      detectors_(std::move(detectors)),
      mic_voice_(detectors_()),
      system_voice_(detectors_()),
      mic_live_at_(now),
      system_live_at_(now),
      generation_(generation) {}

void CaptureMixer::follow_generation(std::uint64_t generation) {
  if (generation == generation_) return;
  // Silenced, not removed: the queue keeps its length, so later system audio stays aligned with
  // the microphone.
  std::fill(pending_.system.begin(), pending_.system.end(), 0.0f);
  system_voice_ = VoiceFramer(detectors_());
  generation_ = generation;
}

std::vector<float> CaptureMixer::take_system_audio(Receiver<TaggedSystemAudioChunk>* chunks, bool enabled,
                                                   std::uint64_t generation, Clock::Instant now) {
  std::vector<float> taken;
  if (chunks == nullptr) return taken;
  TaggedSystemAudioChunk chunk;
  while (chunks->try_recv(chunk) == RecvStatus::Value) {
    // Unwanted chunks are still received and dropped, so they cannot pile up or surface after a
    // switch.
    if (!enabled || chunk.generation != generation) continue;
    taken.insert(taken.end(), chunk.samples.begin(), chunk.samples.end());
  }
  if (!taken.empty()) system_live_at_ = now;
  pending_.system.insert(pending_.system.end(), taken.begin(), taken.end());
  return taken;
}

// Finishing consumes the resampler, so a second call adds nothing. The generation and rate stay
// recorded.
void CaptureMixer::flush_resampler(std::vector<float>& out) {
  if (!resampler_ || !resampler_->streaming) return;
  auto rest = audio::finish_resampler(std::move(*resampler_->streaming));
  resampler_->streaming.reset();
  out.insert(out.end(), rest.begin(), rest.end());
}

std::vector<float> CaptureMixer::take_mic_audio(Receiver<MeetingMicChunk>* chunks, Clock::Instant now) {
  std::vector<float> taken;
  if (chunks == nullptr) return taken;
  bool arrived = false;
  MeetingMicChunk chunk;
  while (chunks->try_recv(chunk) == RecvStatus::Value) {
    if (!chunk.samples.empty()) arrived = true;
    if (!resampler_ || resampler_->generation != chunk.stream_generation) {
      // The old stream's tail goes out first, ahead of the new stream's samples.
      flush_resampler(taken);
      resampler_ = MicResampler{chunk.stream_generation, chunk.sample_rate, std::nullopt};
      auto made = audio::new_streaming_resampler(chunk.sample_rate, kMixRate);
      if (made) {
        resampler_->streaming = std::move(*made);
      } else {
        log()->error("[mic] {}", made.error());
      }
    }
    if (resampler_->streaming) {
      audio::push_resampler_input(*resampler_->streaming, chunk.samples, taken);
    } else {
      // Fallback when no streaming resampler could be made: chunks are converted one by one.
      auto converted = audio::resample_to_rate(chunk.samples, chunk.sample_rate, kMixRate);
      taken.insert(taken.end(), converted.begin(), converted.end());
    }
  }
  // Judged by the chunks received, not by `taken`: the resampler may hold back its output while
  // the microphone is delivering.
  if (arrived) mic_live_at_ = now;
  pending_.mic.insert(pending_.mic.end(), taken.begin(), taken.end());
  return taken;
}

bool CaptureMixer::detect_voice(std::span<const float> mic, std::span<const float> system) {
  // Both sides are pushed before the result is combined; a short-circuit would starve the system
  // framer whenever the microphone has voice.
  const bool mic_voice = mic_voice_.push(mic);
  const bool system_voice = system_voice_.push(system);
  return mic_voice || system_voice;
}

std::vector<float> CaptureMixer::pad_and_mix(bool enabled, Clock::Instant now) {
  if (should_pad(has_system_worker_, enabled, now, mic_live_at_, system_live_at_)) pad_shorter(pending_);
  return mix_capture_audio(pending_, has_system_worker_, enabled);
}

// Pads without looking at the live times, since no more audio is awaited: 500 microphone and 300
// system samples give 500 mixed ones, the last 200 against silence.
std::vector<float> CaptureMixer::drain(bool enabled) {
  std::vector<float> rest;
  flush_resampler(rest);
  pending_.mic.insert(pending_.mic.end(), rest.begin(), rest.end());
  if (has_system_worker_) pad_shorter(pending_);
  return mix_capture_audio(pending_, has_system_worker_, enabled);
}

}  // namespace fenlo::meeting::capture
