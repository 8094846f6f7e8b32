// The end of the session on Linux: systemd-logind's "delay" inhibitor for shutdown, held while the
// app runs. logind announces a shutdown, reboot or the end of the login with PrepareForShutdown(true)
// and waits (up to its InhibitDelayMaxSec) until every delay lock is released: the listener's query
// runs on this backend's thread "session-end", and the lock is released when it returns.
// PrepareForShutdown(false) means the shutdown was called off; the listener hears it as a cancel
// and the lock is taken again. logind sends no end-of-session message of its own beyond that.
// Where no system bus or no logind runs there is nothing to watch, and start succeeds quietly.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/linux/logind.hpp"
#include "platform/session_end.hpp"

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GVariant GVariant;

namespace fenlo::platform::logind {

inline constexpr const char* kSessionEndWhy = "Saving your recording and notes";

class LogindSessionEnd final : public SessionEndSource {
 public:
  // `bus_address`: a D-Bus address to use in place of the system bus (tests).
  explicit LogindSessionEnd(std::optional<std::string> bus_address = std::nullopt);
  ~LogindSessionEnd() override;

  Result<void> start(SessionEndListener& listener) override;
  void stop() override;

  // Whether the delay lock is held now.
  bool holding() const;

 private:
  static void on_signal(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                        void* self);
  // The thread's body: connect, subscribe, take the lock, run the loop until stop().
  void watch();
  void take_lock();
  void prepare_for_shutdown(bool starting);

  std::optional<std::string> bus_address_;
  SessionEndListener* listener_ = nullptr;
  GDBusConnection* bus_ = nullptr;  // the thread's
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  mutable std::mutex lock_mutex_;
  InhibitorLock lock_;
};

}  // namespace fenlo::platform::logind
