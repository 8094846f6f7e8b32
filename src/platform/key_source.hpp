// How the system delivers the desktop's key events to a watcher: the low-level keyboard hook on
// Windows, a passive X11 key watch elsewhere, a scripted source in tests. The Ctrl+Win
// hold-to-talk hook is built on it; the layer itself knows nothing of chords.
#pragma once

#include <functional>
#include <memory>

#include "platform/platform.hpp"

namespace fenlo::platform {

class KeySource {
 public:
  virtual ~KeySource() = default;
  // Starts watching on a thread of the source's own and calls `on_key` there for every key event
  // of the desktop; the answer true swallows the event where the source can. Events this program
  // sent itself carry `kSyntheticKeyTag` as their tag. Returns once the watch is installed (true)
  // or has failed (false); either outcome is logged by the source.
  virtual bool start(std::function<bool(const KeyEvent&)> on_key) = 0;
  // Ends the watch. The source may deliver an event still in flight afterwards.
  virtual void stop() = 0;
  // Whether an answer of true keeps the event from the system.
  virtual bool can_swallow() const = 0;
};

// Makes a fresh source for each start; null when the system offers none.
using KeySourceFactory = std::function<std::unique_ptr<KeySource>()>;

}  // namespace fenlo::platform
