// The dictation's energy-based voice-activity detector and the microphone level the overlay polls.
// One detector step per level read; a frame counts as 100 ms.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>

#include <nlohmann/json.hpp>

#include "audio/recorder.hpp"
#include "dictation/state.hpp"
#include "settings/settings.hpp"

namespace fenlo::dictation {

struct AudioLevel {
  float level = 0.0f;
  bool is_speech = false;
  std::uint32_t silence_duration_ms = 0;
  bool should_auto_stop = false;
};

nlohmann::ordered_json to_json(const AudioLevel& level);

struct VadState {
  std::deque<float> levels;
  std::size_t max_levels = 10;
  std::uint64_t silence_frames_needed = 30;
  std::uint64_t silence_frames = 0;
  std::uint64_t min_speech_frames = 10;
  std::uint64_t speech_frames = 0;
  float threshold = 0.01f;
};

// One step; the caller holds the detector's lock.
AudioLevel measure_voice_activity(VadState& state, std::span<const float> samples);
float rms(std::span<const float> samples);
// s × 10 with saturation: negative and NaN give 0, the fraction is dropped.
std::uint64_t silence_frames_for(float seconds);

class VoiceActivityDetector final {
 public:
  void update_vad_settings(float auto_stop_silence_seconds, float vad_sensitivity);
  AudioLevel measure(std::span<const float> samples);
  // Per dictation: the ring and both counters cleared, the parameters kept.
  void reset_for_dictation();
  VadState snapshot();

 private:
  std::mutex mutex_;
  VadState state_;
};

// At start, once the settings are loaded: the saved parameters, not only later changes
// (settings lock first, then the detector's).
void apply_saved_vad_settings(settings::SettingsStore& store, VoiceActivityDetector& detector);

// The `get_audio_level` command: null (none) unless listening with recorded audio.
std::optional<AudioLevel> get_audio_level(DictationManager& manager, audio::AudioRecorder& recorder,
                                          VoiceActivityDetector& detector);

}  // namespace fenlo::dictation
