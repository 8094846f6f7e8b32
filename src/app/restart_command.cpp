/*
 * Carries out `restart_app` as one blocking sequence: read the reason, check that a restart is
 * allowed, take the quit's flag, run the handshake with the page, reserve the restart, install a
 * waiting update and ask the application to restart. The order matters because later refusals undo
 * earlier steps: once the flag is taken a refusal clears it, and once the reservation is made a
 * refusal gives that back too. The handshake and the dialogs are coroutines shared with the quit,
 * so the sequence hands them to the async pool and blocks until they finish.
 */
#include "app/restart_command.hpp"

#include <cassert>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include "base/log.hpp"

namespace fenlo::app {
namespace {

auto log() { return logger("fenlo_lib::app_quit"); }

std::optional<RestartReason> reason_named(std::string_view name) {
  if (name == "restart") return RestartReason::Restart;
  if (name == "update") return RestartReason::Update;
  if (name == "quiet") return RestartReason::Quiet;
  return std::nullopt;
}

std::string unknown_variant(std::string_view name) {
  return fmt::format("unknown variant `{}`, expected one of `restart`, `update`, `quiet`", name);
}

// A scalar is shown as its JSON text, so a reason of 7 is reported as "invalid type: 7, expected
// enum RestartReason".
std::string type_name(const nlohmann::ordered_json& value) {
  if (value.is_object()) return "map";
  if (value.is_array()) return "sequence";
  return value.dump();
}

// Runs `coro` on the async pool and waits for it: the command's body runs on the blocking pool,
// where waiting is allowed, while the handshake and the dialogs are the quit's coroutines.
template <typename T>
T wait_on_async_pool(Runtime& runtime, boost::asio::awaitable<T> coro) {
  // Blocking a thread of the io_context here could leave the coroutine without a thread to finish
  // on.
  assert(!runtime.io_context().get_executor().running_in_this_thread());
  // `get()` returns the coroutine's value or rethrows its exception, so failures inside it surface
  // in the calling command.
  return boost::asio::co_spawn(runtime.executor(), std::move(coro), boost::asio::use_future).get();
}

}  // namespace

Result<void> check_restart_reason(const nlohmann::ordered_json& value) {
  if (value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    if (!reason_named(name)) return fail(unknown_variant(name));
    return {};
  }
  // The JSON reader's other form of an enumeration: {"quiet": null}.
  if (value.is_object() && value.size() == 1) {
    // The name is checked before its value: {"later": 1} is an unknown variant, while {"quiet": 1}
    // gives "invalid type: 1, expected unit".
    const auto only = value.begin();
    if (!reason_named(only.key())) return fail(unknown_variant(only.key()));
    if (!only->is_null()) return fail(fmt::format("invalid type: {}, expected unit", type_name(*only)));
    return {};
  }
  return fail(fmt::format("invalid type: {}, expected enum RestartReason", type_name(value)));
}

Result<RestartReason> read_restart_reason(const nlohmann::ordered_json* value) {
  if (value == nullptr || value->is_null()) return RestartReason::Restart;
  if (auto checked = check_restart_reason(*value); !checked) return fail(checked.error());
  // The check above accepts only known names, given as a string or as the key of a one-entry
  // object, so the optional holds a value here.
  return *reason_named(value->is_string() ? value->get_ref<const std::string&>() : value->begin().key());
}

// The first match wins, so a window in the tray is "tray" even if it is also hidden or still
// marked focused. A state query that fails is passed over and the next test decides.
std::string main_window_state_word(desktop::App& app, const WindowState& state) {
  auto main = app.get_window("main");
  if (!main) return "visible";
  if (state.main_window_in_tray.load()) return "tray";
  if (auto minimized = main->is_minimized(); minimized && *minimized) return "minimized";
  if (auto visible = main->is_visible(); visible && !*visible) return "hidden";
  if (state.main_window_focused.load()) return "focused";
  return "visible";
}

RestartCommand::RestartCommand(RestartPeers peers) : p_(std::move(peers)) {}

void RestartCommand::end_quit() { p_.quit_flow.quit_in_progress().store(false); }

void RestartCommand::show_error(const RestartTexts& texts) {
  p_.quit_flow.show_error_dialog(std::string(kDialogTitle), texts.blocked_message);
}

bool RestartCommand::ask_restart_anyway(const RestartTexts& texts) {
  // This wait has no time limit; a dialog that goes away unanswered counts as Cancel.
  return wait_on_async_pool(p_.runtime, p_.quit_flow.show_quit_dialog(std::string(kDialogTitle), texts.notes_unsaved,
                                                                       texts.anyway_button, texts.cancel_button));
}

Result<nlohmann::ordered_json> RestartCommand::restart_app(RestartReason reason) {
  const bool quiet = reason == RestartReason::Quiet;
  const RestartTexts texts = p_.texts ? p_.texts() : RestartTexts{};
  // A missing callback counts as "not a quiet moment", so a quiet restart is refused without one.
  const auto quiet_moment = [this] { return p_.is_quiet_moment && p_.is_quiet_moment(); };

  if (quiet && !quiet_moment()) return fail(std::string(kNotQuietMoment));
  // The refusals up to here come before the flag is taken and so have nothing to undo. A missing
  // `restart_safe` refuses as well.
  if (!p_.restart_safe || !p_.restart_safe()) {
    log()->warn("[restart] refused while recording, dictating or uploading");
    if (!quiet) show_error(texts);
    return fail(std::string(kRestartRefused));
  }
  // The quit's own flag: a restart neither starts during a quit nor lets one start.
  if (p_.quit_flow.quit_in_progress().exchange(true)) return fail(std::string(kQuitAlreadyRunning));

  // A quiet restart leaves the main window where it is and allows 60 s for completion instead of
  // 120 s.
  const auto [outcome, request_id] =
      wait_on_async_pool(p_.runtime, p_.handshake.prepare_frontend_for_quit(quiet ? kQuietRestart : kUserQuit));
  const auto cancel_app_quit = [this](std::uint64_t id) { p_.handshake.cancel_app_quit(id); };
  // A failed handshake has told the interface itself (app-quit-cancelled); nothing more is sent.
  if (outcome != QuitPreparationOutcome::Ready && (quiet || !ask_restart_anyway(texts))) {
    // A quiet restart ends here without asking; otherwise the user has declined to go on.
    end_quit();
    return fail(std::string(kSaveNotesFirst));
  }

  // Asked a second time because the handshake may have taken over a minute. The page has reported
  // itself ready by now, so it has to be told that the restart is off.
  if (quiet && !quiet_moment()) {
    cancel_app_quit(request_id);
    end_quit();
    return fail(std::string(kNotQuietMoment));
  }

  auto reserved = p_.reserve_restart ? p_.reserve_restart() : fail("the restart cannot be reserved in this build");
  if (!reserved) {
    log()->warn("[restart] could not reserve restart: {}", reserved.error());
    if (!quiet) show_error(texts);
    cancel_app_quit(request_id);
    end_quit();
    return fail(reserved.error());
  }

  // The window's state is recorded before the install; the marker is discarded below if no version
  // was installed.
  if (quiet && p_.write_quiet_relaunch_marker && p_.app) {
    p_.write_quiet_relaunch_marker(main_window_state_word(*p_.app, p_.window_state));
  }

  auto installed = p_.install_pending_update ? p_.install_pending_update() : Result<std::optional<std::string>>();
  // True only when an update was really installed: an error and a successful call that found
  // nothing waiting both give false.
  const bool has_version = installed && installed->has_value();
  if (quiet && !has_version && p_.discard_quiet_relaunch_marker) p_.discard_quiet_relaunch_marker();

  // Update and Quiet stop here without an installed version, whereas a plain Restart goes on even
  // after a failed install.
  if (reason != RestartReason::Restart && !has_version) {
    if (!installed) {
      log()->error("[restart] update could not be installed: {}", installed.error());
      // Only a failed install is remembered; finding no update waiting is not.
      if (quiet && p_.remember_failed_quiet_update) p_.remember_failed_quiet_update();
    }
    if (p_.release_restart) p_.release_restart();
    cancel_app_quit(request_id);
    end_quit();
    return fail(installed ? std::string(kNoUpdateToInstall) : installed.error());
  }
  if (!installed) {
    log()->error("[restart] restarting without the update, which failed to install: {}", installed.error());
  }

  // quit_in_progress and the reservation stay set until the process ends.
  if (p_.app) p_.app->restart();
  return nullptr;
}

void RestartCommand::bind(bridge::Dispatcher& dispatcher) {
  // Bound as blocking because `restart_app` waits for the page, for the user and for the install.
  dispatcher.bind_blocking("restart_app", [this](const bridge::Call& call) -> Result<nlohmann::ordered_json> {
    auto reason = read_restart_reason(call.get("reason"));
    if (!reason) return fail(reason.error());
    try {
      return restart_app(*reason);
    } catch (const std::future_error& e) {
      // The runtime ended while the restart waited for the handshake or a dialog.
      return fail(std::string(e.what()));
    }
  });
}

}  // namespace fenlo::app
