// The one systemd-logind client of the Linux platform layer, over the system bus (GDBus): its
// inhibitor locks keep the machine from sleeping or delay a sleep or shutdown. Where no system
// bus or no logind runs (containers, minimal sessions) there is nothing to inhibit, and the
// calls succeed without holding anything.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "platform/idle_sleep.hpp"
#include "platform/sleep_notifications.hpp"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GError GError;

namespace fenlo::platform::linux {

inline constexpr const char* kLogindName = "org.freedesktop.login1";
inline constexpr const char* kLogindPath = "/org/freedesktop/login1";
inline constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";

// An inhibitor lock: logind keeps it while the descriptor stays open.
class InhibitorLock {
 public:
  InhibitorLock() = default;
  explicit InhibitorLock(int fd) : fd_(fd) {}
  InhibitorLock(InhibitorLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InhibitorLock& operator=(InhibitorLock&& other) noexcept;
  InhibitorLock(const InhibitorLock&) = delete;
  InhibitorLock& operator=(const InhibitorLock&) = delete;
  ~InhibitorLock() { release(); }
  bool held() const { return fd_ >= 0; }
  void release();

 private:
  int fd_ = -1;
};

// `what` is logind's colon-separated list ("idle", "sleep", "shutdown"), `mode` "block" or
// "delay". An empty lock (held() false) when logind is not there; an error when it refused.
Result<InhibitorLock> inhibit(const std::string& what, const std::string& who, const std::string& why,
                                     const std::string& mode);
// The same on a connection of the caller's.
Result<InhibitorLock> inhibit_on(GDBusConnection* bus, const std::string& what, const std::string& who,
                                 const std::string& why, const std::string& mode);
// True for the errors that mean "no logind here" rather than "logind said no".
bool logind_absent(const GError* error);

class LogindIdleSleepBlocker final : public IdleSleepBlocker {
 public:
  bool prevent_idle_sleep() override;
  void allow_idle_sleep() override;

 private:
  std::mutex mutex_;
  InhibitorLock lock_;
};

// logind's PrepareForSleep signal, heard on a thread of its own. A delay inhibitor is held while
// the machine is awake, so logind waits for the suspend handler (at most its InhibitDelayMaxSec,
// 5 s by default) before the machine sleeps; it is taken again on wake-up.
class LogindSleepNotifications final : public SleepNotifications {
 public:
  LogindSleepNotifications() = default;
  LogindSleepNotifications(const LogindSleepNotifications&) = delete;
  LogindSleepNotifications& operator=(const LogindSleepNotifications&) = delete;
  ~LogindSleepNotifications() override;

  // Fails when there is no system bus to listen on.
  Result<void> register_sleep_notifications(std::function<void(PowerEvent)> handler) override;

  struct Listener;

 private:
  std::shared_ptr<Listener> listener_;
  NamedThread thread_;
};

}  // namespace fenlo::platform::linux
