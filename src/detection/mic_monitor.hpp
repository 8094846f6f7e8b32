// The microphone-use monitor: when another application has held the microphone for a few
// seconds it offers to record (`meeting-detected` from the "microphone" source and the meeting
// prompt), reports the use gone (`meeting-closed`) and the microphone idle after a prompt
// (`meeting-mic-inactive`). MonitorState is one 2 s cycle as a pure step; the thread around it
// lives in module.hpp.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "detection/actions.hpp"
#include "detection/microphone.hpp"

namespace fenlo::detection {

inline constexpr std::chrono::seconds kMonitorInterval{2};
inline constexpr std::chrono::seconds kPromptMute{90};
inline constexpr std::chrono::seconds kWakeGap{10};
inline constexpr std::chrono::seconds kUseBeforePrompt{5};
inline constexpr std::chrono::seconds kPromptSpacing{20};
inline constexpr std::chrono::seconds kUseGone{20};
inline constexpr std::chrono::seconds kMicIdle{20};
inline constexpr std::chrono::seconds kMonitorHeartbeat{30};

struct MonitorInputs {
  // The first scan's answer; when none, `rescan_in_use` is the second scan's "anything listed".
  std::optional<MicrophoneUsers> users;
  bool rescan_in_use = false;
  std::vector<apps::MeetingApplication> ignored;
  bool recording = false;
  bool dictating = false;
  bool signed_in = false;
  bool show_meeting_prompt = true;
  bool meeting_detected = false;             // the detector's flag
  std::vector<std::string> detector_app_ids;  // the detector's list
};

class MonitorState {
 public:
  // Prompts stay muted until 90 s after `start`.
  explicit MonitorState(Clock::Instant start) : mute_until_(start + kPromptMute) {}

  // `prompt_flag` is the process-wide meeting-prompt flag: set by a prompt, cleared once the
  // microphone has been free for a while.
  std::vector<Action> cycle(const MonitorInputs& in, std::atomic<bool>& prompt_flag, Clock::Instant now);

 private:
  struct Entry {
    std::string bundle_id;
    Clock::Instant last_seen{};
    std::optional<Clock::Instant> active_since;
    bool prompted = false;
  };
  Entry* find(const std::string& bundle_id);

  // The steps of a cycle, in order.
  void mute_after_wake(Clock::Instant now, std::vector<Action>& actions);
  void drop_gone_users(const MonitorInputs& in, Clock::Instant now, std::vector<Action>& actions);
  void prompt_for_users(const MonitorInputs& in, bool recording_started, bool muted, std::atomic<bool>& prompt_flag,
                        Clock::Instant now, std::vector<Action>& actions);
  void end_mic_session(const MonitorInputs& in, bool in_use, std::atomic<bool>& prompt_flag, Clock::Instant now,
                       std::vector<Action>& actions);
  void log_heartbeat(const MonitorInputs& in, bool in_use, Clock::Instant now, std::vector<Action>& actions);
  // A microphone in use that no application is listed for.
  void prompt_unattributed(const MonitorInputs& in, bool unattributed, bool muted, std::atomic<bool>& prompt_flag,
                           Clock::Instant now, std::vector<Action>& actions);

  std::vector<Entry> entries_;  // in first-seen order
  Clock::Instant mute_until_;
  std::optional<Clock::Instant> last_cycle_;
  std::optional<Clock::Instant> idle_since_;
  std::optional<Clock::Instant> unattributed_since_;
  std::optional<Clock::Instant> last_prompt_;
  std::optional<Clock::Instant> last_heartbeat_;
  bool was_recording_ = false;
};

// "12.5s", "90s": decimal seconds and the unit.
std::string format_duration(Clock::Duration d);

}  // namespace fenlo::detection
