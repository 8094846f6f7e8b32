// The tray as the rest of the program sees it: creating the icon and its menu, answering clicks
// on them, keeping the tooltip and the `next-label` line in step with the presented meeting and
// the dictation, and the two commands with which the web interface hands over the calendar.
//
// Every tray, menu and tooltip change runs on the main thread, in the order it was asked for:
// callers on other threads post it there and never wait. A build reads the state when it runs,
// so the menu installed last is always built from the newest state. The dictation timer and the
// meeting refresher are timers of the main loop, not threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/main_window.hpp"
#include "app/shell_services.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "desktop/desktop.hpp"
#include "dictation/state.hpp"
#include "settings/settings.hpp"
#include "tray/icons.hpp"
#include "tray/meetings.hpp"

namespace fenlo::history {
class HistoryStore;
}
namespace fenlo::platform {
class Host;
}
namespace fenlo::platform {
class ClipboardAccess;
}

namespace fenlo::tray {

inline constexpr std::string_view kProductName = "Fenlo";
inline constexpr std::string_view kNavigateEvent = "app://navigate";
inline constexpr std::string_view kStartRecordingEvent = "tray://start-recording";
inline constexpr std::string_view kStopRecordingEvent = "tray://stop-recording";
inline constexpr std::string_view kCheckUpdatesPath = "/settings?section=about&autocheck=1";
inline constexpr std::string_view kUpcomingPathPrefix = "/upcoming/";
inline constexpr std::chrono::seconds kRecordingTimerPeriod{1};
inline constexpr std::chrono::seconds kRefreshPeriod{30};

// What the tray uses of the rest of the program; everything outlives the event loop.
struct TrayParts {
  settings::SettingsStore& settings;
  history::HistoryStore& history;
  Clock& clock;
  // Null in a build without meeting recording, input devices or a clipboard.
  meeting::RecordingSessionSlot* recordings = nullptr;
  platform::Host* audio_host = nullptr;
  platform::ClipboardAccess* clipboard = nullptr;
  // Runs a task on the async runtime (the tasks that wait for the main window).
  std::function<void(std::function<void()>)> spawn;
  // Runs work that may wait on other programs (the clipboard's owner) off the main thread.
  std::function<void(std::function<void()>)> run_blocking;
  // The quit flow's confirmation and the meeting capture's microphone choice, where built.
  std::function<void()> confirm_quit;
  std::function<void(std::optional<std::string>)> set_meeting_mic;
  // The help centre's HTTPS origin, without a trailing "/".
  std::string help_center_base;
  // A private folder for the image files the indicator reads.
  std::filesystem::path icon_folder;
};

class TrayController final : public app::TrayStateSink {
 public:
  explicit TrayController(TrayParts parts);
  TrayController(const TrayController&) = delete;
  TrayController& operator=(const TrayController&) = delete;

  // The dictation whose state the tooltip shows; none reads as idle.
  void attach_dictation(dictation::DictationManager* dictation) { dictation_.store(dictation); }

  // Creates `main-tray` with its menu and tooltip "Fenlo" (on the main thread, once).
  Result<void> create_tray(desktop::AppPtr app, app::WindowContext& windows);
  bool has_tray() const { return created_.load(); }
  // From here nothing touches the tray: pending timers and posted changes end without acting.
  void shutdown();

  // ---- Menu ----
  // Builds the whole menu from the current state and installs it; without a tray, nothing.
  void rebuild_tray_menu();
  // Rewrites the `next-label` line, or rebuilds when the presented meeting is gone.
  void refresh_tray_next_label();

  // ---- Clicks (main thread) ----
  void handle_tray_menu_event(const std::string& id);
  void handle_tray_icon_event();
  void open_main_window_at(std::string route);
  void hide_main_window_to_tray();
  void select_tray_microphone(std::optional<std::string> device);
  std::string help_center_url() const;

  // ---- Commands ----
  void store_tray_next_meeting(std::optional<std::string> id, std::optional<std::string> title,
                               std::optional<std::int64_t> start_ms, std::optional<std::int64_t> end_ms,
                               std::optional<std::string> platform);
  void store_tray_today_meetings(std::vector<TodayMeetingInput> meetings);

  // ---- Tooltip and timers ----
  void update_tray_tooltip();
  void set_tray_tooltip(std::string text);
  void set_tray_state(dictation::DictationState state);
  // The dictation's sink, whose state type names listening "Recording".
  void set_tray_state(app::TrayState state) override;
  // Tooltip, menu and refresher afresh (the language changed, a recording started).
  void refresh_tray();
  void start_tray_refresh_thread();

  TrayMeetings& meetings() { return meetings_; }
  bool refresh_running() const { return refresh_running_.load(); }
  // Runs between the refresher's last look for a meeting and the clearing of its running flag;
  // tests use it to land a new meeting exactly there.
  std::function<void()> before_refresh_flag_clear;

 private:
  struct Host {
    desktop::AppPtr app;
    app::WindowContext* windows = nullptr;
  };
  Host host() const;
  // Runs `task` on the main thread: at once when called there, else posted in call order.
  void on_main(std::function<void()> task);
  // Gathers what the menu shows (each owner's lock held only to copy) and builds it.
  std::vector<desktop::MenuItem> build_menu_now(bool& has_next_label);
  void build_and_install_menu();
  void update_tooltip_now();
  void refresh_next_label_now();
  void recording_timer_tick(std::uint64_t generation);
  void refresh_round();
  std::size_t language();
  dictation::DictationState dictation_state() const;
  void emit(std::string_view event, const desktop::json& payload);
  // Shows `main` at "/" on the async runtime, then emits.
  void show_main_then_emit(std::string event, desktop::json payload);
  void copy_last_dictation();

  TrayParts p_;
  TrayMeetings meetings_;
  std::atomic<dictation::DictationManager*> dictation_{nullptr};
  mutable std::mutex host_mutex_;
  Host host_;
  std::atomic<bool> created_{false};
  std::optional<IconFiles> icons_;  // written once at creation, read on the main thread
  // Written by every build (main thread), read by the refresher and the dictation's return.
  std::atomic<bool> has_next_label_{false};
  std::atomic<bool> has_history_{false};
  std::atomic<bool> refresh_running_{false};
  std::atomic<bool> recording_timer_{false};
  // Each start of the dictation timer; a tick of an older one ends it.
  std::atomic<std::uint64_t> recording_timer_generation_{0};
};

}  // namespace fenlo::tray
