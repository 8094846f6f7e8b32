// The running recording's capture taken out of its slot, as a stop takes it: the tests that play
// the stop's part end the pipeline themselves.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "meeting/capture/pipeline.hpp"

namespace fenlo::test {

// Nothing when no capture runs; the slot is empty afterwards either way.
inline std::optional<meeting::capture::ActiveCapture> take_active_capture(meeting::capture::ActiveCaptureSlot& slot) {
  std::lock_guard lock(slot.mutex);
  auto capture = std::move(slot.active);
  slot.active.reset();
  return capture;
}

}  // namespace fenlo::test
