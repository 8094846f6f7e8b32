/*
 * Simulates a desktop app in memory: windows, tray, dialogs, shortcuts and URL opening change
 * plain fields and append to a call log instead of touching a real desktop. A window operation
 * first consults the scripted failures and then updates the window under its own mutex, while the
 * service objects keep their state under the app's mutex. Work for the main thread goes into a
 * task queue or a timer map, and nothing there runs until run_pending drains it. Neither mutex is
 * recursive, so the code here releases its lock before it calls user handlers, queued tasks or
 * helpers that lock again.
 */
#include "desktop/headless/headless.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "desktop/accelerator.hpp"
#include "desktop/bridge.hpp"

namespace fenlo::desktop::headless {

// ---- window ----

HeadlessWindow::HeadlessWindow(HeadlessApp& app, WindowConfig config)
    : Window(app, config.label), app_(app), config_(std::move(config)), id_(0), visible_(config_.visible) {
  // The parameter has been moved from by now, so the body reads config_. config_.url keeps the
  // configured value, while url_ holds the resolved one that url_impl reports until the first
  // navigation.
  url_ = resolve_page_url(config_.url);
  // A coordinate missing from the config counts as 0, so a window configured with just x = 40
  // starts at (40, 0).
  position_ = {config_.x.value_or(0), config_.y.value_or(0)};
  size_ = {config_.width, config_.height};
  background_color_ = config_.background_color;
}

// create_window calls this before the window enters the app's map, so lookups cannot find a window
// whose id and mirror are still unset. The fields are read without mutex_ for the same reason.
void HeadlessWindow::seed(std::uint64_t id, std::optional<MonitorInfo> monitor) {
  id_ = id;
  // The outer size equals the inner one because a simulated window has no frame. The scale comes
  // from the monitor if it is positive: 1.5 stays 1.5, while 0 or no monitor at all gives 1.
  seed_mirror({.visible = visible_,
               .minimized = false,
               .position = position_,
               .size = size_,
               .url = url_,
               .native_handle = id,
               .outer_size = size_,
               .monitor = monitor,
               .scale_factor = monitor && monitor->area.scale_factor > 0 ? monitor->area.scale_factor : 1});
}

// Called for windows taken from a snapshot of the app's map, with the app's mutex released, since
// refreshing the mirror reads the monitor back through window_monitor(), which locks it.
void HeadlessWindow::window_system_changed() {
  on_main([this](Window&) {
    // The task may wait in the queue while the window is destroyed, so liveness is tested when it
    // runs and not when it is posted.
    if (alive()) refresh_mirror();
  });
}

// Logs a changing operation as label and name, such as "main.show". The names in kQueries must
// match those passed in exactly, or a query would start to appear in calls().
void HeadlessWindow::will_run(std::string_view operation) {
  // Queries leave no trace: tests read the calls that change something.
  static constexpr std::string_view kQueries[] = {"position", "size", "is_visible", "is_minimized",
                                                  "url", "native_handle", "current_monitor",
                                                  "scale_factor"};
  if (std::ranges::find(kQueries, operation) != std::end(kQueries)) return;
  app_.record(fmt::format("{}.{}", config_.label, operation));
}

// Looks up a failure set through fail_op for this window's label. It locks the app's mutex, so the
// operations below call it before taking the window's mutex and never hold both for the lookup.
Result<void> HeadlessWindow::scripted(std::string_view operation) {
  if (auto message = app_.failure(config_.label, operation)) return fail(*message);
  return {};
}

// Returns from the enclosing method, which is why it is a macro. Placed first in an operation, it
// makes a scripted failure leave the window's state untouched.
#define FENLO_HEADLESS_SCRIPTED(name) \
  if (auto r = scripted(name); !r) return std::unexpected(r.error())

Result<void> HeadlessWindow::show_impl() {
  FENLO_HEADLESS_SCRIPTED("show");
  std::lock_guard lock(mutex_);
  visible_ = true;
  return {};
}
Result<void> HeadlessWindow::hide_impl() {
  FENLO_HEADLESS_SCRIPTED("hide");
  std::lock_guard lock(mutex_);
  visible_ = false;
  return {};
}
Result<void> HeadlessWindow::minimize_impl() {
  FENLO_HEADLESS_SCRIPTED("minimize");
  std::lock_guard lock(mutex_);
  minimized_ = true;
  return {};
}
Result<void> HeadlessWindow::unminimize_impl() {
  FENLO_HEADLESS_SCRIPTED("unminimize");
  std::lock_guard lock(mutex_);
  minimized_ = false;
  return {};
}
// Focus is not kept as state: the operation either succeeds or gives the scripted failure. Focus
// events come from focus_changed instead.
Result<void> HeadlessWindow::set_focus_impl() {
  FENLO_HEADLESS_SCRIPTED("set_focus");
  return {};
}
// The script is stored and not run, so scripts() returns the texts in the order they were
// evaluated.
Result<void> HeadlessWindow::eval_impl(const std::string& script) {
  FENLO_HEADLESS_SCRIPTED("eval");
  std::lock_guard lock(mutex_);
  scripts_.push_back(script);
  return {};
}
// Stores the URL as given, without the resolve_page_url step the constructor applies.
Result<void> HeadlessWindow::navigate_impl(const std::string& url) {
  FENLO_HEADLESS_SCRIPTED("navigate");
  std::lock_guard lock(mutex_);
  url_ = url;
  return {};
}
Result<void> HeadlessWindow::set_position_impl(Position p) {
  FENLO_HEADLESS_SCRIPTED("set_position");
  std::lock_guard lock(mutex_);
  position_ = p;
  return {};
}
Result<void> HeadlessWindow::set_size_impl(Size s) {
  FENLO_HEADLESS_SCRIPTED("set_size");
  std::lock_guard lock(mutex_);
  size_ = s;
  return {};
}
Result<Position> HeadlessWindow::position_impl() {
  std::lock_guard lock(mutex_);
  return position_;
}
Result<Size> HeadlessWindow::size_impl() {
  std::lock_guard lock(mutex_);
  return size_;
}
// visible() and minimized() take the mutex themselves, so locking here as well would deadlock.
Result<bool> HeadlessWindow::is_visible_impl() { return visible(); }
Result<bool> HeadlessWindow::is_minimized_impl() { return minimized(); }
Result<std::string> HeadlessWindow::url_impl() {
  std::lock_guard lock(mutex_);
  return url_;
}
Result<void> HeadlessWindow::grant_microphone_impl(bool granted) {
  FENLO_HEADLESS_SCRIPTED("grant_microphone");
  std::lock_guard lock(mutex_);
  microphone_ = granted;
  return {};
}
// A scripted failure comes before the format check, and a rejected colour leaves the previous one
// in place. In the check, the size test must stay first: substr(1) throws on an empty string. The
// lambda takes unsigned char because isxdigit is undefined for negative values.
Result<void> HeadlessWindow::set_background_color_impl(const std::string& color) {
  FENLO_HEADLESS_SCRIPTED("set_background_color");
  // The colours pages send: "#rgb", "#rgba", "#rrggbb" or "#rrggbbaa".
  const bool hex = color.size() > 1 && color.front() == '#' &&
                   std::ranges::all_of(color.substr(1), [](unsigned char c) { return std::isxdigit(c); });
  // For an empty string this unsigned subtraction wraps round, which does no harm because hex is
  // already false then. "#12ab" has 4 digits and passes; "#12345" has 5 and is refused; "#" alone
  // fails the size test above.
  const std::size_t digits = color.size() - 1;
  if (!hex || (digits != 3 && digits != 4 && digits != 6 && digits != 8)) {
    return fail(fmt::format("invalid color: {}", color));
  }
  std::lock_guard lock(mutex_);
  background_color_ = color;
  return {};
}
Result<void> HeadlessWindow::set_theme_impl(const std::optional<std::string>& theme) {
  FENLO_HEADLESS_SCRIPTED("set_theme");
  std::lock_guard lock(mutex_);
  theme_ = theme;
  return {};
}
Result<void> HeadlessWindow::start_dragging_impl() {
  FENLO_HEADLESS_SCRIPTED("start_dragging");
  return {};
}
// A scripted failure leaves the window alive and registered. Otherwise the state changes first,
// then the window is marked destroyed, and last the app forgets it and reports the event, so the
// handler sees a window that is already gone.
Result<void> HeadlessWindow::destroy_impl() {
  FENLO_HEADLESS_SCRIPTED("destroy");
  {
    // This scope ends before window_destroyed, whose event handler may read the window through
    // visible() or destroyed() and would otherwise block on the same mutex.
    std::lock_guard lock(mutex_);
    destroyed_ = true;
    visible_ = false;
  }
  mark_destroyed();
  app_.window_destroyed(*this);
  return {};
}
// Read without the mutex because id_ is not written again after seed.
Result<std::uint64_t> HeadlessWindow::native_handle_impl() { return id_; }
Result<std::optional<MonitorInfo>> HeadlessWindow::current_monitor_impl() { return app_.window_monitor(); }

#undef FENLO_HEADLESS_SCRIPTED

// This and the readers below return the current fields directly, from any thread, without going
// through the main thread or the mirror.
bool HeadlessWindow::visible() const {
  std::lock_guard lock(mutex_);
  return visible_;
}
bool HeadlessWindow::minimized() const {
  std::lock_guard lock(mutex_);
  return minimized_;
}
bool HeadlessWindow::microphone_granted() const {
  std::lock_guard lock(mutex_);
  return microphone_;
}
std::optional<std::string> HeadlessWindow::background_color() const {
  std::lock_guard lock(mutex_);
  return background_color_;
}
std::optional<std::string> HeadlessWindow::theme() const {
  std::lock_guard lock(mutex_);
  return theme_;
}
bool HeadlessWindow::destroyed() const {
  std::lock_guard lock(mutex_);
  return destroyed_;
}
std::vector<std::string> HeadlessWindow::scripts() const {
  std::lock_guard lock(mutex_);
  return scripts_;
}

// ---- services ----

class HeadlessApp::HTray final : public Tray {
 public:
  // The tray's state is config_, guarded by the app's mutex so that tray_config() can read it too.
  // An empty config_ means no tray is installed, and nothing here empties it again once create has
  // filled it.
  explicit HTray(HeadlessApp& app) : app_(app) {}
  Result<void> create(TrayConfig config) override {
    // The call is logged on the calling thread at once, even if the change itself waits in the
    // queue. A log entry therefore shows a request and not its success.
    app_.record("tray.create");
    return app_.run_or_queue("[tray] create", [this, config = std::move(config)]() mutable -> Result<void> {
      // fail_op("tray", "create", ...) scripts this failure, sharing the label space with windows.
      // failure() locks the app's mutex, so the test must come before the lock below.
      if (auto f = app_.failure("tray", "create")) return fail(*f);
      std::lock_guard lock(app_.mutex_);
      if (config_) return fail("The tray already exists");
      config_ = std::move(config);
      return {};
    });
  }
  Result<void> set_menu(std::vector<MenuItem> menu) override {
    app_.record("tray.set_menu");
    return change("[tray] menu", [menu = std::move(menu)](TrayConfig& c) mutable -> Result<void> {
      c.menu = std::move(menu);
      return {};
    });
  }
  Result<void> set_tooltip(std::string tooltip) override {
    app_.record("tray.set_tooltip");
    return change("[tray] tooltip", [tooltip = std::move(tooltip)](TrayConfig& c) mutable -> Result<void> {
      c.tooltip = std::move(tooltip);
      return {};
    });
  }
  Result<void> set_icon(std::string icon_path) override {
    app_.record("tray.set_icon");
    return change("[tray] icon", [icon_path = std::move(icon_path)](TrayConfig& c) mutable -> Result<void> {
      c.icon_path = std::move(icon_path);
      return {};
    });
  }
  // Finds the item when the edit runs, so it sees menu changes queued earlier. The id is copied
  // because the caller's view may be gone by then.
  Result<void> set_item_text(std::string_view id, std::string text) override {
    app_.record("tray.set_item_text:" + std::string(id));
    return change("[tray] item text", [id = std::string(id), text = std::move(text)](TrayConfig& c) mutable -> Result<void> {
      // find is static, so this lambda can call it without capturing the tray. The pointer it
      // returns is into c.menu and stays valid because change holds the lock during the edit.
      if (auto* item = find(c.menu, id)) {
        item->label = std::move(text);
        return {};
      }
      return fail("The tray menu has no such item");
    });
  }
  // Answers at once on any thread, so after a create from another thread it stays false until the
  // queue is drained.
  bool exists() override {
    std::lock_guard lock(app_.mutex_);
    return config_.has_value();
  }
  std::optional<TrayConfig> config_;

