#include "app/restart_command.hpp"

#include <future>
#include <memory>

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

std::string type_name(const nlohmann::ordered_json& value) {
  if (value.is_object()) return "map";
  if (value.is_array()) return "sequence";
  return value.dump();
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
  return *reason_named(value->is_string() ? value->get_ref<const std::string&>() : value->begin().key());
}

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

bool RestartCommand::begin_quit() {
  if (p_.begin_quit) return p_.begin_quit();
  return own_quit_in_progress_.exchange(true);
}

void RestartCommand::end_quit() {
  if (p_.end_quit) return p_.end_quit();
  own_quit_in_progress_ = false;
}

void RestartCommand::cancel_app_quit(std::uint64_t id) {
  if (p_.cancel_app_quit) return p_.cancel_app_quit(id);
  if (p_.app && p_.app->get_window("main")) (void)p_.app->emit("app-quit-cancelled", id);
}

void RestartCommand::show_error(const RestartTexts& texts) {
  const std::string title(kDialogTitle);
  if (p_.show_error_dialog) return p_.show_error_dialog(title, texts.blocked_message);
  if (p_.app) p_.app->dialogs().message(title, texts.blocked_message, desktop::MessageKind::Error, {});
}

bool RestartCommand::ask_restart_anyway(const RestartTexts& texts) {
  const std::string title(kDialogTitle);
  if (p_.show_quit_dialog) return p_.show_quit_dialog(title, texts.notes_unsaved, texts.anyway_button);
  if (!p_.app) return false;
  auto answer = std::make_shared<std::promise<bool>>();
  auto future = answer->get_future();
  p_.app->dialogs().confirm(title, texts.notes_unsaved, texts.anyway_button, texts.cancel_button,
                            desktop::MessageKind::Warning, [answer](bool confirmed) { answer->set_value(confirmed); });
  return future.get();
}

Result<nlohmann::ordered_json> RestartCommand::restart_app(RestartReason reason) {
  const bool quiet = reason == RestartReason::Quiet;
  const RestartTexts texts = p_.texts ? p_.texts() : RestartTexts{};
  const auto quiet_moment = [this] { return p_.is_quiet_moment && p_.is_quiet_moment(); };

  if (quiet && !quiet_moment()) return fail(std::string(kNotQuietMoment));
  if (!p_.restart_safe || !p_.restart_safe()) {
    log()->warn("[restart] refused while recording, dictating or uploading");
    if (!quiet) show_error(texts);
    return fail(std::string(kRestartRefused));
  }
  if (begin_quit()) return fail(std::string(kQuitAlreadyRunning));

  auto [outcome, request_id] =
      p_.prepare_frontend_for_quit
          ? p_.prepare_frontend_for_quit(quiet ? QuitRecord::QuietRestart : QuitRecord::UserQuit)
          : std::pair{QuitPreparationOutcome::Ready, own_request_ids_.fetch_add(1)};
  // A failed handshake has told the interface itself (app-quit-cancelled); nothing more is sent.
  if (outcome != QuitPreparationOutcome::Ready && (quiet || !ask_restart_anyway(texts))) {
    end_quit();
    return fail(std::string(kSaveNotesFirst));
  }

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

  if (quiet && p_.write_quiet_relaunch_marker && p_.app) {
    p_.write_quiet_relaunch_marker(main_window_state_word(*p_.app, p_.window_state));
  }

  auto installed = p_.install_pending_update ? p_.install_pending_update() : Result<std::optional<std::string>>();
  const bool has_version = installed && installed->has_value();
  if (quiet && !has_version && p_.discard_quiet_relaunch_marker) p_.discard_quiet_relaunch_marker();

  if (reason != RestartReason::Restart && !has_version) {
    if (!installed) {
      log()->error("[restart] update could not be installed: {}", installed.error());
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

void RestartCommand::bind(commands::Dispatcher& dispatcher) {
  dispatcher.bind_blocking("restart_app", [this](const commands::Call& call) -> Result<nlohmann::ordered_json> {
    auto reason = read_restart_reason(call.get("reason"));
    if (!reason) return fail(reason.error());
    return restart_app(*reason);
  });
}

}  // namespace fenlo::app
