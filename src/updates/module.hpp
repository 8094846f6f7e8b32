// The updates as a plugin: the downloaded-update store with `download_app_update` and
// `is_app_update_safe`, the restart reservation and quiet-moment checks, the quiet-relaunch
// marker (taken by the start-up step that puts `main` back as it was), and the `restart_app`
// command built over them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "app/quit_module.hpp"
#include "app/restart_command.hpp"
#include "app/shell_services.hpp"
#include "app/window_state.hpp"
#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "bridge/module.hpp"
#include "meeting/recording/module.hpp"
#include "platform/installer.hpp"
#include "platform/platform.hpp"
#include "updates/downloads.hpp"
#include "updates/feed.hpp"
#include "updates/relaunch_marker.hpp"
#include "updates/restart_checks.hpp"

namespace fenlo::updates {

struct ModuleParts {
  desktop::AppPtr app;
  app::WindowState& window_state;
  Runtime& runtime;
  Clock& clock;
  // The gate every recording and dictation start holds.
  app::RestartReservation& restart;
  // The quit's flag, dialogs and handshake, which a restart goes through as well.
  app::QuitModule& quit;
  // A recording, its operation, its uploads and its finalizations hold a restart back.
  meeting::recording::Module& recording;
  FeedSettings feed;
  // None: every install fails with "No installer in this build".
  platform::Installer* installer = nullptr;
  // `.fenlo`; none leaves no quiet-relaunch marker.
  std::optional<std::filesystem::path> data_folder;
  // The user's idle time; none: never idle.
  platform::Platform* platform = nullptr;
  // What the restart asks of the rooms above this one.
  std::function<bool()> dictation_idle;
  std::function<bool()> microphone_in_use;
  std::function<bool(std::chrono::seconds)> meeting_starts_within;
  std::function<app::RestartTexts()> restart_texts;
};

class Module final : public bridge::Module {
 public:
  explicit Module(ModuleParts parts);

  std::string_view name() const override { return "updates"; }
  void register_commands(bridge::Dispatcher& dispatcher) override;
  // The quiet relaunch: a fresh marker puts `main` back hidden, minimized or in the tray.
  void start() override;
  // Ends the update checks and downloads in flight: nothing they use may be freed under them.
  void stop() override { transfers_.request_stop(); }
  // `app-quit-cancelled`, which the restart also sends, is the quit module's.
  std::vector<std::string_view> events() const override {
    return {kAppUpdateProgressEvent, app::kAppUpdateBlockedEvent};
  }

  Updates& updates() { return updates_; }
  bool is_app_update_safe();
  bool is_quiet_moment();
  Result<void> reserve_restart();
  std::optional<std::filesystem::path> marker_path() const { return quiet_relaunch_marker_path(p_.data_folder); }

 private:
  ModuleParts p_;
  RestartSafety safety_;
  std::stop_source transfers_;
  Updates updates_;
  std::unique_ptr<app::RestartCommand> restart_command_;
};

}  // namespace fenlo::updates
