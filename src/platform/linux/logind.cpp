/*
 * Takes logind inhibitor locks as file descriptors over the system bus and turns the
 * PrepareForSleep signal into Suspend and Resume events. The idle blocker and the sleep listener
 * both get their locks through inhibit, which passes the shared bus connection to inhibit_on.
 * Registration subscribes and takes the first delay lock on the caller's thread, then a dedicated
 * thread runs the GLib loop, so the handler is called there. An absent logind counts as success
 * with an empty lock, so only held() tells whether something is really inhibited.
 */
#include "platform/linux/logind.hpp"

#include <unistd.h>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include "base/log.hpp"

namespace fenlo::platform::linux {
namespace {

// The call is synchronous, so this bounds how long the caller blocks. A timeout is not among
// logind_absent's errors and is reported as a failure.
constexpr int kCallTimeoutMs = 2000;

std::shared_ptr<spdlog::logger> log() { return logger("fenlo_lib::platform::logind"); }

}  // namespace

bool logind_absent(const GError* error) {
  // g_error_matches is false for a null error, so a failure without details counts as a refusal,
  // not as absence.
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT);
}

InhibitorLock& InhibitorLock::operator=(InhibitorLock&& other) noexcept {
  if (this != &other) {
    // Closes the lock held so far; without the self-assignment check this would close the very
    // descriptor being moved.
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void InhibitorLock::release() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 makes a second release, such as the destructor's, do nothing.
  fd_ = -1;
}

Result<InhibitorLock> inhibit(const std::string& what, const std::string& who, const std::string& why,
                              const std::string& mode) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (bus == nullptr) {
    log()->debug("[logind] no system bus ({}); nothing to inhibit", error ? error->message : "unknown");
    g_clear_error(&error);
    return InhibitorLock{};
  }
  auto lock = inhibit_on(bus, what, who, why, mode);
  // The lock lives in its descriptor, so it outlasts this reference to the connection.
  g_object_unref(bus);
  return lock;
}

Result<InhibitorLock> inhibit_on(GDBusConnection* bus, const std::string& what, const std::string& who,
                                 const std::string& why, const std::string& mode) {
  GError* error = nullptr;
  GUnixFDList* fds = nullptr;
  // The reply body holds only an index; the descriptor itself arrives in the separate list. An
  // index of 0 picks the first entry.
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, kLogindName, kLogindPath, kLogindManager, "Inhibit",
      g_variant_new("(ssss)", what.c_str(), who.c_str(), why.c_str(), mode.c_str()), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr, &error);
  if (reply == nullptr) {
    if (logind_absent(error)) {
      log()->debug("[logind] logind is not running ({}); nothing to inhibit", error->message);
      g_clear_error(&error);
      return InhibitorLock{};
    }
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    return fail(message);
  }
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  // The list hands out a duplicate, which stays open when the list is freed and closes its own
  // copy.
  int fd = fds ? g_unix_fd_list_get(fds, index, &error) : -1;
  if (fds) g_object_unref(fds);
  if (fd < 0) {
    std::string message = error ? error->message : "logind returned no lock";
    g_clear_error(&error);
    return fail(message);
  }
  return InhibitorLock(fd);
}

bool LogindIdleSleepBlocker::prevent_idle_sleep() {
  // Asked for before taking the mutex, so a slow bus call does not hold up allow_idle_sleep.
  auto lock = inhibit("idle", "Fenlo", "Recording a meeting", "block");
  if (!lock) {
    log()->warn("[logind] idle inhibitor refused: {}", lock.error());
    return false;
  }
  std::lock_guard guard(mutex_);
  // A repeated call closes the earlier lock only once the new one is held, leaving no gap.
  lock_ = std::move(*lock);
  return true;
}

void LogindIdleSleepBlocker::allow_idle_sleep() {
  std::lock_guard guard(mutex_);
  lock_.release();
}

struct LogindSleepNotifications::Listener {
  std::function<void(PowerEvent)> handler;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  InhibitorLock delay;

  void hold_delay() {
    auto lock = inhibit("sleep", "Fenlo", "Saving a meeting recording before sleep", "delay");
    if (!lock) {
      log()->warn("[logind] sleep delay refused: {}", lock.error());
      return;
    }
    delay = std::move(*lock);
  }

  static void on_prepare_for_sleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                   GVariant* parameters, gpointer data) {
    auto* self = static_cast<Listener*>(data);
    gboolean going_to_sleep = FALSE;
    g_variant_get(parameters, "(b)", &going_to_sleep);
    if (going_to_sleep) {
      // Runs to completion before the release below, because the open delay lock is what makes
      // logind wait.
      self->handler(PowerEvent::Suspend);
      self->delay.release();  // the machine may sleep now
    } else {
      // Taken before the handler runs, so another sleep during Resume work is already delayed.
      self->hold_delay();
      self->handler(PowerEvent::Resume);
    }
  }
};

LogindSleepNotifications::~LogindSleepNotifications() {
  if (listener_ && listener_->loop) g_main_loop_quit(listener_->loop);
  if (thread_.started()) {
    SystemClock real;
    thread_.join_for(real, std::chrono::seconds(2), *log(), "logind-sleep");
  }
}

Result<void> LogindSleepNotifications::register_sleep_notifications(std::function<void(PowerEvent)> handler) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (bus == nullptr) {
    std::string message = error ? error->message : "no system bus";
    g_clear_error(&error);
    return fail(message);
  }
  auto listener = std::make_shared<Listener>();
  listener->handler = std::move(handler);
  listener->context = g_main_context_new();
  listener->loop = g_main_loop_new(listener->context, FALSE);
  listener_ = listener;
  // The signal is delivered on the context that was the thread's default when subscribing.
  g_main_context_push_thread_default(listener->context);
  // The subscription stores a raw Listener pointer. Signals arriving before the loop starts wait
  // in the context.
  const guint subscription = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "/org/freedesktop/login1",
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Listener::on_prepare_for_sleep, listener.get(), nullptr);
  g_main_context_pop_thread_default(listener->context);
  listener->hold_delay();
  // The captured shared_ptr keeps the Listener alive while the thread runs, even after its owner
  // is destroyed. The thread also takes over the bus reference and drops it after unsubscribing.
  thread_ = NamedThread("fenlo-logind-sleep", nullptr, [listener, bus, subscription](std::stop_token) {
    g_main_context_push_thread_default(listener->context);
    g_main_loop_run(listener->loop);
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    g_main_context_pop_thread_default(listener->context);
    g_object_unref(bus);
    g_main_loop_unref(listener->loop);
    listener->loop = nullptr;
    g_main_context_unref(listener->context);
  });
  return {};
}

}  // namespace fenlo::platform::linux
