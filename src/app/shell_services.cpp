#include "app/shell_services.hpp"

#include "base/log.hpp"

namespace fenlo::shell {

std::string_view to_string(TrayState state) {
  switch (state) {
    case TrayState::Idle: return "Idle";
    case TrayState::Recording: return "Recording";
    case TrayState::Transcribing: return "Transcribing";
    case TrayState::Processing: return "Processing";
    case TrayState::Inserting: return "Inserting";
  }
  return "Idle";
}

Result<RestartReservation::Hold> RestartReservation::block_recording_during_restart(
    desktop::App& app) {
  Hold hold(lock_);
  if (!restart_reserved()) return hold;
  hold.unlock();
  logger("fenlo_lib::updates")->info("[updates] recording start blocked: Fenlo is restarting");
  if (auto main = app.get_window("main")) {
    (void)main->show();
    (void)main->unminimize();
    (void)main->set_focus();
  }
  (void)app.emit_to("main", kAppUpdateBlockedEvent, nullptr);
  return fail(std::string(kRestartPending));
}

bool RestartReservation::try_reserve_restart() {
  std::unique_lock exclusive(lock_, std::try_to_lock);
  if (!exclusive.owns_lock()) return false;
  std::lock_guard lock(reserved_mutex_);
  reserved_ = true;
  return true;
}

void RestartReservation::release_reservation() {
  std::lock_guard lock(reserved_mutex_);
  reserved_ = false;
}

bool RestartReservation::restart_reserved() {
  std::lock_guard lock(reserved_mutex_);
  return reserved_;
}

}  // namespace fenlo::shell
