// The end of the session on Linux: systemd-logind's "delay" inhibitor for shutdown, held while the
// app runs. logind announces a shutdown, reboot or the end of the login with PrepareForShutdown(true)
// and waits (up to its InhibitDelayMaxSec) until every delay lock is released: the listener's query
// runs on this backend's thread "session-end", and the lock is released when it returns.
// PrepareForShutdown(false) means the shutdown was called off; the listener hears it as a cancel
// and the lock is taken again. logind sends no end-of-session message of its own beyond that.
// Where no system bus or no logind runs there is nothing to watch, and start succeeds quietly.
// The thread owns what it uses (the bus, its loop, the lock), so a stop that finds it stuck in a
// bus call leaves it detached after a bounded join; the listener is never called after stop.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "platform/linux/logind.hpp"
#include "platform/session_end.hpp"

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GVariant GVariant;

namespace fenlo::platform::linux {

inline constexpr const char* kSessionEndWhy = "Saving your recording and notes";

class LogindSessionEnd final : public SessionEndSource {
 public:
  // How long stop waits for the thread once its loop was told to quit and the listener let go.
  static constexpr std::chrono::seconds kStopJoin{2};

  // `bus_address`: a D-Bus address to use in place of the system bus (tests). `clock` times the
  // bounded join at stop (the system's clock when none).
  explicit LogindSessionEnd(std::optional<std::string> bus_address = std::nullopt,
                            std::shared_ptr<Clock> clock = nullptr);
  ~LogindSessionEnd() override;

  Result<void> start(SessionEndListener& listener) override;
  void stop() override;

  // Whether the delay lock is held now.
  bool holding() const;

 private:
  struct Watch;

  std::optional<std::string> bus_address_;
  // Shared with the thread of the current start.
  std::shared_ptr<Watch> watch_;
  NamedThread thread_;
  std::shared_ptr<Clock> clock_;
};

}  // namespace fenlo::platform::linux