 private:
  // Changes the installed tray on the main thread (queued from elsewhere, as with GTK).
  template <typename F>
  Result<void> change(std::string_view what, F&& edit) {
    // Whether a tray exists is tested when the edit runs, so a create queued before it is enough.
    // From another thread a missing tray is just logged, since the caller already has its success.
    return app_.run_or_queue(what, [this, edit = std::forward<F>(edit)]() mutable -> Result<void> {
      std::lock_guard lock(app_.mutex_);
      if (!config_) return fail("The tray does not exist");
      return edit(*config_);
    });
  }
  // Depth-first search that returns the first match. Separators and items that open a submenu
  // never match themselves, but the entries inside a submenu do; an unknown id gives nullptr.
  static MenuItem* find(std::vector<MenuItem>& items, std::string_view id) {
    for (auto& item : items) {
      if (!item.separator && item.submenu.empty() && item.id == id) return &item;
      if (auto* inner = find(item.submenu, id)) return inner;
    }
    return nullptr;
  }
  HeadlessApp& app_;
};

// Dialogs are answered from scripted values at the moment they are shown, but the callback always
// goes through the task queue. Even on the main thread, done has not yet run when the call
// returns.
class HeadlessApp::HDialogs final : public Dialogs {
 public:
  explicit HDialogs(HeadlessApp& app) : app_(app) {}
  static std::string kind_name(MessageKind kind) {
    return kind == MessageKind::Error ? "error" : kind == MessageKind::Warning ? "warning" : "info";
  }
  void message(std::string title, std::string text, MessageKind kind, std::function<void()> done) override {
    app_.record("dialog.message:" + title);
    {
      std::lock_guard lock(app_.mutex_);
      app_.dialogs_shown_.push_back({kind_name(kind), title, std::move(text), "", ""});
    }
    app_.run_on_main([done = std::move(done)] {
      if (done) done();
    });
  }
  void confirm(std::string title, std::string text, std::string ok_label, std::string cancel_label, MessageKind kind,
               std::function<void(bool)> done) override {
    app_.record("dialog.confirm:" + title);
    bool answer;
    {
      std::lock_guard lock(app_.mutex_);
      app_.dialogs_shown_.push_back({kind_name(kind), title, std::move(text), std::move(ok_label),
                                     std::move(cancel_label)});
      // The answer is settled here and not when the callback runs, so later scripting does not
      // change it. With {false} queued and a default of true, the first confirmation gets false
      // and the second true.
      answer = app_.confirm_answer_;
      if (!app_.queued_confirm_answers_.empty()) {
        answer = app_.queued_confirm_answers_.front();
        app_.queued_confirm_answers_.pop_front();
      }
    }
    app_.run_on_main([done = std::move(done), answer] {
      if (done) done(answer);
    });
  }
  // Always reports a cancelled choice; there is no scripted answer for folders.
  void pick_folder(std::string title, std::function<void(std::optional<std::string>)> done) override {
    app_.record("dialog.pick_folder:" + title);
    app_.run_on_main([done = std::move(done)] {
      if (done) done(std::nullopt);
    });
  }
  void open_files(OpenFileRequest request, std::function<void(Result<std::vector<std::string>>)> done) override {
    app_.record("dialog.open_files:" + request.title);
    std::vector<std::string> chosen;
    {
      std::lock_guard lock(app_.mutex_);
      // Copied rather than moved because request.multiple is still needed below.
      app_.file_dialogs_shown_.push_back(request);
      // The scripted paths are copied and stay in force for later dialogs. With three paths and
      // multiple false, the callback receives the first alone; with none, it receives a successful
      // but empty list.
      chosen = app_.file_dialog_answer_;
    }
    // As a real dialog: one file unless more were allowed.
    if (!request.multiple && chosen.size() > 1) chosen.resize(1);
    app_.run_on_main([done = std::move(done), chosen = std::move(chosen)]() mutable {
      if (done) done(std::move(chosen));
    });
  }

