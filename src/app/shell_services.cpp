/*
 * Keeps recording starts and a pending restart apart with a shared lock and a flag. A start gets
 * its shared lock back as the result, and for as long as the caller keeps it no restart can be
 * reserved. A reservation holds the exclusive side only while it sets the flag; the flag then
 * turns later starts away until it is released.
 */
#include "app/shell_services.hpp"

#include "base/log.hpp"

namespace fenlo::app {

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

Result<RestartReservation::Hold> RestartReservation::ensure_no_restart_pending() {
  // Locked before the flag is read, so no reservation can slip in between the check and the
  // return. On refusal the lock is dropped with the local.
  Hold hold(lock_);
  if (!restart_reserved()) return hold;
  return fail(std::string(kRestartPending));
}

Result<RestartReservation::Hold> RestartReservation::block_recording_during_restart(
    desktop::App& app) {
  auto hold = ensure_no_restart_pending();
  if (hold) return hold;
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

Result<void> RestartReservation::reserve_restart(const std::function<bool()>& restart_safe) {
  // Only tries the lock, so a start in progress gives an immediate refusal instead of a wait.
  std::unique_lock exclusive(lock_, std::try_to_lock);
  if (!exclusive.owns_lock()) return fail(std::string(kRestartGateHeld));
  // Runs with the exclusive side held, so the predicate must not ask this object for a hold. An
  // empty predicate counts as not safe.
  if (!restart_safe || !restart_safe()) return fail(std::string(kRestartNotSafe));
  std::lock_guard lock(reserved_mutex_);
  reserved_ = true;
  return {};
}

void RestartReservation::release_reservation() {
  // Waits for the lock, so a thread that still owns a hold must not call this.
  std::unique_lock exclusive(lock_);
  std::lock_guard lock(reserved_mutex_);
  reserved_ = false;
}

bool RestartReservation::restart_reserved() {
  std::lock_guard lock(reserved_mutex_);
  return reserved_;
}

}  // namespace fenlo::app
