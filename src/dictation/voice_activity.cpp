/*
 * Decides from the loudness of recent microphone samples whether the user is speaking and whether
 * a dictation should end by itself. While the state is Listening, get_audio_level takes the newest
 * samples and feeds them to the detector, which smooths the loudness over its last few levels and
 * counts speech and silence frames under its mutex. The counters advance once per measure call,
 * not by elapsed time, so the pace of the calls decides how long a silence really lasts.
 */
#include "dictation/voice_activity.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/log.hpp"

namespace fenlo::dictation {
namespace {

constexpr std::size_t kRecentSamples = 512;
constexpr std::size_t kMeasuredSamples = 256;

std::shared_ptr<spdlog::logger> log() { return logger("fenlo_lib::dictation"); }

}  // namespace

nlohmann::ordered_json to_json(const AudioLevel& a) {
  nlohmann::ordered_json j;
  j["level"] = f32_json(a.level);
  j["is_speech"] = a.is_speech;
  j["silence_duration_ms"] = a.silence_duration_ms;
  j["should_auto_stop"] = a.should_auto_stop;
  return j;
}

float rms(std::span<const float> samples) {
  // Without this an empty span would divide zero by zero and return NaN.
  if (samples.empty()) return 0.0f;
  float sum = 0.0f;
  for (float v : samples) sum += v * v;
  return std::sqrt(sum / static_cast<float>(samples.size()));
}

std::uint64_t silence_frames_for(float seconds) {
  // Ten frames make a second: 2.55 s becomes 25.5 and is cut to 25 frames.
  const float frames = seconds * 10.0f;
  // Comparisons with NaN are false, so the negated form catches NaN too, where `frames <= 0` would
  // let it through to the cast.
  if (!(frames > 0.0f)) return 0;
  // As a float the literal is 2^64, so whatever passes this test fits the integer; casting a
  // larger value would be undefined.
  if (frames >= 18446744073709551615.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(frames);
}

AudioLevel measure_voice_activity(VadState& s, std::span<const float> samples) {
  // max_levels must be at least 1, or the trim below would empty the deque and the mean would
  // divide by zero.
  s.levels.push_back(rms(samples));
  while (s.levels.size() > s.max_levels) s.levels.pop_front();
  float sum = 0.0f;
  for (float v : s.levels) sum += v;
  const float smoothed = sum / static_cast<float>(s.levels.size());
  const bool speech = smoothed > s.threshold;
  if (speech) {
    // Only silence_frames restarts when the other kind of frame arrives. Six speech frames, a
    // pause and four more still add up to ten.
    ++s.speech_frames;
    s.silence_frames = 0;
  } else {
    ++s.silence_frames;
  }
  AudioLevel out;
  out.level = std::min(smoothed, 1.0f);
  out.is_speech = speech;
  // The cap is applied in 64 bits, before the narrowing cast could wrap a long silence round to a
  // small number.
  out.silence_duration_ms = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(s.silence_frames * 100, std::numeric_limits<std::uint32_t>::max()));
  // Enough speech must have been heard first, so silence from the very start does not end a
  // dictation. With the default values that takes 10 speech frames in total and then 30 silent
  // ones in a row.
  out.should_auto_stop =
      s.silence_frames >= s.silence_frames_needed && s.speech_frames >= s.min_speech_frames;
  return out;
}

void VoiceActivityDetector::update_vad_settings(float seconds, float sensitivity) {
  std::lock_guard lock(mutex_);
  state_.levels.clear();
  state_.max_levels = 10;
  state_.min_speech_frames = 10;
  state_.silence_frames = 0;
  state_.speech_frames = 0;
  // A larger sensitivity value raises the threshold and so asks for louder input: 0.5 gives 0.026,
  // 0 gives 0.001.
  state_.threshold = sensitivity * 0.05f + 0.001f;
  state_.silence_frames_needed = silence_frames_for(seconds);
  log()->info("Updated VAD: silence={}s, sensitivity={}", seconds, sensitivity);
}

AudioLevel VoiceActivityDetector::measure(std::span<const float> samples) {
  std::lock_guard lock(mutex_);
  return measure_voice_activity(state_, samples);
}

void VoiceActivityDetector::reset_for_dictation() {
  std::lock_guard lock(mutex_);
  state_.levels.clear();
  state_.silence_frames = 0;
  state_.speech_frames = 0;
}

VadState VoiceActivityDetector::snapshot() {
  std::lock_guard lock(mutex_);
  return state_;
}

void apply_saved_vad_settings(settings::SettingsStore& store, VoiceActivityDetector& detector) {
  auto locked = store.lock();
  detector.update_vad_settings(locked->auto_stop_silence_seconds, locked->vad_sensitivity);
}

std::optional<AudioLevel> get_audio_level(DictationManager& manager, audio::AudioRecorder& recorder,
                                          VoiceActivityDetector& detector) {
  const DictationState state = manager.dictation_state();
  if (state != DictationState::Listening) {
    log()->trace("[audio-level] skipped: state={}", log_name(state));
    return std::nullopt;
  }
  std::optional<std::vector<float>> tail;
  {
    tail = recorder.get_recent_samples_16k(kRecentSamples);
  }
  if (!tail) return std::nullopt;
  if (tail->empty()) {
    log()->trace("[audio-level] empty tail");
    return std::nullopt;
  }
  const std::size_t m = std::min(tail->size(), kMeasuredSamples);
  // The span covers the end of the tail: with 512 samples it starts at index 256, and a shorter
  // tail of up to 256 is used whole.
  const std::span<const float> newest(tail->data() + tail->size() - m, m);
  const AudioLevel step = detector.measure(newest);
  const float raw = rms(newest);
  log()->debug("[audio-level] raw={:.4f} energy={:.4f} is_speech={} silence={}ms", raw, step.level,
               step.is_speech, step.silence_duration_ms);
  AudioLevel out = step;
  // The caller gets the unsmoothed level of this read, while the speech flag and the silence time
  // still come from the smoothed one.
  out.level = raw;
  return out;
}

}  // namespace fenlo::dictation
