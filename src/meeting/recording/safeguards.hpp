// The recording safeguards: a once-a-second watch over the running recording that warns when the
// call has ended, the room has gone quiet, the calendar slot is over, a length limit is reached or
// capture keeps failing, and stops the recording when a warning's countdown runs out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "bridge/dispatcher.hpp"
#include "meeting/capture/pipeline.hpp"
#include "meeting/capture/stats.hpp"
#include "meeting/store/storage.hpp"
#include "platform/consent_store.hpp"
#include "settings/settings.hpp"

namespace fenlo::meeting::recording {

inline constexpr std::string_view kSafeguardsEvent = "meeting-safeguards";
inline constexpr std::string_view kAutoStoppedEvent = "meeting-auto-stopped";
inline constexpr std::string_view kRecordingAlreadyStopped = "recording has already stopped";
inline constexpr std::string_view kRecordingAtMaximumLength = "recording has reached its maximum length";
inline constexpr std::int64_t kMaximumLengthSeconds = 28'800;
inline constexpr std::int64_t kMeetingEndedAfterSeconds = 20;
inline constexpr std::int64_t kSilenceSeconds = 600;
inline constexpr std::int64_t kUnknownCallAppSeconds = 59;
inline constexpr std::int64_t kHealthyAgainSeconds = 5;
inline constexpr std::int64_t kKeepPostponeSeconds = 900;

enum class MeetingEndReason { MeetingEnded, Silence, CalendarEnd, TimeLimit, MaximumLength, CaptureFailure };
std::string_view to_string(MeetingEndReason reason);  // "meeting_ended", ...
std::string_view display_name(MeetingEndReason reason);  // "MeetingEnded", ...

// The countdown of a warning in `mode`, in seconds; none: the warning never stops the recording.
std::optional<std::uint64_t> warning_countdown(MeetingEndReason reason, settings::AutoStopMode mode);

// What the interface is shown; keys in this order.
struct SafeguardWarning {
  std::string session_id;
  std::optional<MeetingEndReason> reason;
  std::uint64_t warning_id = 0;
  std::optional<std::uint64_t> countdown_seconds;
  std::optional<std::uint64_t> seconds_remaining;
  bool operator==(const SafeguardWarning&) const = default;
};
desktop::json to_json(const SafeguardWarning& warning);

using platform::MicUseState;

// What one watchdog round reads outside the safeguards lock.
struct RoundInputs {
  settings::AutoStopMode mode = settings::AutoStopMode::ask;
  std::optional<std::uint32_t> max_recording_hours;
  std::optional<capture::CaptureHealth> health;
  MicUseState mic = MicUseState::Unknown;
};

// What a round leaves the watchdog to do once the lock is released.
struct RoundOutcome {
  bool end = false;  // the state is gone, taken over or frozen: nothing else to do
  SafeguardWarning snapshot;
  bool newly_raised = false;
  bool beep = false;
  bool stop = false;
};

// The one watched recording of the process, behind its own mutex.
class SafeguardsState {
 public:
  explicit SafeguardsState(Clock& clock) : clock_(clock) {}

  // Replaces any earlier record. The caller holds the settings lock (taken before this one).
  void begin(std::string session_id, std::optional<std::int64_t> calendar_end_ms,
             std::optional<settings::MeetingApplication> call_app, settings::AutoStopMode mode);
  void end(std::string_view session_id);
  void note_speech_activity(std::string_view session_id);

  // Whether a record of `session_id` exists, and the call's application.
  struct Watched {
    bool exists = false;
    std::optional<settings::MeetingApplication> call_app;
  };
  Watched watched(std::string_view session_id);
  RoundOutcome round(std::string_view session_id, const RoundInputs& inputs);

  // The commands' bodies; keep answers the snapshot to announce.
  Result<SafeguardWarning> keep(std::string_view session_id);
  std::optional<SafeguardWarning> snapshot();
  void warning_presented(std::string_view session_id, std::uint64_t warning_id);
  bool warning_active();

