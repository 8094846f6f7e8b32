// The desktop layer: windows with labels, webviews showing the app's own pages, the command and
// event bridge, custom URI schemes, tray, dialogs, global shortcuts, deep links and the opener.
// The core sees only these interfaces; src/desktop/gtk/ is what users run and
// src/desktop/headless/ records calls for unit tests. No backend header may leak in here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "base/main_thread.hpp"
#include "desktop/window.hpp"

namespace fenlo::desktop {

// Ordered: records go out with their keys in declaration order.
using json = nlohmann::ordered_json;

// Pages of the app are served from this origin; only they get the bridge.
inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppOrigin = "app://localhost";

// True when `url` belongs to the app's own origin (scheme and host exactly, any path).
bool is_app_origin(std::string_view url);

struct WindowConfig {
  std::string label;
  std::string url;  // app-relative ("/#/") or absolute
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> x;
  std::optional<double> y;
  bool visible = true;
  bool focus = true;
  // False: the window never takes keyboard focus (an overlay over the app the user types in).
  bool focusable = true;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool center = false;
  // The colour behind the page until it paints ("#RRGGBB" or another CSS colour).
  std::optional<std::string> background_color;
  // Asks the webview to go on running the page at full pace while the window is hidden or
  // minimized. WebKitGTK 2.50 has no such switch: the GTK backend cannot ask, and its hidden
  // pages run as WebKit decides.
  bool background_throttling_disabled = false;
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused };

// Sent by every backend to a window's own page when the window gains or loses the input focus,
// with no payload: pages refresh what may have changed behind their back when they regain it.
inline constexpr std::string_view kWindowFocusEvent = "window://focus";
inline constexpr std::string_view kWindowBlurEvent = "window://blur";
inline constexpr std::string_view kWindowEvents[] = {kWindowFocusEvent, kWindowBlurEvent};

struct WindowEvent {
  WindowEventKind kind;
  bool focused = false;  // for Focused: gained (true) or lost (false)
  // A close request is carried out unless a handler prevents it.
  void prevent_close() const { close_prevented = true; }
  mutable bool close_prevented = false;
};

enum class PageLoad { Started, Finished };

enum class RunEventKind { Ready, ExitRequested };

struct RunEvent {
  RunEventKind kind;
  // Present for exits the program asked for (exit, restart); absent when the loop would end on
  // its own (for example after the last window went away).
  std::optional<int> exit_code;
  void prevent_exit() const { exit_prevented = true; }
  mutable bool exit_prevented = false;
};

// The one-shot answer to a command. Copies share one slot: only the first answer is sent, later
// ones return false. A request whose every copy is dropped unanswered is answered with an error,
// so a page's promise never hangs.
class Reply {
 public:
  using Sender = std::function<void(Result<json>)>;
  Reply() = default;
  Reply(std::string command, Sender sender);
  bool send(Result<json> outcome) const;
  bool ok(json value) const { return send(std::move(value)); }
  bool error(std::string message) const { return send(fail(std::move(message))); }
  bool answered() const;

 private:
  struct Slot;
  std::shared_ptr<Slot> slot_;
};

struct RawBytes {
  std::vector<std::uint8_t> bytes;
};

struct InvokeRequest {
  std::string command;
  std::variant<json, RawBytes> payload;
  std::string window_label;
  // False when the calling webview is not the single webview of its window.
  bool single_webview = true;
  Reply reply;
};
// Returns false when it does not know the command; the layer then answers "Command {} not found".
using InvokeHandler = std::function<bool(InvokeRequest&)>;

// Decides which commands a page may call, before any handler sees the call. `local` is true for
// pages of the app's own origin. A refusal is answered to the page with the returned text.
class CommandAccess {
 public:
  virtual ~CommandAccess() = default;
  virtual Result<void> admit(const InvokeRequest& request, bool local) const = 0;
};

struct SchemeRequest {
  std::string uri;
  std::string method;
  std::string path;  // path of the URI, percent-decoding left to the handler
  std::string window_label;
};

struct SchemeResponse {
  int status = 200;
  std::string mime_type = "text/plain";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Answers one scheme request, now or later, from any thread. Only the first answer counts; a
// responder dropped unanswered answers 500 so the page does not wait forever.
class SchemeResponder {
 public:
  using Sender = std::function<void(SchemeResponse)>;
  explicit SchemeResponder(Sender sender);
  bool respond(SchemeResponse response) const;

 private:
  struct Slot;
  std::shared_ptr<Slot> slot_;
};
using SchemeHandler = std::function<void(const SchemeRequest&, SchemeResponder)>;

struct MenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
  bool separator = false;
  // A check item shows `checked`; choosing it reports the id like any item.
  bool checkable = false;
  bool checked = false;
  // A PNG file shown beside the label; empty for none.
  std::string icon_path;
  std::vector<MenuItem> submenu;
  bool operator==(const MenuItem&) const = default;
};

struct TrayConfig {
  std::string id;
  std::string icon_path;
  std::string tooltip;
  std::vector<MenuItem> menu;
  std::function<void(const std::string& item_id)> on_menu;
  // The icon itself was activated (a left click where the system reports one); on the main thread.
  std::function<void()> on_activate;
  // Where the system reports no click on the icon but offers a secondary activation (a middle
  // click on an indicator) that chooses a menu item: the id of the item it chooses.
  std::string secondary_activate_item;
};

// On the main thread each call answers its outcome; from another thread it is queued in call
// order and answers at once (a failure is logged), like a window's operations.
class Tray {
 public:
  virtual ~Tray() = default;
  virtual Result<void> create(TrayConfig config) = 0;
  virtual Result<void> set_menu(std::vector<MenuItem> menu) = 0;
  virtual Result<void> set_tooltip(std::string tooltip) = 0;
  virtual Result<void> set_icon(std::string icon_path) = 0;
  // Rewrites the label of the installed menu's item `id` in place, without rebuilding the menu.
  virtual Result<void> set_item_text(std::string_view id, std::string text) = 0;
  // True once the tray was created (a creation queued from another thread once it ran).
  virtual bool exists() = 0;
};

enum class MessageKind { Info, Warning, Error };

// A named set of file extensions a file dialog offers ("Apps": exe); "*" offers every file.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
  bool operator==(const FileFilter&) const = default;
};

