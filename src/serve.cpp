// The application's configuration, the start-up hooks that build and start the core, and the
// problems the start tells the user.
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "api/commands.hpp"
#include "api/connection.hpp"
#include "base/log.hpp"
#include "base/state_files.hpp"
#include "config/app_config.hpp"
#include "core.hpp"
#include "settings/module.hpp"
#include "stt/module.hpp"
#include "tray/strings.hpp"

namespace fenlo {

namespace {

std::string filled(std::string_view text, std::string_view placeholder, const std::string& value) {
  std::string out(text);
  if (auto at = out.find(placeholder); at != std::string::npos) out.replace(at, placeholder.size(), value);
  return out;
}

}  // namespace

void Core::tell_start_problems() {
  auto& b = backends_;
  if (!b.app) return;
  const auto language = tray::resolve_native_language(settings());
  const std::string title(config::kProductName);
  // The folder everything is saved in: nothing the user does now would be kept.
  if (auto ec = persist::check_folder_writable(b.data_folder)) {
    logger("fenlo_lib")->error("[startup] the data folder {} cannot be written: {}", b.data_folder.string(),
                               persist::os_error_text(ec));
    b.app->dialogs().message(
        title,
        filled(tray::tray_text(language, tray::TrayText::CannotSaveMessage), "{folder}", b.data_folder.string()) +
            "\n\n" + persist::os_error_text(ec),
        desktop::MessageKind::Error, {});
  }
  // Settings that did not parse were moved aside and the defaults taken: the user would otherwise
  // meet the introduction again without knowing why.
  if (auto moved = settings().take_moved_aside()) {
    b.app->dialogs().message(
        title, filled(tray::tray_text(language, tray::TrayText::SettingsResetMessage), "{path}", moved->string()),
        desktop::MessageKind::Warning, {});
  }
}

desktop::AppConfig app_configuration() {
  std::optional<std::string> test_speech_host;
  if (const char* host = std::getenv(stt::kTestHostVariable); host && *host) test_speech_host = host;
  auto context = config::build_app_context(config::embedded_asset_set(), test_speech_host,
                                           api::test_service_origin_from_environment());
  // Start-up turns an exception here into the configuration panic (exit 101).
  if (!context) throw std::runtime_error(context.error());
  desktop::AppConfig config = std::move(context->app);
  config.windows.at(0).visible = false;  // shown at the ready event unless the start is a quiet relaunch
#ifndef NDEBUG
  // Development builds may show an interface built from disk instead of the embedded one.
  if (const char* dir = std::getenv("FENLO_UI_DIR"); dir && *dir) {
    config.assets = std::make_shared<desktop::DirectoryAssets>(dir);
  }
#endif
  return config;
}

void serve_core(app::Startup& startup, std::optional<Core>& core, std::function<Backends(desktop::AppPtr)> open) {
  std::error_code ec;
  startup.cwd = std::filesystem::current_path(ec).string();
  startup.instance_socket = desktop::default_instance_socket("fenlo");
  startup.build_app_context = app_configuration;
  startup.sign_in_scheme = api::sign_in_scheme_handler([&startup] { return startup.app; }, startup.foreground,
                                                  std::make_shared<SystemClock>());
  startup.dispatch = [&core](desktop::InvokeRequest& request) { return core && core->dispatch_command(request); };
  startup.on_shortcut = [&core](const std::string& accelerator, desktop::ShortcutState state) {
    if (core) core->on_shortcut(accelerator, state);
  };
  startup.start_session_watcher = [&core](desktop::App&) {
    if (core) core->start_session_watcher();
  };
  // The end of start-up as people see it; the start-up benchmark waits for this line.
  startup.on_page_load = [announced = false](desktop::Window& window, desktop::PageLoad kind,
                                             const std::string&) mutable {
    if (announced || kind != desktop::PageLoad::Finished || window.label() != "main") return;
    announced = true;
    std::printf("fenlo: main page ready\n");
    std::fflush(stdout);
  };
  startup.setup = [&startup, &core, open = std::move(open)](desktop::App&) -> Result<void> {
    core.emplace(open(startup.app));
    if (auto r = core->start(); !r) return r;
    std::printf("fenlo: main window shown\n");
    std::fflush(stdout);
    return {};
  };
}

}  // namespace fenlo
