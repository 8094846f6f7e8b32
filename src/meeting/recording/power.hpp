// Suspend and resume while a meeting records: the suspend stops the recording as the automatic
// stop does and gets its files onto the disk before the machine sleeps; a wake-up within half an
// hour with nothing recording tells the interface, so it can offer to record the meeting again.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "desktop/desktop.hpp"
#include "meeting/capture/pipeline.hpp"
#include "meeting/session.hpp"
#include "meeting/store/storage.hpp"
#include "platform/sleep_notifications.hpp"

namespace fenlo::meeting::recording {

inline constexpr std::string_view kRecordingInterruptedEvent = "meeting-recording-interrupted";
inline constexpr std::chrono::seconds kResumeOfferWindow{1'800};
inline constexpr std::chrono::seconds kSuspendTeardownWait{5};
inline constexpr std::chrono::milliseconds kSuspendPoll{20};

struct SleepInterruption {
  std::string session_id;
  std::optional<std::string> platform;
  std::optional<std::string> title;
  std::optional<std::string> url;
  std::optional<std::string> calendar_invite_id;
  Clock::WallTime suspended_at{};
};
// The event's payload; keys in this order.
desktop::json to_json(const SleepInterruption& interruption);

struct PowerPeers {
  capture::ActiveCaptureSlot& active_capture;
  RecordingSessionSlot& slot;
  store::RecordingStore& store;
  Clock& clock;
  std::function<void(std::string_view session_id)> end_recording_safeguards;
  // Spawns the automatic stop on the async runtime; it runs while the suspend waits.
  std::function<void(std::string session_id)> spawn_auto_stop;
  std::function<bool(std::string_view event, const desktop::json& payload)> emit;
};

class PowerHandler {
 public:
  explicit PowerHandler(PowerPeers peers) : p_(std::move(peers)) {}

  // On the notifier's thread; never needs the async runtime to return.
  void on_power_event(platform::PowerEvent event);
  void on_suspend();
  void on_resume();
  // The interruption a resume would offer.
  std::optional<SleepInterruption> pending_interruption();

 private:
  PowerPeers p_;
  std::mutex mutex_;
  std::optional<SleepInterruption> interruption_;
};

}  // namespace fenlo::meeting::recording