struct OpenFileRequest {
  std::string title;
  std::vector<FileFilter> filters;
  std::optional<std::string> folder;  // where the dialog starts; the system's choice when none
  bool multiple = false;
  bool operator==(const OpenFileRequest&) const = default;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Each answers through its callback on the main thread once the user closed the dialog.
  virtual void message(std::string title, std::string text, MessageKind kind,
                       std::function<void()> done) = 0;
  // True only for the confirming button; the close box or Escape answer false.
  virtual void confirm(std::string title, std::string text, std::string ok_label, std::string cancel_label,
                       MessageKind kind, std::function<void(bool)> done) = 0;
  virtual void pick_folder(std::string title, std::function<void(std::optional<std::string>)> done) = 0;
  // The existing files the user chose (at most one unless `multiple`), none when they cancelled.
  // A backend without a file dialog answers that it has none.
  virtual void open_files(OpenFileRequest request, std::function<void(Result<std::vector<std::string>>)> done);
};

enum class ShortcutState { Pressed, Released };

// On the main thread each call answers its outcome; from another thread it is queued in call
// order and answers at once (a failure is logged).
class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // `accelerator` as users write it ("CommandOrControl+Shift+Space"); parse errors are answered.
  virtual Result<void> register_shortcut(std::string_view accelerator) = 0;
  virtual Result<void> unregister_shortcut(std::string_view accelerator) = 0;
  virtual void unregister_all() = 0;
};
using ShortcutHandler = std::function<void(const std::string& accelerator, ShortcutState)>;

class Opener {
 public:
  virtual ~Opener() = default;
  // The core's own opens (settings pages, folders, the login page): any URL or path.
  virtual Result<void> open(std::string_view url_or_path) = 0;
};

// The application handle: shared by the core and every thread; outlives the event loop. As the
// runtime's MainThreadPoster it refuses tasks once the event loop has ended.
class App : public MainThreadPoster, public MainLoop {
 public:
  virtual ~App() = default;
  virtual WindowPtr get_window(std::string_view label) = 0;
  virtual std::vector<WindowPtr> windows() = 0;
  // The label is taken at once, from any thread (a label in use is refused); off the main thread
  // the window system's part is queued ahead of every operation on the new window.
  virtual Result<WindowPtr> create_window(const WindowConfig& config) = 0;
  // Events reach only pages of the app's own origin.
  virtual Result<void> emit(std::string_view event, const json& payload) = 0;
  virtual Result<void> emit_to(std::string_view label, std::string_view event, const json& payload) = 0;
  // Runs `task` on the main thread once `delay` has passed (the backend's timers, no thread).
  virtual void run_on_main_after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
  // The monitor queries read the window system on the main thread; elsewhere they answer what the
  // main thread last read (it reads again whenever the monitors change).
  // The primary monitor (or the first one); none when the window system does not tell.
  virtual std::optional<Monitor> primary_monitor() = 0;
  // Every monitor, in the window system's order; a backend that knows only the primary one lists
  // that (its work area standing for the whole rectangle).
  virtual std::vector<MonitorInfo> available_monitors() {
    auto primary = primary_monitor();
    if (!primary) return {};
    return {MonitorInfo{"", *primary, *primary}};
  }
  // Ends the event loop with `code` (a programmatic exit: the exit request carries the code).
  virtual void exit(int code) = 0;
  // Ends the event loop and starts the program again with the same arguments.
  virtual void restart() = 0;
  // Hands URLs to the deep-link subscribers (a start argument or a second launch).
  virtual void deliver_deep_links(std::vector<std::string> urls) = 0;
  virtual void on_deep_links(std::function<void(const std::vector<std::string>&)> handler) = 0;
  virtual Tray& tray() = 0;
  virtual Dialogs& dialogs() = 0;
  virtual GlobalShortcuts& shortcuts() = 0;
  virtual Opener& opener() = 0;
};
using AppPtr = std::shared_ptr<App>;

// A sender of events to every window of `app` that drops a failed send, as the features that
// only announce something want it; with no application it sends nothing. `Payload` is the JSON
// flavour the feature builds its payloads in.
template <class Payload = json>
std::function<void(std::string_view, const Payload&)> emitter_to_all(AppPtr app) {
  return [app = std::move(app)](std::string_view event, const Payload& payload) {
    if (app) (void)app->emit(event, payload);
  };
}

// Deep links that arrive before anyone listens (a start argument read before the interface
// subscribes) are kept and handed to the first subscriber, so none is lost.
class DeepLinkInbox {
 public:
  using Handler = std::function<void(const std::vector<std::string>&)>;
  void deliver(std::vector<std::string> urls);
  void subscribe(Handler handler);

 private:
  std::mutex mutex_;
  std::vector<Handler> handlers_;
  std::vector<std::string> pending_;
};

// Opens from pages: web and mail links and the chat links answers may hold; nothing that could
// start a program or read a file.
Result<void> check_page_open_url(std::string_view url);

}  // namespace fenlo::desktop