 private:
  HeadlessApp& app_;
};

// Shortcuts are kept under the text to_string gives for the parsed accelerator, so spellings that
// parse to the same keys count as one registration.
class HeadlessApp::HShortcuts final : public GlobalShortcuts {
 public:
  explicit HShortcuts(HeadlessApp& app) : app_(app) {}
  Result<void> register_shortcut(std::string_view accelerator) override {
    auto parsed = parse_accelerator(accelerator);
    // Parsing happens on the calling thread, so a malformed accelerator is returned as an error
    // from any thread and leaves no log entry. A duplicate, by contrast, is found in the task and
    // reaches just a main-thread caller.
    if (!parsed) return std::unexpected(parsed.error());
    app_.record("shortcut.register:" + to_string(*parsed));
    return app_.run_or_queue("[shortcuts] register", [this, key = to_string(*parsed),
                                                      accelerator = std::string(accelerator)]() -> Result<void> {
      std::lock_guard lock(app_.mutex_);
      // insert reports false for a key already in the set. The message shows the accelerator as
      // the caller wrote it, not the normalized key.
      if (!registered_.insert(key).second) return fail(fmt::format("The shortcut {} is already registered", accelerator));
      return {};
    });
  }
  Result<void> unregister_shortcut(std::string_view accelerator) override {
    auto parsed = parse_accelerator(accelerator);
    if (!parsed) return std::unexpected(parsed.error());
    app_.record("shortcut.unregister:" + to_string(*parsed));
    return app_.run_or_queue("[shortcuts] unregister", [this, key = to_string(*parsed)]() -> Result<void> {
      std::lock_guard lock(app_.mutex_);
      // Erasing a key that is not registered does nothing, and the operation still succeeds.
      registered_.erase(key);
      return {};
    });
  }
  void unregister_all() override {
    app_.record("shortcut.unregister_all");
    (void)app_.run_or_queue("[shortcuts] unregister all", [this]() -> Result<void> {
      std::lock_guard lock(app_.mutex_);
      registered_.clear();
      return {};
    });
  }
  std::set<std::string> registered_;

