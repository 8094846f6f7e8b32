// Meeting detection as one feature: the detector ("meeting-detector", every 3 s) and the
// microphone-use monitor ("meeting-mic-monitor", every 2 s) started from the composition root,
// and what they publish for the rest of the program (the window snapshot behind
// find_detection_app, the meeting-detected flag, the detected application ids, and the
// microphone-use answers).
//
// Everything outside this room comes in through Peers, one function per fact, so the parts that
// are not built yet (the recording flag, the meeting prompt window) are one-line seams here.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "bridge/module.hpp"
#include "detection/detector.hpp"
#include "detection/mic_monitor.hpp"
#include "detection/microphone.hpp"
#include "apps/windows.hpp"
#include "platform/consent_store.hpp"
#include "platform/processes.hpp"
#include "platform/window_list.hpp"

namespace fenlo {
class DiagnosticLog;
}

namespace fenlo::detection {

inline constexpr std::string_view kDetectorTarget = "fenlo_lib::meeting::detector";
inline constexpr std::string_view kMonitorTarget = "fenlo_lib::meeting::mic_monitor";

struct Peers {
  platform::WindowList& windows;
  platform::ConsentStore& consent_store;
  // None without the operating-system layer: processes then have no path and no identity.
  platform::Applications* applications = nullptr;
  // Sleeps and cycle times. In the running app it must count time spent suspended, or a wake
  // is never noticed (see BootTimeClock).
  Clock& clock;
  // Set by a prompt (and by a dismissal or a recording start elsewhere); cleared by settings
  // changes and by the monitor once the microphone has been free.
  std::atomic<bool>& meeting_prompt_flag;
  std::uint32_t own_pid = 0;
  DiagnosticLog* diagnostic_log = nullptr;

  // Each may be left empty: an empty one answers as if the feature behind it were idle.
  std::function<std::vector<apps::MeetingApplication>()> ignored_meeting_apps;
  std::function<bool()> show_meeting_prompt;
  std::function<bool()> is_dictation_active;
  std::function<bool()> has_session_token;
  std::function<bool()> detection_recording_active;
  std::function<std::optional<RecordedSession>()> snapshot_recording_session;
  std::function<void()> show_meeting_overlay;
  std::function<void(std::string_view event, const nlohmann::json& payload)> emit_to_all;
  // Starts a named thread; only tests replace it (to make a start fail).
  std::function<NamedThread(std::string name, std::function<void(std::stop_token)> body)> spawn_thread;
};

class Module final : public bridge::Module {
 public:
  explicit Module(Peers peers);
  ~Module() override;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  std::string_view name() const override { return "meeting/detection"; }
  // Both loops, the detector first. Each starts at most once per module, even after a failure.
  void start() override;
  // Asks both loops to end and waits a little for them; a loop still busy is left to finish alone.
  void stop() override;
  std::vector<std::string_view> events() const override {
    return {kMeetingDetected, kMeetingClosed, kMeetingMicActive, kMeetingMicInactive};
  }

  void start_meeting_detector();
  void start_mic_monitor();

  std::optional<apps::MeetingApplication> find_detection_app(const std::optional<std::string>& detection_id,
                                                       const std::optional<std::string>& title,
                                                       const std::optional<std::string>& meeting_url);
  bool is_microphone_in_use();
  MicUseState get_microphone_use_state();
  MicUseState get_microphone_use_by_app(const apps::MeetingApplication& app);
  bool meeting_detected() const;
  std::vector<std::string> detected_app_ids() const;

  struct Context;

 private:
  std::shared_ptr<Context> context_;
  std::atomic<bool> detector_started_{false};
  std::atomic<bool> monitor_started_{false};
  NamedThread detector_;
  NamedThread monitor_;
};

}  // namespace fenlo::detection
