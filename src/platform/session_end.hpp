// The operating system's announcement that the user's session is ending (logoff, restart,
// shutdown). The core listens; a backend holds the end off while the listener saves.
//
// Windows answers WM_QUERYENDSESSION from a hidden window on its own thread; Linux takes a
// systemd-logind "delay" inhibitor and hears PrepareForShutdown; the fake is driven by tests.
#pragma once

#include "base/result.hpp"

namespace fenlo::platform {

// Called on the backend's own thread, one call at a time.
class SessionEndListener {
 public:
  virtual ~SessionEndListener() = default;
  // The session is about to end: blocks until the save has finished or the listener's hold has
  // lapsed. The backend lets the session end when it returns.
  virtual void query() = 0;
  // The session is ending now; nothing more will be asked.
  virtual void ended() = 0;
  // The logoff or shutdown announced by query() was called off: normal running resumes.
  virtual void cancelled() = 0;
};

class SessionEndSource {
 public:
  virtual ~SessionEndSource() = default;
  // Starts watching on a thread of the backend ("session-end"); returns at once. An error when
  // the watch could not be set up (the process then runs without one).
  virtual Result<void> start(SessionEndListener& listener) = 0;
  // Ends the watch; the listener is not called afterwards. Idempotent.
  virtual void stop() = 0;
};

}  // namespace fenlo::platform