 private:
  HeadlessApp& app_;
};

// Opening a URL just stores it. Unlike the tray and shortcuts it is not queued, so opened() shows
// it at once from any thread.
class HeadlessApp::HOpener final : public Opener {
 public:
  explicit HOpener(HeadlessApp& app) : app_(app) {}
  Result<void> open(std::string_view url) override {
    app_.record("open:" + std::string(url));
    std::lock_guard lock(app_.mutex_);
    opened_.emplace_back(url);
    return {};
  }
  std::vector<std::string> opened_;

 private:
  HeadlessApp& app_;
};

// ---- app ----

HeadlessApp::HeadlessApp(AppSpec decl, AppConfig config, Clock& clock)
    : spec_(std::move(decl)), config_(std::move(config)), clock_(clock), main_thread_(std::this_thread::get_id()) {
  // The services keep a reference to the app and are owned by it, so they must not be used after
  // it is gone.
  tray_ = std::make_unique<HTray>(*this);
  dialogs_ = std::make_unique<HDialogs>(*this);
  shortcuts_ = std::make_unique<HShortcuts>(*this);
  opener_ = std::make_unique<HOpener>(*this);
}

// The constructor is private, so make_shared cannot reach it. The app must be owned by a
// shared_ptr because handle() relies on shared_from_this().
std::shared_ptr<HeadlessApp> HeadlessApp::create(AppSpec decl, AppConfig config, Clock& clock) {
  return std::shared_ptr<HeadlessApp>(new HeadlessApp(std::move(decl), std::move(config), clock));
}

WindowPtr HeadlessApp::get_window(std::string_view label) { return window(label); }

std::shared_ptr<HeadlessWindow> HeadlessApp::window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

// Returns a snapshot in label order. Callers can loop over it without the lock, and the shared
// pointers keep windows alive that are destroyed meanwhile.
std::vector<WindowPtr> HeadlessApp::windows() {
  std::lock_guard lock(mutex_);
  std::vector<WindowPtr> out;
  for (auto& [_, w] : windows_) out.push_back(w);
  return out;
}

// The attempt is logged before anything can fail, so calls() also shows refused creations. record
// and failure both lock the mutex and must stay above the lock here.
Result<WindowPtr> HeadlessApp::create_window(const WindowConfig& config) {
  record(fmt::format("{}.create", config.label));
  if (auto f = failure(config.label, "create")) return fail(*f);
  std::lock_guard lock(mutex_);
  if (windows_.contains(config.label)) {
    return fail(fmt::format("a window with label `{}` already exists", config.label));
  }
  auto w = std::make_shared<HeadlessWindow>(*this, config);
  // window_monitor_ is read directly because window_monitor() would lock the mutex already held.
  // An id is used up only by a window that is really created, starting from 1.
  w->seed(next_id_++, window_monitor_);
  windows_.emplace(config.label, w);
  return w;
}

Result<void> HeadlessApp::emit(std::string_view event, const json& payload) {
  std::lock_guard lock(mutex_);
  events_.push_back({"*", std::string(event), payload});
  return {};
}

// The label is not looked up: an event for a window that does not exist is stored and reported as
// sent.
Result<void> HeadlessApp::emit_to(std::string_view label, std::string_view event, const json& payload) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(label), std::string(event), payload});
  return {};
}

