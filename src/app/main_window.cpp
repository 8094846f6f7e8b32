/*
 * Shows, focuses and hides the main window and reports its focus changes. Showing and focusing
 * both clear the in-tray mark first, then show, bring to the front and focus, returning the first
 * error from a checked step. Window events arrive in one handler, which numbers each focus change
 * of the main window through a counter in WindowState. A delayed callback compares its number with
 * that counter, so a burst of changes yields one announcement.
 */
#include "app/main_window.hpp"

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "base/log.hpp"

namespace fenlo::app {
namespace {

// ensure_main_window_at_route pastes the route between single quotes into a script without
// escaping it, so an entry holding a quote or backslash would break that script.
constexpr std::array<std::string_view, 4> kAcceptedRoutes = {"/", "/settings", "/dictaphone", "/dictation-overlay"};
constexpr std::chrono::milliseconds kFocusDebounce{200};

}  // namespace

bool is_accepted_route(std::string_view route) {
  for (auto accepted : kAcceptedRoutes) {
    if (route == accepted) return true;
  }
  return false;
}

desktop::WindowConfig recreated_main_window_config(std::string_view route) {
  desktop::WindowConfig config;
  config.label = std::string(kMainWindowLabel);
  // The route lives in the URL fragment: "/settings" gives "/#/settings".
  config.url = fmt::format("/#{}", route);
  config.title = "Fenlo";
  config.width = 1280;
  config.height = 800;
  config.min_width = 800;
  config.min_height = 600;
  return config;
}

desktop::WindowPtr get_main_window(desktop::App& app) { return app.get_window(kMainWindowLabel); }

Result<void> ensure_main_window_at_route(WindowContext& ctx, std::string_view requested) {
  auto log = logger("fenlo_lib::commands");
  std::string_view route = requested;
  if (!is_accepted_route(route)) {
    log->warn("Invalid route requested: '{}', defaulting to '/'", requested);
    route = "/";
  }
  if (auto popup = ctx.app.get_window(kTrayPopupLabel)) (void)popup->hide();

  auto main = get_main_window(ctx.app);
  if (!main) {
    log->info("Main window not found, recreating...");
    auto created = ctx.app.create_window(recreated_main_window_config(route));
    if (!created) return fail(fmt::format("Failed to recreate main window: {}", created.error()));
    main = *created;
  }
  ctx.state.main_window_in_tray.store(false);
  if (auto r = main->show(); !r) return r;
  force_foreground_window(*main, ctx.foreground);
  if (auto r = main->set_focus(); !r) return r;
  // A window that already existed still shows its old route, and setting the hash moves it without
  // reloading the page. A recreated one was opened at this route already.
  if (auto r = main->eval(fmt::format("window.location.hash = '#{}'", route)); !r) return r;
  return {};
}

Result<void> focus_main_window_body(WindowContext& ctx) {
  auto main = get_main_window(ctx.app);
  if (!main) return fail(std::string(kMainWindowNotFound));
  ctx.state.main_window_in_tray.store(false);
  if (auto r = main->unminimize(); !r) return r;
  if (auto r = main->show(); !r) return r;
  force_foreground_window(*main, ctx.foreground);
  if (auto r = main->set_focus(); !r) return r;
  return {};
}

Result<void> hide_tray_popup_body(WindowContext& ctx, std::string_view caller) {
  if (caller != kTrayPopupLabel) return fail(std::string(kTrayPopupOnly));
  auto popup = ctx.app.get_window(kTrayPopupLabel);
  if (!popup) return fail(std::string(kTrayPopupNotFound));
  return popup->hide();
}

bool hide_main_window_to_tray(WindowContext& ctx) {
  if (auto main = get_main_window(ctx.app)) (void)main->hide();
  // The mark is set even when no main window exists. A first call returns false, and a second
  // without a show or focus between them returns true.
  return ctx.state.main_window_in_tray.exchange(true);
}

void handle_main_window_event(WindowContext& ctx, desktop::Window& window, const desktop::WindowEvent& event) {
  switch (event.kind) {
    case desktop::WindowEventKind::CloseRequested:
      if (window.label() != kMainWindowLabel) return;
      // Without this the close would go on and destroy the window; hiding keeps its page alive for
      // the next show.
      event.prevent_close();
      (void)window.hide();
      return;
    case desktop::WindowEventKind::Destroyed:
      ctx.state.account_change_owner.clear_if(window.label());
      return;
    case desktop::WindowEventKind::Focused: {
      if (window.label() != kMainWindowLabel) return;
      ctx.state.main_window_focused = event.focused;
      // fetch_add returns the old value, so adding 1 gives this change its own number. With the
      // counter at 4, losing focus takes 5 and regaining it 50 ms later takes 6; timer 5 then
      // finds 6 and stays silent, and timer 6 announces true.
      std::uint64_t generation = ctx.state.main_focus_generation.fetch_add(1) + 1;
      bool focused = event.focused;
      // A timer of the event loop instead of a sleeping thread per change: nothing to spawn, so
      // nothing that can fail to spawn.
      ctx.app.run_on_main_after(kFocusDebounce, [&ctx, generation, focused] {
        emit_main_focus_changed_later(ctx, generation, focused);
      });
      return;
    }
  }
}

void emit_main_focus_changed_later(WindowContext& ctx, std::uint64_t generation, bool focused) {
  if (ctx.state.main_focus_generation.load() != generation) return;
  (void)ctx.app.emit(kMainFocusChangedEvent, focused);
}

void clear_account_change_on_page_load(WindowState& state, desktop::Window& window, desktop::PageLoad event) {
  if (event == desktop::PageLoad::Finished) return;
  state.account_change_owner.clear_if(window.label());
}

}  // namespace fenlo::app
