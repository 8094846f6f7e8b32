// The focused text of another application read through UI Automation, the Windows accessibility
// layer. COM is initialised for each reading in the multithreaded apartment of the thread that
// reads, and released with the reading; every call is bounded by the automation object's 500 ms
// connection and transaction time-outs where the system offers them.
#pragma once

#ifdef _WIN32

#include <memory>

#include "platform/focused_text.hpp"

namespace fenlo::platform::windows {

class UiaFocusedText final : public FocusedTextAutomation {
 public:
  static constexpr unsigned long kTimeoutMs = 500;
  // The session must be used and destroyed on the thread that opened it (its COM apartment).
  std::unique_ptr<FocusedTextSession> open() override;
};

}  // namespace fenlo::platform::windows

#endif