// Queues even when called on the main thread and even after an exit code is set; post_to_main is
// the variant that refuses.
void HeadlessApp::run_on_main(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
}

// Returns false and drops the task once request_exit has stored an exit code. A prevented exit
// stores none, so posting goes on working.
bool HeadlessApp::post_to_main(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (exit_code_) return false;
  tasks_.push_back(std::move(task));
  return true;
}

void HeadlessApp::run_on_main_after(std::chrono::milliseconds delay, std::function<void()> task) {
  std::lock_guard lock(mutex_);
  // The due time is fixed now from the injected clock. The multimap keeps timers with the same
  // instant in the order they were added.
  timers_.emplace(clock_.now() + delay, std::move(task));
}

bool HeadlessApp::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

std::optional<Monitor> HeadlessApp::primary_monitor() {
  std::lock_guard lock(mutex_);
  return primary_monitor_;
}
void HeadlessApp::set_primary_monitor(std::optional<Monitor> monitor) {
  std::lock_guard lock(mutex_);
  primary_monitor_ = monitor;
}
void HeadlessApp::set_window_monitor(std::optional<Monitor> monitor) {
  set_window_monitor_info(monitor ? std::optional<MonitorInfo>(MonitorInfo{"", *monitor, *monitor}) : std::nullopt);
}
void HeadlessApp::set_window_monitor_info(std::optional<MonitorInfo> monitor) {
  {
    // The lock must end before windows() below, which takes it again.
    std::lock_guard lock(mutex_);
    window_monitor_ = monitor;
  }
  // As a window system telling the main thread its windows moved to another monitor.
  for (auto& w : windows()) static_cast<HeadlessWindow&>(*w).window_system_changed();
}
std::vector<MonitorInfo> HeadlessApp::available_monitors() {
  std::lock_guard lock(mutex_);
  // A list that was set wins even if it is empty, which is how a desktop without monitors is
  // simulated while a primary monitor is still set.
  if (monitors_) return *monitors_;
  if (!primary_monitor_) return {};
  return {MonitorInfo{"", *primary_monitor_, *primary_monitor_}};
}
void HeadlessApp::set_monitors(std::vector<MonitorInfo> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}
std::optional<MonitorInfo> HeadlessApp::window_monitor() const {
  std::lock_guard lock(mutex_);
  return window_monitor_;
}

