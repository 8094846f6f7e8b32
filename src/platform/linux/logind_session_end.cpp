#include "platform/linux/logind_session_end.hpp"

#include <pthread.h>

#include <gio/gio.h>

#include "base/log.hpp"

namespace fenlo::platform::logind {
namespace {

std::shared_ptr<spdlog::logger> log() { return logger("fenlo_lib::platform::logind"); }

}  // namespace

LogindSessionEnd::LogindSessionEnd(std::optional<std::string> bus_address) : bus_address_(std::move(bus_address)) {}

LogindSessionEnd::~LogindSessionEnd() { stop(); }

Result<void> LogindSessionEnd::start(SessionEndListener& listener) {
  if (thread_.joinable()) return {};
  listener_ = &listener;
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  // The bus is reached on the thread, so a slow or missing bus never holds up the caller.
  try {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "session-end");
      g_main_context_push_thread_default(context_);
      watch();
      g_main_context_pop_thread_default(context_);
    });
  } catch (const std::system_error& e) {
    g_main_loop_unref(loop_);
    loop_ = nullptr;
    g_main_context_unref(context_);
    context_ = nullptr;
    listener_ = nullptr;
    return fail(std::string(e.what()));
  }
  return {};
}

void LogindSessionEnd::watch() {
  GError* error = nullptr;
  bus_ = bus_address_ ? g_dbus_connection_new_for_address_sync(
                            bus_address_->c_str(),
                            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                            nullptr, nullptr, &error)
                      : g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (bus_ == nullptr) {
    log()->info("[logind] no system bus ({}); the end of the session is not watched",
                error ? error->message : "unknown");
    g_clear_error(&error);
    return;
  }
  // Signals are dispatched in the thread's default context, where this loop runs.
  unsigned subscription = g_dbus_connection_signal_subscribe(bus_, kLogindName, kLogindManager, "PrepareForShutdown",
                                                             kLogindPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                             &LogindSessionEnd::on_signal, this, nullptr);
  take_lock();
  g_main_loop_run(loop_);
  g_dbus_connection_signal_unsubscribe(bus_, subscription);
  {
    std::lock_guard guard(lock_mutex_);
    lock_.release();
  }
  g_object_unref(bus_);
  bus_ = nullptr;
}

void LogindSessionEnd::take_lock() {
  auto lock = inhibit_on(bus_, "shutdown", "Fenlo", kSessionEndWhy, "delay");
  if (!lock) {
    log()->warn("[logind] shutdown delay refused: {}", lock.error());
    return;
  }
  std::lock_guard guard(lock_mutex_);
  lock_ = std::move(*lock);
}

void LogindSessionEnd::on_signal(GDBusConnection*, const char*, const char*, const char*, const char*,
                                 GVariant* parameters, void* self) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean starting = FALSE;
  g_variant_get(parameters, "(b)", &starting);
  static_cast<LogindSessionEnd*>(self)->prepare_for_shutdown(starting);
}

void LogindSessionEnd::prepare_for_shutdown(bool starting) {
  if (starting) {
    listener_->query();
    // Released once the save is done: logind goes ahead when no delay lock is left.
    std::lock_guard guard(lock_mutex_);
    lock_.release();
    return;
  }
  listener_->cancelled();
  if (!holding()) take_lock();
}

bool LogindSessionEnd::holding() const {
  std::lock_guard guard(lock_mutex_);
  return lock_.held();
}

void LogindSessionEnd::stop() {
  if (!thread_.joinable()) return;
  // Quit from inside the loop: a quit asked before the thread entered it would be lost.
  g_main_context_invoke(
      context_,
      +[](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  thread_.join();
  g_main_loop_unref(loop_);
  loop_ = nullptr;
  g_main_context_unref(context_);
  context_ = nullptr;
  listener_ = nullptr;
}

}  // namespace fenlo::platform::logind
