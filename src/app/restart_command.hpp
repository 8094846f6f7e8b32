// `restart_app`: restart the app, to apply a downloaded update when the user asks for it, on its
// own while the user is away ("quiet"), or plainly. It refuses while a recording, a dictation or
// an upload could be cut off, gives the main window the quit handshake to save its notes,
// reserves the restart so no new work starts, installs the waiting update and asks the framework
// to start the program again once its event loop has ended.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/quit_flow.hpp"
#include "app/quit_handshake.hpp"
#include "app/window_state.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "bridge/dispatcher.hpp"
#include "desktop/desktop.hpp"

namespace fenlo::app {

enum class RestartReason { Restart, Update, Quiet };

// The `reason` argument: the variant name as a string, or an object whose single key is the
// variant name (with a null value); absent or null is "restart". Anything else is refused with
// the reader's text.
Result<RestartReason> read_restart_reason(const nlohmann::ordered_json* value);
// The record reader of the command table for `RestartReason`.
Result<void> check_restart_reason(const nlohmann::ordered_json& value);

struct RestartTexts {
  std::string blocked_message;  // "Finish recording or dictating and wait until ..."
  std::string notes_unsaved;    // "Couldn't save all your notes. Restart anyway? ..."
  std::string anyway_button;    // "Restart anyway"
  std::string cancel_button;    // "Cancel"
};

inline constexpr std::string_view kNotQuietMoment = "Not a quiet moment";
inline constexpr std::string_view kRestartRefused = "Wait for recording and saving to finish before restarting";
inline constexpr std::string_view kQuitAlreadyRunning = "Quit preparation is already running";
inline constexpr std::string_view kSaveNotesFirst = "Save notes before restarting";
inline constexpr std::string_view kNoUpdateToInstall = "No update to install";
inline constexpr std::string_view kDialogTitle = "Fenlo";

struct RestartPeers {
  desktop::AppPtr app;
  WindowState& window_state;
  // The texts in the language chosen at the start of the command.
  std::function<RestartTexts()> texts;
  std::function<bool()> is_quiet_moment;
  // The restart-safe condition (`is_app_update_safe`).
  std::function<bool()> restart_safe;
  // The quit's flag, dialogs and handshake: a restart is a quit that starts the program again,
  // so neither overlaps the other and the page of `main` saves its notes first.
  Runtime& runtime;
  QuitFlow& quit_flow;
  QuitHandshake& handshake;
  // The restart gate: reserve (with its error texts) and release.
  std::function<Result<void>()> reserve_restart;
  std::function<void()> release_restart;
  // The quiet-relaunch marker: write a word; discard it.
  std::function<void(std::string_view)> write_quiet_relaunch_marker;
  std::function<void()> discard_quiet_relaunch_marker;
  // Installs the waiting update: the installed version, none when nothing waited, or the error.
  std::function<Result<std::optional<std::string>>()> install_pending_update;
  std::function<void()> remember_failed_quiet_update;
};

// The window-state word of the marker: the first that applies of no `main` ("visible"), put in
// the tray ("tray"), minimized, not visible ("hidden"), focused, else "visible". A query that
// fails counts as a negative answer.
std::string main_window_state_word(desktop::App& app, const WindowState& state);

class RestartCommand {
 public:
  explicit RestartCommand(RestartPeers peers);
  // Blocks through the handshake, the dialogs and the install: run it on the blocking pool.
  // Null once the relaunch has been requested.
  Result<nlohmann::ordered_json> restart_app(RestartReason reason);
  void bind(bridge::Dispatcher& dispatcher);

 private:
  void end_quit();
  void show_error(const RestartTexts& texts);
  bool ask_restart_anyway(const RestartTexts& texts);

  RestartPeers p_;
};

}  // namespace fenlo::app