void HeadlessApp::exit(int code) {
  record(fmt::format("app.exit:{}", code));
  request_exit(code);
}

void HeadlessApp::restart() {
  record("app.restart");
  {
    std::lock_guard lock(mutex_);
    // Set before the exit request, so a handler of that event already sees restart_requested() as
    // true.
    restart_ = true;
  }
  request_exit(0);
}

void HeadlessApp::deliver_deep_links(std::vector<std::string> urls) {
  record("deep-links");
  deep_links_.deliver(std::move(urls));
}

void HeadlessApp::on_deep_links(std::function<void(const std::vector<std::string>&)> handler) {
  deep_links_.subscribe(std::move(handler));
}

Tray& HeadlessApp::tray() { return *tray_; }
Dialogs& HeadlessApp::dialogs() { return *dialogs_; }
GlobalShortcuts& HeadlessApp::shortcuts() { return *shortcuts_; }
Opener& HeadlessApp::opener() { return *opener_; }

int HeadlessApp::run(RunEventHandler on_run_event) {
  // Stored first, so an exit requested during setup already reaches the handler.
  on_run_event_ = std::move(on_run_event);
  for (const auto& config : config_.windows) {
    // Creation stops at the first failing window and returns 1, with neither setup nor Ready
    // reached. Windows created before it remain.
    if (auto w = create_window(config); !w) return 1;
  }
  if (spec_.setup) {
    if (auto r = spec_.setup(*this); !r) {
      record("setup-failed:" + r.error());
      return 1;
    }
  }
  // Ready comes after the windows exist and setup has succeeded, so the handler can look up
  // configured windows.
  if (on_run_event_) on_run_event_(*this, RunEvent{.kind = RunEventKind::Ready, .exit_code = std::nullopt});
  return 0;
}

