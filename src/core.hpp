// The composition root. `Core` is built from the backends of one run (the desktop application,
// the operating-system layer, the sound server, the key source, the clock, the data folder and
// the service endpoints) and constructs every feature in dependency order; the one link made
// after construction is the tray's to the dictation, which each needs of the other. The program, the tests and the benchmarks build the same `Core`; only
// the backends they hand it differ.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/foreground.hpp"
#include "app/setup.hpp"
#include "app/startup.hpp"
#include "base/clock.hpp"
#include "base/crash_log.hpp"
#include "base/runtime.hpp"
#include "bridge/dispatcher.hpp"
#include "bridge/module.hpp"
#include "desktop/desktop.hpp"
#include "dictation/overlay.hpp"
#include "hotkey/chord_hook.hpp"
#include "platform/audio_host.hpp"
#include "platform/consent_store.hpp"
#include "platform/sleep_notifications.hpp"
#include "platform/focused_text.hpp"
#include "platform/icon_source.hpp"
#include "platform/installer.hpp"
#include "platform/platform.hpp"
#include "platform/session_end.hpp"
#include "platform/window_list.hpp"
#include "stt/codec.hpp"
#include "updates/feed.hpp"

namespace fenlo::text {
class Snippets;
}

namespace fenlo::api {
class ApiConnection;
}

namespace fenlo {

namespace settings {
class SettingsStore;
}
namespace history {
class HistoryStore;
}
namespace dictation {
class Dictation;
class Module;
}
namespace meeting {
class Module;
namespace recording {
class Module;
}
}
namespace detection {
class Module;
}
namespace app {
class QuitModule;
}
namespace updates {
class Module;
}
namespace audio {
class AudioRecorder;
}
namespace text {
class Snippets;
}

// Where the services of the outside world are reached.
struct Endpoints {
  // The speech-to-text service of dictation.
  stt::ScribeEndpoint scribe;
  // Test runs only: the loopback stand-in of the service, trusted beside the service's own hosts.
  std::optional<std::string> test_service_origin;
  // The update channels and the key their packages are verified with (none in this build
  // unless it was configured with one: then every update download is refused).
  updates::FeedSettings updates;
};

// What one run of the program is made of. References and pointers must outlive the `Core`.
struct Backends {
  // The running application (GTK for users, headless in tests); its windows of the built-in
  // configuration exist.
  desktop::AppPtr app;
  // Shared with start-up, which reads and writes it before the core exists.
  app::WindowState& window_state;
  app::ForegroundControl& foreground;
  // The operating-system layer; none when it could not be opened (no dictation then).
  platform::Platform* platform = nullptr;
  // The accessibility reading of the focused text; none: the dictation never has it.
  platform::FocusedTextAutomation* focused_text = nullptr;
  std::shared_ptr<platform::Host> audio_host;
  // The key watch of the Ctrl+Win hook; empty for a build without one.
  platform::KeySourceFactory key_source;
  std::shared_ptr<Clock> clock;
  // Meeting detection's view of the desktop and of the microphone's users; none leaves the
  // detection loops looking at an empty desktop and an unreadable store.
  platform::WindowList* window_list = nullptr;
  platform::ConsentStore* consent_store = nullptr;
  // Application icons as the system draws them; none: no icon is made (cached ones are served).
  platform::IconSource* icon_source = nullptr;
  // The system's announcement that the user's session ends; none: it is not watched.
  platform::SessionEndSource* session_end = nullptr;
  // The system's notices of sleep and wake-up; none: a suspend does not stop a recording first.
  platform::SleepNotifications* sleep_notifications = nullptr;
  // The local application-data folder (the icon cache is inside it) and the user's profile folder
  // (where application bundles may live); none when the system does not tell.
  std::optional<std::filesystem::path> local_app_data;
  std::optional<std::filesystem::path> profile_folder;
  // Meeting detection's clock when it differs from `clock`: the program's counts suspended time.
  std::shared_ptr<Clock> detection_clock;
  // The recorder's clock when it differs from `clock` (a benchmark counts its waits).
  std::shared_ptr<Clock> audio_clock;
  // Puts a verified update in place; none: every install fails.
  platform::Installer* installer = nullptr;
  // `.fenlo`: settings, history, logs.
  std::filesystem::path data_folder;
  DiagnosticLog* diagnostic_log = nullptr;
  Endpoints endpoints;
  std::string version;
  // The log plugin of the desktop backend; none keeps the logging as it is.
  std::function<Result<void>(const app::LogPluginSettings&)> register_log_plugin;
  // Registers the configured deep-link schemes with the system; none skips the step.
  std::function<Result<void>()> register_deep_link_schemes;
};

class Core {
 public:
  explicit Core(Backends backends);
  // Stops the features in the reverse of their start-up order, then the runtime.
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // The setup sequence: every module's start in the start-up order. Only a failure to register
  // the log plugin is returned.
  Result<void> start();
  // Ends what start() began; no key or command starts a task afterwards. Idempotent.
  void stop();

  // The invoke handler: the framework's own commands, then the command table.
  bool dispatch_command(desktop::InvokeRequest& request);
  // The global-shortcut service's one handler.
  void on_shortcut(const std::string& accelerator, desktop::ShortcutState state);
  // The run-event handler's step once the application is ready.
  void start_session_watcher();

  // The modules in start-up order.
  const std::vector<bridge::Module*>& modules() const { return modules_; }

  // Parts that tests and benchmarks drive directly.
  bridge::Dispatcher& dispatcher();
  Runtime& runtime();
  settings::SettingsStore& settings();
  history::HistoryStore& history();
  text::Snippets& snippets();
  api::ApiConnection& api();
  audio::AudioRecorder& recorder();
  // None without the operating-system layer.
  dictation::Dictation* dictation();
  // None without the operating-system layer or a key source.
  hotkey::CtrlWinHook* ctrl_win_hook();
  dictation::Module& dictation_module();
  meeting::Module& meeting();
  meeting::recording::Module& recording();
  detection::Module& detection();
  app::QuitModule& quit();
  updates::Module& updates();

 private:
  struct Parts;
  // A data folder that cannot be written, settings that were moved aside: told in message boxes.
  void tell_start_problems();
  Backends backends_;
  std::unique_ptr<Parts> parts_;
  std::vector<bridge::Module*> modules_;
  bool stopped_ = false;
};

// Start-up serving a `Core` that does not exist yet: the setup hook builds it from `open` (the
// application handle exists from then on) and starts it; commands and shortcuts reach it from
// then on. `startup` and `core` must outlive run().
void serve_core(app::Startup& startup, std::optional<Core>& core, std::function<Backends(desktop::AppPtr)> open);

// The built-in configuration (`build_app_context`), with `main` hidden until the ready event.
desktop::AppConfig app_configuration();

}  // namespace fenlo
