/*
 * Connects the app's window, permission, logging and crash-report commands to the dispatcher and
 * holds the services behind the framework commands. The constructor builds those services from the
 * parts it is given, register_commands binds handlers that capture pointers or references to the
 * same parts, and start does the work that needs an existing main window. Commands that depend on
 * an optional part are bound only when that part is present.
 */
#include "app/module.hpp"

#include <fmt/format.h>

#include "app/restart_command.hpp"
#include "app/setup.hpp"
#include "base/log.hpp"
#include "platform/shell.hpp"
#include "bridge/replies.hpp"

namespace fenlo::app {
namespace {

using bridge::Body;
using bridge::Call;
using bridge::reply_of;
using bridge::json;

constexpr std::string_view kMicrophoneSettingsPage = "ms-settings:privacy-microphone";

Body constant(json value) {
  return [value](const Call&) -> Result<json> { return value; };
}

}  // namespace

// The member order matters: windows_ is built from p_, so p_ must be declared first, and app must
// not be null because it is dereferenced here.
Module::Module(ModuleParts parts) : p_(std::move(parts)), windows_{*p_.app, p_.window_state, p_.foreground} {
  if (p_.platform) page_clipboard_.emplace(*p_.platform, p_.clock);
  page_fetches_ = std::make_unique<desktop::PageFetches>(
      [runtime = &p_.runtime](std::function<void()> task) { runtime->spawn_blocking(std::move(task)); });
  // Filled last because it takes the addresses of page_clipboard_ and page_fetches_. Those
  // pointers lead into this module's own members, so the clipboard and fetches must stay in place
  // while framework_ is in use.
  framework_ = {
      .app = [app = p_.app] { return app; },
      .clipboard = page_clipboard_ ? &*page_clipboard_ : nullptr,
      .version = p_.framework_version,
      .run_blocking = [runtime = &p_.runtime](std::function<void()> task) { runtime->spawn_blocking(std::move(task)); },
      .fetches = page_fetches_.get(),
  };
}

bool Module::dispatch_framework_command(desktop::InvokeRequest& request) {
  return app::dispatch_framework_command(framework_, request);
}

void Module::start() {
  app::register_deep_link_schemes(p_.register_deep_link_schemes);
  auto main = p_.app->get_window("main");
  // The scheme step has already run by now, so a missing main window skips only the microphone and
  // screen preparation.
  if (!main) return;
  app::prepare_main_window(desktop::webview_microphone(p_.app, main), desktop::screen_window(main));
}

void bind_window_commands(bridge::Dispatcher& d, WindowContext& windows) {
  // The steps run on the main thread, so the page keeps their outcome as its answer while no
  // runtime thread waits for the main loop.
  d.bind_deferred("show_main_window", [&windows](const Call& call, bridge::Reply reply) {
    // The work may run after this handler has returned, so it owns copies of the route and the
    // reply. The window context is held by reference and must outlive any posted work.
    auto work = [&windows, route = call.string("route"), reply] {
      reply(reply_of(ensure_main_window_at_route(windows, route)));
    };
    if (call.app().on_main_thread()) return work();
    // When posting fails the work never runs, so the reply has to be sent here or the page would
    // get no answer.
    if (!call.app().post_to_main(work)) reply(fail("the application is not running"));
  });
  d.bind("focus_main_window", [&windows](const Call&) -> Result<json> {
    return reply_of(focus_main_window_body(windows));
  });
  d.bind("hide_tray_popup", [&windows](const Call& call) -> Result<json> {
    return reply_of(hide_tray_popup_body(windows, call.window()));
  });
  d.bind("end_meeting_account_change", [&windows](const Call& call) -> Result<json> {
    windows.state.account_change_owner.clear_if(call.window());
    return nullptr;
  });
}

void bind_record_readers(bridge::Dispatcher& d) {
  d.bind_record_reader("RestartReason", check_restart_reason);
}

void Module::register_commands(bridge::Dispatcher& d) {
  d.bind("log_frontend", [](const Call& call) -> Result<json> {
    auto log = logger("frontend");
    std::string level = call.string("level");
    // A call without a source is logged with empty brackets, as in "[] text".
    std::string text = fmt::format("[{}] {}", call.optional_string("source").value_or(""), call.string("message"));
    if (level == "error") {
      log->error("{}", text);
    } else if (level == "warn") {
      log->warn("{}", text);
    } else {
      // Any level other than "error" or "warn" lands here, so "debug" is logged as info.
      log->info("{}", text);
    }
    return nullptr;
  });
  // These five answers are fixed and need no platform, so they are bound even when the platform
  // part is null.
  d.bind("check_accessibility_permission", constant(true));
  d.bind("check_screen_capture_permission", constant(true));
  d.bind("request_screen_capture_access", constant(true));
  d.bind("open_accessibility_settings", constant(nullptr));
  d.bind("open_screen_capture_settings", constant(nullptr));

  bind_window_commands(d, windows_);

  if (auto* log = p_.diagnostic_log) {
    d.bind("take_crash_reports", [log](const Call&) -> Result<json> { return json(log->take_crash_reports()); });
  }

  if (auto* platform = p_.platform) {
    d.bind("check_microphone_permission", [platform](const Call&) -> Result<json> {
      return platform::is_microphone_access_allowed(*platform) ? "authorized" : "denied";
    });
    // Nothing is asked of the system: the answer is the consent store's, at once.
    d.bind("request_microphone_access", [platform](const Call&) -> Result<json> {
      return platform::is_microphone_access_allowed(*platform);
    });
    d.bind("open_microphone_settings", [platform](const Call&) -> Result<json> {
      platform::open_with_shell(*platform, std::string(kMicrophoneSettingsPage));
      return nullptr;
    });
    d.bind("set_title_bar_colors", [platform](const Call& call) -> Result<json> {
      // Stays empty when the calling window is gone or gives no native handle; the colour call is
      // still made with that empty value.
      std::optional<platform::NativeWindow> native;
      if (auto window = call.app().get_window(call.window())) {
        if (auto handle = window->native_handle()) native = *handle;
      }
      platform::set_title_bar_colors(*platform, native, call.string("background"), call.get("dark")->get<bool>());
      return nullptr;
    });
  }

  bind_record_readers(d);
}

}  // namespace fenlo::app