 private:
  struct Warning {
    MeetingEndReason reason;
    std::optional<std::uint64_t> countdown;
    std::optional<Clock::Instant> deadline;
  };
  struct Record {
    std::string session_id;
    std::optional<std::int64_t> calendar_end_ms;
    std::optional<settings::MeetingApplication> call_app;
    Clock::Instant started_at;
    Clock::Instant last_speech_at;
    std::optional<Clock::Instant> capture_healthy_since;
    std::optional<Clock::Instant> call_mic_released_at;
    std::optional<Clock::Instant> mic_in_use_since;
    std::optional<Clock::Instant> time_limit_snoozed_until;
    std::optional<Warning> warning;
    std::uint64_t warning_id = 0;
    bool auto_stop_triggered = false;
    bool call_mic_seen = false;
    bool meeting_end_dismissed = false;
    // The local audio file stopped taking samples (a failed write): warned about until the user
    // keeps the recording, then no more, as nothing brings the file back.
    bool checkpoint_failed = false;
    bool checkpoint_failure_kept = false;
    settings::AutoStopMode auto_stop_mode = settings::AutoStopMode::ask;
  };
  struct CaptureAssessment {
    bool healthy = false;
    bool failing = false;
  };
  SafeguardWarning snapshot_of(const Record& r, Clock::Instant now) const;
  // Steps of a round: the capture's health as the rules see it, then the warning the rules'
  // answer raises, clears or lets run out.
  static CaptureAssessment assess_capture(Record& r, std::string_view session_id, const RoundInputs& in,
                                          Clock::Instant now);
  static void update_warning(Record& r, std::optional<MeetingEndReason> candidate, settings::AutoStopMode mode,
                             Clock::Instant now, RoundOutcome& out);
  std::int64_t wall_ms();

  Clock& clock_;
  std::mutex mutex_;
  std::optional<Record> record_;
};

// What the watchdog and the automatic stop use of the rest of the app.
struct SafeguardsPeers {
  SafeguardsState& state;
  Clock& clock;
  settings::SettingsStore& settings;
  std::function<std::optional<capture::CaptureHealth>()> capture_health;
  // Part of the microphone-use service; none answers unknown.
  std::function<MicUseState(const settings::MeetingApplication&)> mic_use_by_app;
  std::function<MicUseState()> mic_use_state;
  // To every window; false when it could not be sent.
  std::function<bool(std::string_view event, const desktop::json& payload)> emit;
  // The overlay where it is, restoring the saved position.
  std::function<void()> show_overlay_in_place;
  std::function<void()> beep;
  // Spawns auto_stop_meeting_recording for the session on the async runtime.
  std::function<void(std::string session_id)> spawn_auto_stop;
  // Requested when the app shuts down: the watchdog ends at once, whatever it was waiting for.
  std::stop_token shutdown;
};

// The watchdog body, on a plain thread of its own. It ends with the stop flag unless the capture
// failed (then it keeps warning until the stop empties the state), when the state is gone or
// taken over, or once it started the automatic stop.
void run_recording_safeguards(SafeguardsPeers& peers, std::string session_id, capture::CaptureFlags flags);

// What the automatic stop runs: the recording's stop for the session (owned by the stop itself).
using StopRecordingSession = std::function<boost::asio::awaitable<Result<void>>(std::string session_id)>;

// The automatic stop: the automatic-upload marker first (so a failed stop can still be uploaded
// later), then the stop, then `meeting-auto-stopped` whatever the stop's outcome.
boost::asio::awaitable<void> auto_stop_meeting_recording(store::RecordingStore& store, StopRecordingSession stop,
                                                         std::function<bool(std::string_view, const desktop::json&)> emit,
                                                         std::string session_id);

// keep_meeting_recording, get_recording_safeguards, recording_warning_presented.
void register_safeguards_commands(bridge::Dispatcher& dispatcher, SafeguardsPeers& peers);

}  // namespace fenlo::meeting::recording
