// The program: opens the real backends of this system (GTK and WebKitGTK, X11, PulseAudio),
// builds `Core` from them once the application exists, and runs.
#include "api/connection.hpp"
#include "app/log_plugin.hpp"
#include "app/restart.hpp"
#include "base/log.hpp"
#include "base/state_files.hpp"
#include "config/app_config.hpp"
#include "core.hpp"
#include "desktop/gtk/gtk_app.hpp"
#include "desktop/gtk/url_scheme_handler.hpp"
#include "detection/boot_clock.hpp"
#include "platform/linux/atspi_focused_text.hpp"
#include "platform/linux/linux_platform.hpp"
#include "platform/linux/logind_session_end.hpp"
#include "platform/linux/logind.hpp"
#include "platform/linux/pulse_audio_host.hpp"
#include "platform/linux/pulse_microphone_users.hpp"
#include "platform/linux/x11_icon_source.hpp"
#include "platform/linux/x11_key_source.hpp"
#include "platform/linux/x11_window_list.hpp"
#include "platform/installer.hpp"
#include "updates/feed.hpp"

int main(int argc, char** argv) {
  using namespace fenlo;
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool automation = std::erase(args, std::string(desktop::gtk::kAutomationSwitch)) > 0;
  if (!automation) unsetenv(desktop::gtk::kInspectorServerVariable);
  auto clock = std::make_shared<SystemClock>();
  // Read before an update can replace the file: the restart starts what is installed there.
  const auto installed = app::installed_executable_path();
  const auto data = persist::default_data_folder().value_or(".fenlo");
  // Recordings, transcripts and the webview's storage (the session token) are the user's alone.
  if (auto ec = persist::make_data_folder_private(data)) {
    logger("fenlo_lib")->warn("[startup] could not make {} private: {}", data.string(), persist::os_error_text(ec));
  }
  DiagnosticLog diagnostic(persist::default_data_folder(), *clock);  // nothing without HOME
  // Panics of every kind go to crash.log: exceptions at thread roots, std::terminate, fatal signals.
  install_terminate_handler(&diagnostic);
  FatalSignalReporter fatal_signals(diagnostic);
  ThreadSignalStack main_signal_stack;  // the GTK main thread: our callbacks and GLib's run here

  // The operating-system layer on the X display; none without one (the window cannot open then).
  auto opened = platform::linux::LinuxPlatform::open();
  if (!opened) logger("fenlo_lib")->warn("[startup] platform layer unavailable: {}", opened.error());
  auto platform = opened ? std::move(*opened) : nullptr;
  app::NoForeground no_foreground;
  std::optional<app::PlatformForeground> platform_foreground;
  if (platform) platform_foreground.emplace(*platform, [p = platform.get()](auto w) { return p->activate_window(w); });
  app::ForegroundControl& foreground = platform_foreground ? static_cast<app::ForegroundControl&>(*platform_foreground) : no_foreground;

  // Meeting detection's own connection to the display, and the sound server's recording clients
  // as the microphone's users.
  auto window_list = platform ? platform::linux::X11WindowList::open() : fail("no display");
  if (!window_list) logger("fenlo_lib")->warn("[startup] window list unavailable: {}", window_list.error());
  platform::linux::PulseMicrophoneUsers microphone_users;
  platform::linux::LogindSleepNotifications sleep_notifications;
  auto icon_source = platform::linux::X11IconSource::open();
  // The icon cache lives in the cache home, outside the `.fenlo` data folder.
  const char* home = std::getenv("HOME");
  const char* cache_home = std::getenv("XDG_CACHE_HOME");
  std::optional<std::filesystem::path> profile = home && *home ? std::optional<std::filesystem::path>(home) : std::nullopt;
  std::optional<std::filesystem::path> local_app_data =
      cache_home && std::filesystem::path(cache_home).is_absolute() ? std::optional<std::filesystem::path>(cache_home)
                                : profile ? std::optional<std::filesystem::path>(*profile / ".cache") : std::nullopt;

  platform::linux::AtspiFocusedText focused_text;
  std::optional<platform::ExecutableReplacer> installer;
  if (installed) installer.emplace(*installed);
  const auto test_update_origin = updates::test_update_origin_from_environment();
  app::WindowState windows;
  app::Startup startup{.state = windows, .foreground = foreground};
  startup.args = args;
  startup.diagnostic_log = [&diagnostic](std::string_view line) { diagnostic.append_diagnostic_log(line); };
  startup.report_panic = [&diagnostic](const PanicInfo& info) { diagnostic.report_panic(info); };
  startup.backend = [&data, automation](desktop::AppSpec app, desktop::AppConfig config) {
    return desktop::gtk::build(std::move(app), std::move(config), {.data_dir = data, .developer_tools = false, .automation = automation});
  };
  platform::linux::LogindSessionEnd session_end;
  std::optional<Core> core;
  serve_core(startup, core, [&](desktop::AppPtr app) {
    return Backends{
        .app = std::move(app), .window_state = windows, .foreground = foreground, .platform = platform.get(), .focused_text = &focused_text,
        // The sound server is reached on first use, so a machine without one still starts.
        .audio_host = std::make_shared<platform::linux::PulseAudioHost>(),
        .key_source = platform ? platform::linux::x11_key_sources(*platform) : platform::KeySourceFactory{},
        .clock = clock,
        .window_list = window_list ? window_list->get() : nullptr, .consent_store = &microphone_users,
        .icon_source = icon_source.get(), .session_end = &session_end, .sleep_notifications = &sleep_notifications,
        .local_app_data = local_app_data, .profile_folder = profile,
        .detection_clock = std::make_shared<detection::BootTimeClock>(),
        .installer = installer ? &*installer : nullptr, .data_folder = data, .diagnostic_log = &diagnostic,
        .endpoints = {.scribe = stt::ScribeEndpoint::from_environment(),
                      .test_service_origin = api::test_service_origin_from_environment(),
                      .updates = {.pubkey = std::string(config::update_pubkey()), .test_origin = test_update_origin}},
        .version = std::string(config::kVersionText),
        .register_log_plugin = [&data](const auto& settings) { return app::register_log_plugin(data, settings); },
        .register_deep_link_schemes = [&data] { return desktop::gtk::register_deep_link_schemes(data, {std::string(app::kSignInScheme)}); },
    };
  });

  int code = run(startup);
  core.reset();
  startup.instance.reset();
  install_terminate_handler(nullptr);
  if (startup.restart_requested) app::restart_program(installed, argv);
  return code;
}
