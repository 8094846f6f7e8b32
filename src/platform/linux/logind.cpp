#include "platform/linux/logind.hpp"

#include <unistd.h>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include "base/log.hpp"

namespace fenlo::platform::logind {
namespace {

constexpr int kCallTimeoutMs = 2000;

std::shared_ptr<spdlog::logger> log() { return logger("fenlo_lib::platform::logind"); }

}  // namespace

bool logind_absent(const GError* error) {
  return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT);
}

InhibitorLock& InhibitorLock::operator=(InhibitorLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void InhibitorLock::release() {
  if (fd_ >= 0) ::close(fd_);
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
  g_object_unref(bus);
  return lock;
}

Result<InhibitorLock> inhibit_on(GDBusConnection* bus, const std::string& what, const std::string& who,
                                 const std::string& why, const std::string& mode) {
  GError* error = nullptr;
  GUnixFDList* fds = nullptr;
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
  auto lock = inhibit("idle", "Fenlo", "Recording a meeting", "block");
  if (!lock) {
    log()->warn("[logind] idle inhibitor refused: {}", lock.error());
    return false;
  }
  std::lock_guard guard(mutex_);
  lock_ = std::move(*lock);
  return true;
}

void LogindIdleSleepBlocker::allow_idle_sleep() {
  std::lock_guard guard(mutex_);
  lock_.release();
}

}  // namespace fenlo::platform::logind
