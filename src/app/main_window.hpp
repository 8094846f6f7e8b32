// The `main` window: showing it at a route, focusing it, hiding it on close, announcing its focus
// changes, and ending a meeting account change whose window went away.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/desktop.hpp"
#include "app/foreground.hpp"
#include "base/result.hpp"
#include "app/window_state.hpp"

namespace fenlo::app {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kTrayPopupLabel = "tray-popup";
inline constexpr std::string_view kMainFocusChangedEvent = "fenlo://main-focus-changed";
inline constexpr std::string_view kMainWindowNotFound = "Main window not found";
inline constexpr std::string_view kTrayPopupOnly = "hide_tray_popup is only for the tray-popup window";
inline constexpr std::string_view kTrayPopupNotFound = "Tray pop-up window not found";

// What the window bodies act on; everything outlives the event loop.
struct WindowContext {
  desktop::App& app;
  WindowState& state;
  ForegroundControl& foreground;
};

// The routes show_main_window accepts, compared byte for byte; anything else is "/".
bool is_accepted_route(std::string_view route);
// The settings of a `main` window recreated at `route`.
desktop::WindowConfig recreated_main_window_config(std::string_view route);

desktop::WindowPtr get_main_window(desktop::App& app);

// Body of the command show_main_window: hides the tray pop-up, recreates `main` when it is gone,
// shows, foregrounds, focuses and navigates it; never unminimizes.
Result<void> ensure_main_window_at_route(WindowContext& ctx, std::string_view route);

// Body of the command focus_main_window: unminimize, show, foreground, focus; no navigation.
Result<void> focus_main_window_body(WindowContext& ctx);

// Body of the command hide_tray_popup: the pop-up hides itself (Escape, focus loss, a started
// dictation). The framework's own window hide is granted to no window, so this is the pop-up's
// only way; any other caller is refused, so no page can hide a window that is not its own.
Result<void> hide_tray_popup_body(WindowContext& ctx, std::string_view caller);

// Hides `main` (a failure is dropped) and marks it as being in the tray; answers the old mark.
bool hide_main_window_to_tray(WindowContext& ctx);

// The window-event handler: closing `main` hides it; a destroyed window ends its account change;
// focus changes of `main` are announced once they have settled for 200 ms.
void handle_main_window_event(WindowContext& ctx, desktop::Window& window, const desktop::WindowEvent& event);

// Announces the focus state unless a later focus change of `main` superseded `generation`.
void emit_main_focus_changed_later(WindowContext& ctx, std::uint64_t generation, bool focused);

// The page-load handler: a page load starting in the window that began an account change ends it.
void clear_account_change_on_page_load(WindowState& state, desktop::Window& window, desktop::PageLoad event);

}  // namespace fenlo::app
