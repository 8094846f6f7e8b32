// What the dictation uses of the desktop shell: the tray's display of the dictation phase and the
// reservation that keeps a recording from starting while an update restart is pending.
#pragma once

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "desktop/desktop.hpp"
#include "base/result.hpp"

namespace fenlo::app {

enum class TrayState { Idle, Recording, Transcribing, Processing, Inserting };

std::string_view to_string(TrayState state);

// The tray shows the phase; never fails. The tray module implements it.
class TrayStateSink {
 public:
  virtual ~TrayStateSink() = default;
  virtual void set_tray_state(TrayState state) = 0;
};

inline constexpr std::string_view kRestartPending = "restart-pending";
inline constexpr std::string_view kAppUpdateBlockedEvent = "app-update-blocked";
inline constexpr std::string_view kRestartGateHeld = "recording or saving is in progress";
inline constexpr std::string_view kRestartNotSafe = "wait for recording and saving to finish before restarting";

// A read/write lock: every recording start holds it for reading while it starts; the updater
// reserves a restart only when no such hold exists, and from then on every start is refused.
class RestartReservation {
 public:
  using Hold = std::shared_lock<std::shared_mutex>;

  // A shared hold, or "restart-pending" (after bringing `main` forward and telling it).
  Result<Hold> block_recording_during_restart(desktop::App& app);
  // A shared hold, or "restart-pending" with nothing else done: for a start that turns the
  // refusal into its own answer (the upload).
  Result<Hold> ensure_no_restart_pending();
  // Reserves the restart when nothing holds the lock (else "recording or saving is in
  // progress") and `restart_safe` answers true under the exclusive side (else "wait for
  // recording and saving to finish before restarting"). Reserving again succeeds again.
  Result<void> reserve_restart(const std::function<bool()>& restart_safe);
  // The updater's side: true when the restart is now reserved.
  bool try_reserve_restart();
  // Ends a reservation whose restart did not happen; waits for the exclusive side.
  void release_reservation();
  bool restart_reserved();

 private:
  std::shared_mutex lock_;
  std::mutex reserved_mutex_;
  bool reserved_ = false;
};

}  // namespace fenlo::app
