// The meeting overlay: a small always-on-top window of its own in which the page shows the meeting
// prompt and, while a meeting records, the recording pill with the safeguard warnings. The core
// decides where and when it is visible; the page decides what it shows.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "app/window_state.hpp"
#include "bridge/dispatcher.hpp"
#include "desktop/desktop.hpp"
#include "settings/settings.hpp"

namespace fenlo::meeting::recording {

inline constexpr std::string_view kMeetingOverlayLabel = "meeting-overlay";
inline constexpr std::string_view kMeetingOverlayRoute = "/overlay.html#/meeting-overlay";
inline constexpr desktop::Size kMeetingOverlaySize{340, 140};
inline constexpr std::string_view kMeetingHoverEvent = "meeting-hover";
inline constexpr std::string_view kInvalidOverlaySize = "Invalid meeting-overlay size";
inline constexpr std::string_view kOverlayWindowMissing = "meeting overlay window missing";
inline constexpr double kOverlayRightMargin = 24;
inline constexpr double kOverlayTopMargin = 40;
inline constexpr double kOverlayMinimumOverlap = 80;

desktop::WindowConfig meeting_overlay_window_config();

// Where a shown overlay of `overlay` logical size goes: `saved` (the user's drag, when it is to be
// restored) if it overlaps one of `monitors` by at least min(size, 80) both ways, else the top
// right of `current`; none keeps the window where it is. Monitors are in physical pixels.
std::optional<desktop::Position> meeting_overlay_placement(desktop::Size overlay,
                                                           std::optional<desktop::Position> saved,
                                                           std::span<const desktop::Monitor> monitors,
                                                           std::optional<desktop::Monitor> current);

struct OverlayParts {
  desktop::AppPtr app;
  app::WindowState& windows;
  settings::SettingsStore& settings;
  // Whether a safeguard warning is shown; none: never.
  std::function<bool()> warning_active;
  // Every monitor; none reads the primary one only.
  std::function<std::vector<desktop::Monitor>()> monitors;
};

class MeetingOverlay {
 public:
  explicit MeetingOverlay(OverlayParts parts) : p_(std::move(parts)) {}

  // Main thread. Builds the hidden window unless it exists; a failure is logged only.
  void create_meeting_overlay();
  // Any thread: the window work runs on the main thread. False when it could not be handed over,
  // or when it ran at once (called on the main thread) and showing failed.
  bool show_inner(bool reset_position, bool restore_saved);
  void show_recording_overlay();
  bool show_meeting_overlay();
  void show_meeting_overlay_in_place();
  // Fades the page at once and hides the window 50 ms later unless a show came in between; does
  // nothing while a safeguard warning is shown.
  void hide_meeting_overlay();
  // Keeps the right edge where it is.
  Result<void> resize_meeting_overlay(double width, double height);

 private:
  bool warning_active() const { return p_.warning_active && p_.warning_active(); }
  void place(desktop::Window& window, bool restore_saved);
  bool show_window();

  OverlayParts p_;
};

// show_meeting_overlay, show_meeting_overlay_in_place, hide_meeting_overlay, resize_meeting_overlay.
void register_overlay_commands(bridge::Dispatcher& dispatcher, MeetingOverlay& overlay);

}  // namespace fenlo::meeting::recording
