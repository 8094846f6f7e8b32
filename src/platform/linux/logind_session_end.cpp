#include "platform/linux/logind_session_end.hpp"

#include <mutex>
#include <system_error>

#include <gio/gio.h>

#include "base/log.hpp"

namespace fenlo::platform::linux {
namespace {

std::shared_ptr<spdlog::logger> log() { return logger("fenlo_lib::platform::logind"); }

}  // namespace

// What the thread uses, shared with it. The listener is reached only under its mutex, and stop
// clears it there, so a thread that outlives its stop never calls it.
struct LogindSessionEnd::Watch {
  explicit Watch(std::optional<std::string> address)
      : bus_address(std::move(address)), context(g_main_context_new()), loop(g_main_loop_new(context, FALSE)) {}
  ~Watch() {
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  static void on_signal(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                        void* self);
  // The thread's body: connect, subscribe, take the lock, run the loop until stop().
  void watch();
  void take_lock();
  void prepare_for_shutdown(bool starting);
  bool holding() const;

  const std::optional<std::string> bus_address;
  GMainContext* const context;
  GMainLoop* const loop;
  GDBusConnection* bus = nullptr;  // the thread's
  std::mutex listener_mutex;
  SessionEndListener* listener = nullptr;
  mutable std::mutex lock_mutex;
  InhibitorLock lock;
};

LogindSessionEnd::LogindSessionEnd(std::optional<std::string> bus_address, std::shared_ptr<Clock> clock)
    : bus_address_(std::move(bus_address)), clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()) {}

LogindSessionEnd::~LogindSessionEnd() { stop(); }

Result<void> LogindSessionEnd::start(SessionEndListener& listener) {
  if (thread_.started()) return {};
  auto watch = std::make_shared<Watch>(bus_address_);
  watch->listener = &listener;
  // The bus is reached on the thread, so a slow or missing bus never holds up the caller.
  try {
    thread_ = NamedThread("session-end", nullptr, [watch](std::stop_token) {
      g_main_context_push_thread_default(watch->context);
      watch->watch();
      g_main_context_pop_thread_default(watch->context);
    });
  } catch (const std::system_error& e) {
    return fail(std::string(e.what()));
  }
  watch_ = std::move(watch);
  return {};
}

void LogindSessionEnd::Watch::watch() {
  GError* error = nullptr;
  bus = bus_address ? g_dbus_connection_new_for_address_sync(
                          bus_address->c_str(),
                          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                          nullptr, nullptr, &error)
                    : g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (bus == nullptr) {
    log()->info("[logind] no system bus ({}); the end of the session is not watched",
                error ? error->message : "unknown");
    g_clear_error(&error);
    return;
  }
  // Signals are dispatched in the thread's default context, where this loop runs.
  unsigned subscription = g_dbus_connection_signal_subscribe(bus, kLogindName, kLogindManager, "PrepareForShutdown",
                                                             kLogindPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                             &Watch::on_signal, this, nullptr);
  take_lock();
  g_main_loop_run(loop);
  g_dbus_connection_signal_unsubscribe(bus, subscription);
  {
    std::lock_guard guard(lock_mutex);
    lock.release();
  }
  g_object_unref(bus);
  bus = nullptr;
}

void LogindSessionEnd::Watch::take_lock() {
  auto taken = inhibit_on(bus, "shutdown", "Fenlo", kSessionEndWhy, "delay");
  if (!taken) {
    log()->warn("[logind] shutdown delay refused: {}", taken.error());
    return;
  }
  std::lock_guard guard(lock_mutex);
  lock = std::move(*taken);
}

void LogindSessionEnd::Watch::on_signal(GDBusConnection*, const char*, const char*, const char*, const char*,
                                        GVariant* parameters, void* self) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean starting = FALSE;
  g_variant_get(parameters, "(b)", &starting);
  static_cast<Watch*>(self)->prepare_for_shutdown(starting);
}

void LogindSessionEnd::Watch::prepare_for_shutdown(bool starting) {
  {
    std::lock_guard guard(listener_mutex);
    if (listener == nullptr) return;  // stopped: the loop is about to end
    if (starting) {
      listener->query();
    } else {
      listener->cancelled();
    }
  }
  if (starting) {
    // Released once the save is done: logind goes ahead when no delay lock is left.
    std::lock_guard guard(lock_mutex);
    lock.release();
    return;
  }
  if (!holding()) take_lock();
}

bool LogindSessionEnd::Watch::holding() const {
  std::lock_guard guard(lock_mutex);
  return lock.held();
}

bool LogindSessionEnd::holding() const { return watch_ && watch_->holding(); }

void LogindSessionEnd::stop() {
  if (!thread_.started()) return;
  // Quit from inside the loop: a quit asked before the thread entered it would be lost.
  g_main_context_invoke(
      watch_->context,
      +[](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      watch_->loop);
  {
    // Waits for a query under way: the listener bounds its own hold.
    std::lock_guard guard(watch_->listener_mutex);
    watch_->listener = nullptr;
  }
  if (thread_.join_for(*clock_, kStopJoin, *log(), "[logind] the session-end watch")) {
    log()->debug("[logind] the session-end watch stopped");
  }
  // Detached or joined, the thread keeps its own share of the watch.
  watch_.reset();
}

}  // namespace fenlo::platform::linux