bool HeadlessApp::restart_requested() const {
  std::lock_guard lock(mutex_);
  return restart_;
}

void HeadlessApp::request_close(std::string_view label) {
  auto w = window(label);
  if (!w) return;
  WindowEvent event{.kind = WindowEventKind::CloseRequested};
  if (spec_.on_window_event) spec_.on_window_event(*w, event);
  // The handler runs first and can keep the window by preventing the close. Otherwise this takes
  // the same path as a destroy from the app's own code, including its log entry and scripted
  // failures.
  if (!event.close_prevented) (void)w->destroy();
}

// The blur or focus event is stored before the handler runs, with a null payload. An unknown label
// does nothing at all.
void HeadlessApp::focus_changed(std::string_view label, bool focused) {
  auto w = window(label);
  if (!w) return;
  {
    std::lock_guard lock(mutex_);
    window_events_.push_back({std::string(label), std::string(focused ? kWindowFocusEvent : kWindowBlurEvent), nullptr});
  }
  if (spec_.on_window_event) spec_.on_window_event(*w, WindowEvent{.kind = WindowEventKind::Focused, .focused = focused});
}

void HeadlessApp::page_load(std::string_view label, PageLoad kind, std::string url) {
  auto w = window(label);
  if (!w || !spec_.on_page_load) return;
  spec_.on_page_load(*w, kind, url);
}

void HeadlessApp::request_exit(std::optional<int> code) {
  RunEvent event{.kind = RunEventKind::ExitRequested, .exit_code = code};
  if (on_run_event_) on_run_event_(*this, event);
  // A prevented exit leaves exit_code() unchanged. A request without a code ends as 0, though the
  // handler has seen it without one and can tell the two apart.
  if (!event.exit_prevented) {
    std::lock_guard lock(mutex_);
    exit_code_ = code.value_or(0);
  }
}

void HeadlessApp::invoke(std::string_view label, std::string command, json payload,
                         std::function<void(Result<json>)> done, bool single_webview) {
  InvokeRequest request;
  // Copied here because the reply takes the string by move further down; swapping the two would
  // send an empty command.
  request.command = command;
  request.payload = std::move(payload);
  request.window_label = std::string(label);
  request.single_webview = single_webview;
  request.reply = Reply(std::move(command), std::move(done));
  deliver_invoke(spec_.on_invoke, config_.access.get(), std::move(request));
}

std::optional<SchemeResponse> HeadlessApp::request_page(std::string_view label, std::string uri) {
  SchemeRequest request;
  request.uri = std::move(uri);
  request.method = "GET";
  request.window_label = std::string(label);
  auto scheme_end = request.uri.find("://");
  std::string scheme = request.uri.substr(0, request.uri.find(':'));
  std::string_view rest = scheme_end == std::string::npos ? std::string_view() : std::string_view(request.uri).substr(scheme_end + 3);
  auto slash = rest.find('/');
  std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  request.path = std::string(path.substr(0, path.find_first_of("?#")));
  // Tested before the registered schemes, so a handler under the same name is not asked.
  if (scheme == kAppScheme) return answer_app_request(config_, request);
  // Shared: a handler may keep its responder and answer after this call returned.
  auto answer = std::make_shared<std::optional<SchemeResponse>>();
  for (const auto& [name, handler] : spec_.schemes) {
    // An entry without a handler is skipped. If no entry answers, the request ends in the 404
    // below.
    if (name == scheme && handler) {
      handler(request, SchemeResponder([answer](SchemeResponse r) { *answer = std::move(r); }));
      return *answer;
    }
  }
  return SchemeResponse{.status = 404, .mime_type = "text/plain", .body = "Not found", .headers = {}};
}

