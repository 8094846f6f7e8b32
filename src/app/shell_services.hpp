// What the dictation uses of the desktop shell: the tray's display of the dictation phase and the
// reservation that keeps a recording from starting while an update restart is pending.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "desktop/desktop.hpp"
#include "base/result.hpp"

namespace fenlo::shell {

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

// A read/write lock: every recording start holds it for reading while it starts; the updater
// reserves a restart only when no such hold exists, and from then on every start is refused.
class RestartReservation {
 public:
  using Hold = std::shared_lock<std::shared_mutex>;

  // A shared hold, or "restart-pending" (after bringing `main` forward and telling it).
  Result<Hold> block_recording_during_restart(desktop::App& app);
  // The updater's side: true when the restart is now reserved.
  bool try_reserve_restart();
  void release_reservation();
  bool restart_reserved();

 private:
  std::shared_mutex lock_;
  std::mutex reserved_mutex_;
  bool reserved_ = false;
};

}  // namespace fenlo::shell
