// The one systemd-logind client of the Linux platform layer, over the system bus (GDBus): its
// inhibitor locks keep the machine from sleeping or delay a sleep or shutdown. Where no system
// bus or no logind runs (containers, minimal sessions) there is nothing to inhibit, and the
// calls succeed without holding anything.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "platform/idle_sleep.hpp"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GError GError;

namespace fenlo::platform::logind {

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

}  // namespace fenlo::platform::logind