// Call it on the main thread: the tasks run on the calling thread, and on_main_thread() must hold
// inside them for operations to take effect at once.
std::size_t HeadlessApp::run_pending() {
  std::size_t ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      // Posted tasks go before due timers, and the choice is made anew after each run. A timer
      // that posts a task therefore sees it run before the next timer, and work added by a task is
      // still done in this call.
      if (!tasks_.empty()) {
        task = std::move(tasks_.front());
        tasks_.pop_front();
      } else if (!timers_.empty() && timers_.begin()->first <= clock_.now()) {
        task = std::move(timers_.begin()->second);
        timers_.erase(timers_.begin());
      } else {
        return ran;
      }
    }
    // Run without the lock, since tasks post more tasks and call app methods that lock the mutex.
    task();
    ++ran;
  }
}

std::vector<std::string> HeadlessApp::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}
void HeadlessApp::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}
std::vector<EmittedEvent> HeadlessApp::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}
std::vector<EmittedEvent> HeadlessApp::window_events() const {
  std::lock_guard lock(mutex_);
  return window_events_;
}
std::optional<int> HeadlessApp::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}
// opened_, registered_ and config_ belong to the services but are written under the app's mutex,
// so this reader and the two below lock that one.
std::vector<std::string> HeadlessApp::opened() const {
  std::lock_guard lock(mutex_);
  return opener_->opened_;
}
std::set<std::string> HeadlessApp::registered_shortcuts() const {
  std::lock_guard lock(mutex_);
  return shortcuts_->registered_;
}
std::optional<TrayConfig> HeadlessApp::tray_config() const {
  std::lock_guard lock(mutex_);
  return tray_->config_;
}

// The handler is copied under the lock and called after it, because it may change the tray or the
// windows. The id is passed on without checking that the menu contains it.
void HeadlessApp::choose_tray_item(const std::string& id) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(mutex_);
    if (tray_->config_) handler = tray_->config_->on_menu;
  }
  if (handler) handler(id);
}

void HeadlessApp::activate_tray() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    if (tray_->config_) handler = tray_->config_->on_activate;
  }
  if (handler) handler();
}

void HeadlessApp::fail_op(std::string label, std::string op, std::string message) {
  std::lock_guard lock(mutex_);
  // A second failure for the same label and operation replaces the message of the first.
  failures_[{std::move(label), std::move(op)}] = std::move(message);
}
void HeadlessApp::clear_failures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}
void HeadlessApp::answer_confirm(bool answer) {
  std::lock_guard lock(mutex_);
  confirm_answer_ = answer;
}
void HeadlessApp::queue_confirm_answers(std::vector<bool> answers) {
  std::lock_guard lock(mutex_);
  // Replaces answers still waiting from an earlier call instead of adding to them.
  queued_confirm_answers_.assign(answers.begin(), answers.end());
}
void HeadlessApp::answer_file_dialog(std::vector<std::string> paths) {
  std::lock_guard lock(mutex_);
  file_dialog_answer_ = std::move(paths);
}

std::vector<OpenFileRequest> HeadlessApp::file_dialogs_shown() const {
  std::lock_guard lock(mutex_);
  return file_dialogs_shown_;
}

std::vector<ShownDialog> HeadlessApp::dialogs_shown() const {
  std::lock_guard lock(mutex_);
  return dialogs_shown_;
}

// Locks the mutex, so it must not be called with the lock held.
void HeadlessApp::record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

std::optional<std::string> HeadlessApp::failure(std::string_view label, std::string_view op) const {
  std::lock_guard lock(mutex_);
  auto it = failures_.find({std::string(label), std::string(op)});
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

// Removes the window from the map and then reports Destroyed, so the label is free for a new
// window by the time the handler runs.
void HeadlessApp::window_destroyed(HeadlessWindow& w) {
  // Keeps the window alive through the handler, since the map may hold the last reference to it.
  std::shared_ptr<HeadlessWindow> keep;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(w.label());
    // Compares the object and not just the label: a repeated call, or one for an old window whose
    // label has been reused, removes nothing and raises no second event.
    if (it == windows_.end() || it->second.get() != &w) return;
    keep = it->second;
    windows_.erase(it);
  }
  if (spec_.on_window_event) spec_.on_window_event(w, WindowEvent{.kind = WindowEventKind::Destroyed});
}

}  // namespace fenlo::desktop::headless
