// The meeting detector: every 3 s it reads the desktop's window titles, keeps a stable id for
// each meeting window, announces a new meeting once (unless a recording or a dictation runs or
// nobody is signed in) and closes it 20 s after its window went away. DetectorState is one cycle
// as a pure step, so tests drive it with any clock; the thread around it lives in module.hpp.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "detection/actions.hpp"
#include "detection/classifier.hpp"
#include "apps/windows.hpp"

namespace fenlo::detection {

inline constexpr std::chrono::seconds kDetectorInterval{3};
inline constexpr std::chrono::seconds kHeartbeatInterval{30};
inline constexpr std::chrono::seconds kGraceTime{20};
inline constexpr std::chrono::seconds kMicrophoneIdleTime{20};

// What the detector needs of the recording that runs.
struct RecordedSession {
  std::optional<std::string> title;
  std::optional<std::string> meeting_url;
};

struct DetectorInputs {
  std::vector<apps::WindowInfo> windows;
  bool mic_active = false;
  bool dictating = false;
  bool signed_in = false;
  std::vector<apps::MeetingApplication> ignored;
  bool recording = false;
  // Taken only in the cycle that first sees a recording; none when no session was created yet.
  std::function<std::optional<RecordedSession>()> snapshot_recording_session;
  // The identity of a process's executable (image path, then identity); asked only for
  // meeting windows and, with a non-empty ignored list, for the ignore test.
  std::function<std::optional<apps::MeetingApplication>(std::uint32_t pid)> identity_of_process;
  std::uint32_t own_pid = 0;
};

struct DetectorOutputs {
  std::vector<Action> actions;
  bool meeting_detected = false;
  std::vector<std::string> app_ids;  // of the active detections with an application, in order
};

// "{Display}:{pid}:{hwnd}".
std::string window_detection_id(MeetingPlatform platform, std::uint32_t pid, std::uint32_t hwnd);

class DetectorState {
 public:
  DetectorOutputs cycle(const DetectorInputs& in, Clock::Instant now);

 private:
  struct CycleDetection {
    std::string title;
    std::optional<std::string> url;
    MeetingPlatform platform;
    std::optional<apps::MeetingApplication> application;
  };
  struct Active {
    std::string title;
    std::optional<apps::MeetingApplication> application;
    MeetingPlatform platform = MeetingPlatform::Unknown;
    Clock::Instant last_seen{};
  };
  struct Recorded {
    std::optional<std::string> title;
    std::optional<std::string> url;
  };
  using WindowKey = std::pair<std::uint32_t, std::uint32_t>;
  // This cycle's meeting windows by detection id, in window order, one entry per id.
  using Detections = std::vector<std::pair<std::string, CycleDetection>>;
  struct WindowScan {
    Detections detections;
    std::vector<std::string> closing;  // ids of windows that belong to an ignored application now
  };

  // The steps of a cycle, in order.
  void log_heartbeat(const DetectorInputs& in, Clock::Instant now, std::vector<Action>& actions);
  void track_microphone_idle(bool mic_active, Clock::Instant now);
  WindowScan scan_windows(const DetectorInputs& in);
  void close_ignored_windows(const std::vector<std::string>& closing, const Detections& detections,
                             std::vector<Action>& actions);
  // Remembers a starting recording's title and URL; the detections present then are never announced.
  void note_recording(const DetectorInputs& in, const Detections& detections);
  void announce_detections(const DetectorInputs& in, const Detections& detections, Clock::Instant now,
                           std::vector<Action>& actions);
  void close_after_grace(Clock::Instant now, std::vector<Action>& actions);
  void forget_after_microphone_idle(Clock::Instant now);

  Active* find_active(const std::string& id);
  bool remove_active(const std::string& id, Active* removed);

  std::set<std::string> announced_;
  std::map<WindowKey, std::pair<MeetingPlatform, std::string>> window_ids_;
  // Insertion order, so events of one cycle come in a stable order.
  std::vector<std::pair<std::string, Active>> active_;
  std::optional<Clock::Instant> last_heartbeat_;
  std::optional<Clock::Instant> mic_idle_since_;
  std::optional<Recorded> recorded_;
};

// Whether a window belongs to a detection (see find_detection_app).
bool match_detection_window(const apps::WindowInfo& window, const std::optional<std::string>& detection_id,
                            const std::optional<std::string>& title, const std::optional<std::string>& meeting_url);

}  // namespace fenlo::detection
